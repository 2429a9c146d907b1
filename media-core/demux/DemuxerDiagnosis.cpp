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

// Turns the first bytes of a file into one OpenDiagnosis. diagnoseOpenFailure borrows a reader
// from withFileReader, and walkHead fills the record in two passes that both start at offset 0: a
// search for the first non-zero byte, then a walk over box headers, which a long zero head skips.
// The result lands in opened_.diagnosis, and debug mode logs it with the time spent.
constexpr std::int64_t kZeroScanChunk = 65536;
constexpr int kBoxWalkLimit = 64;

// Tested on the first box only: bytes that merely parse as a size and a type do not count as MP4
// unless the file opens with one of these types.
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
        // A failed read ends the scan but not the diagnosis: pos keeps the zeros counted so far.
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
    // Set when the scan ran into its limit with file left over, so zeroHead is then only a lower
    // bound.
    d.capped = !nonZero && pos == limit && limit > OpenDiagnosis::kZeroScanLimit - 1 && limit < size;
    // A few leading zeros are normal: a first box of 24 bytes starts 00 00 00 18, which gives
    // zeroHead 3.
    if (d.zeroHead >= OpenDiagnosis::kZeroHeadRetryBytes || size < 8) return;

    // Box walk: headers only, bounded by the file; it ends at a header that
    // does not read or parse, or when fewer than 8 bytes follow a box.
    pos = 0;
    for (int box = 0; box < kBoxWalkLimit; ++box) {
        if (aborted()) return;
        qxresil::Mp4Box h;
        if (!qxresil::readBoxHeader(reader, pos, size, h)) return;
        if (box == 0 && !acceptedFirstBox(h)) return;
        if (h.is("ftyp")) d.ftyp = true;
        if (h.is("moov")) d.moov = true;
        if (h.is("moof")) d.moof = true;
        if (h.is("mdat")) {
            d.mdat = true;
            // In a 1000-byte file, an mdat at 32 reaches the end if its size is 968 or more.
            if (h.size >= size - pos) d.mdatToEnd = true;
        }
        d.mp4 = true;
        pos = h.end();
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
            walkHead(reader, size, source_.abortTest(), d);
        },
        true);
    // The result of withFileReader is not used: findings of a walk that ran are kept even if the
    // file changed or an abort came afterwards.
    opened_.diagnosis = walked ? d : OpenDiagnosis{};
    if (qxDebugEnabled()) {
        const OpenDiagnosis& r = opened_.diagnosis;
        platform::log::printf(
            "[Demux] 打开失败诊断 %.1fms: size=%lld zeroHead=%lld%s mp4=%d ftyp=%d moov=%d moof=%d mdat=%d "
            "mdatToEnd=%d hint=%d\n",
            static_cast<double>(platform::clock::uptimeMicros() - t0) / 1000.0, static_cast<long long>(r.size),
            static_cast<long long>(r.zeroHead), r.capped ? "(capped)" : "", r.mp4, r.ftyp, r.moov, r.moof, r.mdat,
            r.mdatToEnd, r.hint());
    }
}

}  // namespace qx
