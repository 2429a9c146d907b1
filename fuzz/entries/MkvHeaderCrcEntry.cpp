// The Matroska header CRC repair: the input is a file; the planner must stay
// inside its bounds and plan at most one one-byte patch inside the file.
// Also the element parser and the bounded inflater on the raw input.
#include "FuzzEntries.hpp"

#include "BufferReader.hpp"
#include "FuzzCheck.hpp"
#include "repair/MkvHeaderCrc.hpp"

#include <vector>

namespace brimlo::fuzz {

void mkvHeaderCrc(const std::uint8_t* data, std::size_t size) {
    if (size > kParserMaxInputBytes) return;
    const qx::PositionalReader reader = bufferReader(data, size);
    const auto end = static_cast<std::int64_t>(size);
    const qxresil::RecoveryPlan plan = qxresil::planMkvHeaderCrc(reader, end, nullptr);
    BRIMLO_FUZZ_CHECK(plan.patches.size() <= 1);
    for (const qxresil::Patch& patch : plan.patches)
        BRIMLO_FUZZ_CHECK(patch.length() == 1 && patch.offset >= 0 && patch.end() <= end);
    std::size_t at = 0;
    qxresil::EbmlElement element;
    for (int n = 0; n < 256 && qxresil::parseEbmlElement(data, size, at, element); ++n) {
        BRIMLO_FUZZ_CHECK(element.dataOffset + element.size <= size);
        at = static_cast<std::size_t>(element.dataOffset + element.size);
        if (element.size == 0) ++at;
    }
    std::vector<std::uint8_t> out;
    qxresil::inflateExact(data, size, out, qxresil::inflateLimitFor(size));
    BRIMLO_FUZZ_CHECK(out.size() <= qxresil::inflateLimitFor(size));
}

}  // namespace brimlo::fuzz
