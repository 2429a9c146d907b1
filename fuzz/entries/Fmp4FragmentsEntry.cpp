// The fragment anchor checks: the input is a fragmented file, checked from
// the start for a packet at a quarter, half and three quarters of it, the
// walk's state kept between the calls as the demuxer keeps it. Every patch is
// a tfdt time (4 or 8 bytes) or a track_ID (4 bytes) inside the file, a plan
// names its repair exactly when it patches, and the walk never goes back.
#include "FuzzEntries.hpp"

#include "BufferReader.hpp"
#include "FuzzCheck.hpp"
#include "repair/Fmp4FragmentCheck.hpp"

namespace brimlo::fuzz {

void fmp4Fragments(const std::uint8_t* data, std::size_t size) {
    if (size > kTablePlannerMaxInputBytes) return;
    const auto end = static_cast<std::int64_t>(size);
    qxresil::Fmp4FragmentCheckState state;
    for (int quarter = 1; quarter <= 4; ++quarter) {
        const std::int64_t before = state.scanPosition;
        qxresil::RecoveryPlan plan;
        qxresil::planFmp4FragmentCheck(bufferReader(data, size), end, end * quarter / 4, state, nullptr, &plan);
        BRIMLO_FUZZ_CHECK(state.indexBuilt && state.scanPosition >= before);
        for (const qxresil::Patch& patch : plan.patches)
            BRIMLO_FUZZ_CHECK(patch.offset >= 0 && patch.end() <= end &&
                              (patch.bytes.size() == 4 || patch.bytes.size() == 8));
        BRIMLO_FUZZ_CHECK(plan.patches.size() <= 1 && plan.patches.empty() == plan.kind.empty());
        BRIMLO_FUZZ_CHECK(plan.patches.empty() ||
                          (plan.firstOffset >= 0 && plan.firstOffset < plan.lastOffset && plan.lastOffset <= end));
    }
}

}  // namespace brimlo::fuzz
