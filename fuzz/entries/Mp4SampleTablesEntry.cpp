// The whole-table sample-table planner: the input is a file. Every patch must
// lie inside the file, and a plan names its repairs exactly when it patches.
#include "FuzzEntries.hpp"

#include "BufferReader.hpp"
#include "FuzzCheck.hpp"
#include "repair/Mp4SampleTables.hpp"

namespace brimlo::fuzz {

void mp4SampleTables(const std::uint8_t* data, std::size_t size) {
    if (size > kTablePlannerMaxInputBytes) return;
    const auto end = static_cast<std::int64_t>(size);
    const qxresil::RecoveryPlan plan = qxresil::planMp4SampleTables(bufferReader(data, size), end, nullptr);
    for (const qxresil::Patch& patch : plan.patches) BRIMLO_FUZZ_CHECK(patch.offset >= 0 && patch.end() <= end);
    BRIMLO_FUZZ_CHECK(plan.patches.empty() == plan.kind.empty());
    BRIMLO_FUZZ_CHECK(plan.patches.empty() == (plan.firstOffset < 0));
}

}  // namespace brimlo::fuzz
