// Length-prefixed NAL chain checks and the program-stream pack-chain locator:
// the framing of a configuration record, the chain check of one sample, the
// anchor search from a chosen offset and the pack walk over the same bytes.
// The first byte holds the flags (bit 0 HEVC, bits 1-2 length size - 1, bit 3
// picture starts allowed), the next two the anchor search's start offset;
// the rest is the sample.
#include "FuzzEntries.hpp"

#include "BufferReader.hpp"
#include "FuzzCheck.hpp"
#include "demux/PackChain.hpp"
#include "io/NalChainChecks.hpp"

#include <algorithm>

namespace brimlo::fuzz {

void nalChain(const std::uint8_t* data, std::size_t size) {
    if (size > kParserMaxInputBytes) return;
    InputCursor cursor(data, size);
    const std::uint8_t flags = cursor.byte();
    const bool hevc = flags & 1;
    const int lengthSize = 1 + ((flags >> 1) & 3);
    const bool allowPictureStart = flags & 8;
    const std::int64_t start = (static_cast<std::int64_t>(cursor.byte()) << 8) | cursor.byte();
    const std::uint8_t* rest = cursor.rest();
    const std::size_t restSize = cursor.restSize();

    const qx::NalFraming framing = qx::nalFramingForCodec(!hevc, hevc, false, rest, std::min<std::size_t>(restSize, 64));
    BRIMLO_FUZZ_CHECK(framing.kind >= 0 && framing.kind <= 3);
    BRIMLO_FUZZ_CHECK(framing.lengthSize >= 1 && framing.lengthSize <= 4);

    const qx::NalChainCheck check = qx::checkNalLengthChain(rest, restSize, lengthSize, hevc);
    BRIMLO_FUZZ_CHECK(check.verdict == qx::kNalChainClean || check.verdict == qx::kNalChainDamaged);
    BRIMLO_FUZZ_CHECK(check.walked >= 0 && check.walked <= static_cast<std::int64_t>(restSize));
    BRIMLO_FUZZ_CHECK(check.resyncOffset == 0 ||
                      (check.resyncOffset > check.walked && check.resyncOffset < static_cast<std::int64_t>(restSize)));
    BRIMLO_FUZZ_CHECK(check.verdict != qx::kNalChainClean || check.walked == static_cast<std::int64_t>(restSize));

    bool startsPicture = false;
    const std::int64_t anchor =
        qx::scanNalChainAnchors(rest, restSize, start, lengthSize, hevc, allowPictureStart, &startsPicture);
    BRIMLO_FUZZ_CHECK(anchor == 0 || (anchor >= start && anchor < static_cast<std::int64_t>(restSize)));
    BRIMLO_FUZZ_CHECK(anchor != 0 || !startsPicture);
    if (anchor > 0) {
        // An anchor is where a chain closes at the end: checking from it is clean
        // unless a unit carries the forbidden bit (which the search refuses).
        const qx::NalChainCheck from = qx::checkNalLengthChain(rest + anchor, restSize - anchor, lengthSize, hevc);
        BRIMLO_FUZZ_CHECK(from.verdict == qx::kNalChainClean);
    }

    qx::PackChainScratch scratch;
    const auto size64 = static_cast<std::int64_t>(restSize);
    const std::int64_t broken = qx::scanPackChain(bufferReader(rest, restSize), std::min(start, size64), size64, size64,
                                                  scratch);
    BRIMLO_FUZZ_CHECK(broken == -1 || (broken >= 0 && broken < size64));
}

}  // namespace brimlo::fuzz
