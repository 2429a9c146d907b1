// The fragment run realignment: the input is a fragmented file, planned for a
// packet at a quarter, half and three quarters of it. Every patch is one
// 4-byte field inside the file, and a plan names its repair exactly when it
// patches, with the repaired range inside the file.
#include "FuzzEntries.hpp"

#include "BufferReader.hpp"
#include "FuzzCheck.hpp"
#include "repair/FragmentRunRealignment.hpp"

namespace brimlo::fuzz {

void fmp4Realign(const std::uint8_t* data, std::size_t size) {
    if (size > kParserMaxInputBytes) return;
    const auto end = static_cast<std::int64_t>(size);
    for (int quarter = 1; quarter <= 3; ++quarter) {
        const qxresil::RecoveryPlan plan = qxresil::planFmp4Realign(bufferReader(data, size), end, end * quarter / 4,
                                                                    1, 4, quarter == 3, nullptr);
        for (const qxresil::Patch& patch : plan.patches)
            BRIMLO_FUZZ_CHECK(patch.offset >= 0 && patch.end() <= end && patch.bytes.size() == 4);
        BRIMLO_FUZZ_CHECK(plan.patches.empty() == plan.kind.empty());
        BRIMLO_FUZZ_CHECK(plan.patches.empty() ||
                          (plan.firstOffset >= 0 && plan.firstOffset < plan.lastOffset && plan.lastOffset <= end));
    }
}

}  // namespace brimlo::fuzz
