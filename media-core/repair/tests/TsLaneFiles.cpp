/*
 * Works on whole files held in memory, cutting them into transport packets so that tests can
 * compare exact bytes. Call layoutOf first, because audioStreamOf steps through the file by its
 * packet size and sync offset. The resulting bytes feed adtsFramesOf, whose frame offsets also
 * index fileOffsets and so lead back to file positions. HeldClock stands apart and replaces the
 * uptime clock for as long as it lives.
 */
#include "TsLaneFiles.hpp"

#include "demux/Demuxer.hpp"
#include "io/ReadUpTo.hpp"
#include "platform/Clock.hpp"
#include "repair/TsPsiWalker.hpp"
#include "repair/TsRevalidation.hpp"

namespace qxtest {

HeldClock::HeldClock() {
    base_ = platform::clock::uptimeMicros();
    // The callback captures this, so the destructor has to clear it; base_ is read beforehand,
    // while the clock still runs.
    platform::clock::setUptimeOverrideForTesting([this] { return base_ + offset_.load(); });
}

HeldClock::~HeldClock() { platform::clock::setUptimeOverrideForTesting({}); }

Layout layoutOf(const Bytes& file) {
    const auto size = static_cast<std::int64_t>(file.size());
    const qxresil::TsPsiMap map =
        qxresil::tsScanPsi(qxresil::tspsi_detail::memoryReader(file), size, size, nullptr, nullptr, true);
    Layout l;
    l.packetSize = map.geometry.packetSize;
    l.syncOffset = map.geometry.syncOffset;
    if (!map.videoPids.empty()) {
        l.videoPid = map.videoPids.begin()->first;
        l.videoType = map.videoPids.begin()->second;
    }
    for (const auto& [pid, type] : map.audioPids)
        if (type == 0x0F && l.adtsPid < 0) l.adtsPid = pid;
    return l;
}

Bytes as192(const Bytes& file) {
    Bytes out;
    std::uint32_t arrival = 0;
    // Input must be bare 188-byte packets from offset 0; a shorter tail is dropped. The third
    // packet gets arrival 2000, written big-endian as 00 00 07 D0.
    for (std::size_t at = 0; at + 188 <= file.size(); at += 188, arrival += 1000) {
        for (int k = 3; k >= 0; --k) out.push_back(static_cast<std::uint8_t>((arrival >> (8 * k)) & 0xFF));
        out.insert(out.end(), file.begin() + static_cast<std::ptrdiff_t>(at),
                   file.begin() + static_cast<std::ptrdiff_t>(at + 188));
    }
    return out;
}

ElementaryStream audioStreamOf(const Bytes& file, const Layout& l, std::int32_t pid) {
    ElementaryStream es;
    bool inPes = false;
    for (std::size_t at = 0; at + static_cast<std::size_t>(l.packetSize) <= file.size();
         at += static_cast<std::size_t>(l.packetSize)) {
        const std::uint8_t* p = file.data() + at + l.syncOffset;
        if (p[0] != 0x47 || (((p[1] & 0x1F) << 8) | p[2]) != pid || !(p[3] & 0x10)) continue;
        // An adaptation field adds its length byte plus p[4] bytes: p[4] = 7 puts the payload at
        // 12.
        int start = (p[3] & 0x20) ? 5 + p[4] : 4;
        if (p[1] & 0x40) {
            inPes = p[start] == 0 && p[start + 1] == 0 && p[start + 2] == 1 && (p[start + 3] & 0xE0) == 0xC0;
            // Continuation packets are then skipped too, until a unit start opens an audio PES.
            if (!inPes) continue;
            start += 9 + p[start + 8];
        } else if (!inPes) {
            continue;
        }
        for (int k = start; k < 188; ++k) {
            es.bytes.push_back(p[k]);
            es.fileOffsets.push_back(static_cast<std::int64_t>(at) + l.syncOffset + k);
        }
    }
    return es;
}

std::vector<std::size_t> adtsFramesOf(const Bytes& es) {
    std::vector<std::size_t> frames;
    for (std::size_t p = 0; p + 7 <= es.size() && es[p] == 0xFF;) {
        const std::size_t length = static_cast<std::size_t>(((es[p + 3] & 3) << 11) | (es[p + 4] << 3) | (es[p + 5] >> 5));
        // A zero length would never advance p.
        if (length < 7) break;
        frames.push_back(p);
        p += length;
    }
    return frames;
}

Bytes viewBytes(qx::Demuxer& demuxer) {
    const qx::ReadSourceView view = demuxer.captureReadSourceView();
    Bytes out(static_cast<std::size_t>(view.usable() ? view.size : 0));
    // Shrinks the buffer to what was read.
    out.resize(qxresil::readUpTo(view.read, 0, out.data(), out.size()));
    return out;
}

int countContaining(const std::vector<std::string>& texts, const std::string& part) {
    int n = 0;
    // A text counts once, however often it holds the part.
    for (const std::string& t : texts) n += t.find(part) != std::string::npos;
    return n;
}

}  // namespace qxtest
