// The Ogg page CRC repair: the input is a file, planned from its start and
// from a third of the way in. Every patch is one byte or a whole CRC field
// inside the file, in page order, within the plan's offsets; and over the
// patched bytes the pages repaired read sound, so planning again from the
// start finds nothing before the first plan's end.
#include "FuzzEntries.hpp"

#include "BufferReader.hpp"
#include "FuzzCheck.hpp"
#include "repair/OggCrcRepair.hpp"

#include <algorithm>
#include <vector>

namespace brimlo::fuzz {

namespace {

void checkPlan(const qxresil::RecoveryPlan& plan, std::int64_t start, std::int64_t end) {
    BRIMLO_FUZZ_CHECK(plan.patches.size() <= qxresil::kOggMaxPatches);
    BRIMLO_FUZZ_CHECK(plan.patches.empty() == plan.kind.empty());
    if (plan.patches.empty()) return;
    BRIMLO_FUZZ_CHECK(plan.kind == "ogg-crc" && !plan.evidence.empty());
    BRIMLO_FUZZ_CHECK(plan.firstOffset >= start && plan.firstOffset < plan.lastOffset && plan.lastOffset <= end);
    std::int64_t previous = -1;
    for (const qxresil::Patch& patch : plan.patches) {
        BRIMLO_FUZZ_CHECK(patch.length() == 1 || patch.length() == 4);
        BRIMLO_FUZZ_CHECK(patch.offset > previous && patch.offset >= plan.firstOffset && patch.end() <= plan.lastOffset);
        previous = patch.offset;
    }
}

}  // namespace

void oggCrc(const std::uint8_t* data, std::size_t size) {
    if (size > kParserMaxInputBytes) return;
    const qx::PositionalReader reader = bufferReader(data, size);
    const auto end = static_cast<std::int64_t>(size);
    const qxresil::RecoveryPlan plan = qxresil::planOggCrc(reader, end, 0, end, nullptr);
    checkPlan(plan, 0, end);
    checkPlan(qxresil::planOggCrc(reader, end, end / 3, end, nullptr), end / 3, end);
    if (plan.patches.empty()) return;

    std::vector<std::uint8_t> shown(data, data + size);
    for (const qxresil::Patch& patch : plan.patches)
        std::copy(patch.bytes.begin(), patch.bytes.end(), shown.begin() + patch.offset);
    const qxresil::RecoveryPlan again = qxresil::planOggCrc(bufferReader(shown.data(), size), end, 0, end, nullptr);
    checkPlan(again, 0, end);
    for (const qxresil::Patch& patch : again.patches) BRIMLO_FUZZ_CHECK(patch.offset >= plan.lastOffset);
}

}  // namespace brimlo::fuzz
