// The access-unit syntax check: the first byte chooses the kind, the NAL
// length size, HEVC and the Annex B codec; the rest is the access unit.
#include "FuzzEntries.hpp"

#include "BufferReader.hpp"
#include "FuzzCheck.hpp"
#include "io/AccessUnitSyntax.hpp"

namespace brimlo::fuzz {

void accessUnitSyntax(const std::uint8_t* data, std::size_t size) {
    if (size > kParserMaxInputBytes || size == 0) return;
    const std::uint8_t flags = data[0];
    const std::uint64_t kind = flags & 3;
    const std::uint64_t lengthSize = 1 + ((flags >> 2) & 3);
    const std::uint64_t options = ((flags >> 4) & 1) | qx::annexBCodecOption((flags >> 5) & 7);
    const std::int32_t mode = (flags & 0x80) ? -1 : 0;
    const std::uint8_t* unit = data + 1;
    const std::size_t unitSize = size - 1;
    const qx::AccessUnitVerdict v = qx::checkAccessUnitSyntax(unit, unitSize, qx::accessUnitKind(kind, lengthSize),
                                                              options, mode);
    BRIMLO_FUZZ_CHECK(v.verdict <= qx::AccessUnitVerdict::kInvalid);
    BRIMLO_FUZZ_CHECK(v.validBytes >= 0 && static_cast<std::size_t>(v.validBytes) <= unitSize);
    BRIMLO_FUZZ_CHECK(v.resyncOffset >= 0 && static_cast<std::size_t>(v.resyncOffset) <= unitSize);
    BRIMLO_FUZZ_CHECK(!v.fixable || (v.badByte >= 0 && v.badByte < 3));
    // Every codec of the Annex B check over the same bytes.
    for (std::int32_t codec = 0; codec <= qx::kAnnexBHevc; ++codec) {
        const qx::AccessUnitVerdict a = qx::checkAnnexBUnits(unit, unitSize, codec);
        BRIMLO_FUZZ_CHECK(a.verdict == qx::AccessUnitVerdict::kValid || a.verdict == qx::AccessUnitVerdict::kInvalid);
    }
}

}  // namespace brimlo::fuzz
