// The FLV repairs: the input is a file. The DataSize plan rewrites only 3-byte
// DataSize fields of tags inside the file; the PreviousTagSize plan carries no
// patch; the AVC packet-type plan rewrites single AVCPacketType bytes of video
// tags, and its scanned position never moves back.
#include "FuzzEntries.hpp"

#include "BufferReader.hpp"
#include "FuzzCheck.hpp"
#include "repair/FlvRepairs.hpp"

#include <algorithm>

namespace brimlo::fuzz {

void flvRepairs(const std::uint8_t* data, std::size_t size) {
    if (size > kParserMaxInputBytes) return;
    const qx::PositionalReader reader = bufferReader(data, size);
    const auto end = static_cast<std::int64_t>(size);

    const qxresil::RecoveryPlan dataSize = qxresil::planFlvDataSize(reader, end);
    BRIMLO_FUZZ_CHECK(dataSize.patches.empty() == dataSize.kind.empty());
    for (const qxresil::Patch& p : dataSize.patches)
        BRIMLO_FUZZ_CHECK(p.length() == 3 && p.offset >= qxresil::kFlvFirstTag + 1 && p.offset >= dataSize.firstOffset &&
                          p.end() <= dataSize.lastOffset && dataSize.lastOffset + 4 <= end &&
                          (data[p.offset - 1] & 0x1F) >= 8);

    for (const std::int64_t start : {std::int64_t{9}, std::int64_t{13}, end / 2, end - 19}) {
        const qxresil::RecoveryPlan prevTag = qxresil::planFlvPrevTag(reader, end, start);
        BRIMLO_FUZZ_CHECK(prevTag.patches.empty());
        BRIMLO_FUZZ_CHECK(prevTag.empty() ||
                          (prevTag.stop && prevTag.ignoreFlvPrevTag && prevTag.firstOffset == start &&
                           prevTag.lastOffset <= end));
    }

    qxresil::FlvAvcState state;
    std::int64_t scanned = state.scannedTo;
    for (const std::int64_t span : {std::int64_t{4096}, end}) {
        const qxresil::RecoveryPlan avc = qxresil::planFlvAvcSubtype(reader, end, state.scannedTo, span, state);
        BRIMLO_FUZZ_CHECK(state.scannedTo >= scanned && state.scannedTo <= std::max(end, qxresil::kFlvFirstTag));
        scanned = state.scannedTo;
        for (const qxresil::Patch& p : avc.patches)
            BRIMLO_FUZZ_CHECK(p.length() == 1 && p.bytes[0] <= 1 && p.bytes[0] != data[p.offset] &&
                              p.offset >= avc.firstOffset + 12 && p.end() <= avc.lastOffset && avc.lastOffset <= end &&
                              (data[p.offset - 12] & 0x1F) == 9);
    }
}

}  // namespace brimlo::fuzz
