// Diagnosis of a failed open: how long the zero-filled head is, and whether the
// head walks as ISO base media with or without its movie box.
#include "demux/Demuxer.hpp"

#include "io/Mp4BoxParser.hpp"
#include "io/IoSwitches.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace qx {

namespace {

constexpr std::int64_t kZeroScanChunk = 65536;
constexpr int kBoxWalkLimit = 64;

bool acceptedFirstBox(const qxresil::Mp4Box& h) {
    static const char* const types[] = {"ftyp", "moov", "mdat", "moof", "free", "skip",
                                        "wide", "uuid", "styp", "sidx", "pdin", "meta"};
    return std::any_of(std::begin(types), std::end(types),
                       [&](const char* t) { return std::memcmp(h.type.data(), t, 4) == 0; });
}

void walkHead(const PositionalReader& reader, std::int64_t size, const std::function<bool()>& aborted,
              OpenDiagnosis& d) {
    d.size = size;
    if (size < 1) return;

    // Zero scan.
    const std::int64_t limit = std::min(size, OpenDiagnosis::kZeroScanLimit);
    std::vector<std::uint8_t> chunk(static_cast<size_t>(std::min(limit, kZeroScanChunk)));
    std::int64_t pos = 0;
    bool nonZero = false;
    while (pos < limit && !nonZero) {
        if (aborted()) break;
        const std::int64_t want = std::min(kZeroScanChunk, limit - pos);
        const std::int64_t got = reader(pos, chunk.data(), static_cast<std::uint64_t>(want));
        if (got <= 0) break;
        const std::uint8_t* begin = chunk.data();
        const std::uint8_t* end = begin + got;
        const auto* hit = std::find_if(begin, end, [](std::uint8_t b) { return b != 0; });
        if (hit != end) {
            pos += hit - begin;
            nonZero = true;
        } else {
            pos += got;
        }
    }
    d.zeroHead = pos;
    d.capped = !nonZero && pos == limit && limit > OpenDiagnosis::kZeroScanLimit - 1 && limit < size;
    if (d.zeroHead >= OpenDiagnosis::kZeroHeadRetryBytes || size < 8) return;

    // Box walk.
    pos = 0;
    for (int box = 0; box < kBoxWalkLimit; ++box) {
        if (aborted()) return;
        std::uint8_t b[16] = {};
        const std::int64_t got = reader(pos, b, sizeof b);
        if (got < 8) return;
        qxresil::Mp4Box h;
        std::int64_t boxSize = qxresil::readBe32(b);
        std::int64_t header = 8;
        if (boxSize == 1) {
            if (got < 16) return;
            const std::uint64_t large = qxresil::readBe64(b + 8);
            if (large > static_cast<std::uint64_t>(INT64_MAX)) return;
            boxSize = static_cast<std::int64_t>(large);
            header = 16;
        } else if (boxSize == 0) {
            boxSize = size - pos;
        }
        for (int i = 0; i < 4; ++i) h.type[i] = b[4 + i];
        if (!std::all_of(h.type.begin(), h.type.end(), qxresil::boxTypeByteOk) || boxSize < header) return;
        if (box == 0 && !acceptedFirstBox(h)) {
            d.mp4 = false;
            return;
        }
        if (h.is("ftyp")) d.ftyp = true;
        if (h.is("moov")) d.moov = true;
        if (h.is("moof")) d.moof = true;
        if (h.is("mdat")) {
            d.mdat = true;
            if (boxSize >= size - pos) d.mdatToEnd = true;
        }
        if (boxSize > INT64_MAX - pos) return;
        pos += boxSize;
        d.mp4 = true;
        if (pos > size || pos > size - 8) return;
    }
}

}  // namespace

void Demuxer::diagnoseOpenFailure(const std::string& path) {
    const std::int64_t t0 = platform::clock::uptimeMicros();
    OpenDiagnosis d;
    bool walked = false;
    withFileReader(
        path,
        [&](const PositionalReader& reader, std::int64_t size) {
            walked = true;
            walkHead(reader, size, abortFn_, d);
        },
        true);
    openDiagnosis_ = walked ? d : OpenDiagnosis{};
    if (qxDebugEnabled()) {
        const OpenDiagnosis& r = openDiagnosis_;
        platform::log::printf(
            "[Demux] 打开失败诊断 %.1fms: size=%lld zeroHead=%lld%s mp4=%d ftyp=%d moov=%d moof=%d mdat=%d "
            "mdatToEnd=%d hint=%d\n",
            static_cast<double>(platform::clock::uptimeMicros() - t0) / 1000.0, static_cast<long long>(r.size),
            static_cast<long long>(r.zeroHead), r.capped ? "(capped)" : "", r.mp4, r.ftyp, r.moov, r.moof, r.mdat,
            r.mdatToEnd, r.hint());
    }
}

}  // namespace qx
