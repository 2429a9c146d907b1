// The composition-offset planner: the input is a file whose sample tables
// (ctts, stts, stsc, stsz, stco or co64, stss) the planner reads. A plan it
// finds must keep its promises: one ctts entry changed by a single bit, a
// patch field inside the file, per-sample tables of one length with the
// repaired times differing from the stored ones in the run alone, and a
// window around the run within them. A second run with an abort test that
// fires after as many calls as the first byte says must end the same way or
// with less.
#include "FuzzEntries.hpp"

#include "BufferReader.hpp"
#include "FuzzCheck.hpp"
#include "repair/CompositionOffsetRepair.hpp"

#include <bit>

namespace brimlo::fuzz {

void compositionOffset(const std::uint8_t* data, std::size_t size) {
    const qx::PositionalReader reader = bufferReader(data, size);
    const auto end = static_cast<std::int64_t>(size);
    qxresil::Mp4CttsPlan plan;
    qxresil::planMp4CttsRepair(reader, end, nullptr, plan);
    BRIMLO_FUZZ_CHECK(plan.verdict <= qxresil::kCttsExamined);
    if (plan.found) {
        BRIMLO_FUZZ_CHECK(plan.verdict == qxresil::kCttsExamined);
        BRIMLO_FUZZ_CHECK(std::popcount(plan.storedOffset ^ plan.repairedOffset) == 1);
        BRIMLO_FUZZ_CHECK(plan.patchOffset >= 0 && plan.patchOffset + 4 <= end);
        const std::size_t n = plan.decodeTimes.size();
        BRIMLO_FUZZ_CHECK(n >= 18 && plan.storedCompositionTimes.size() == n &&
                          plan.repairedCompositionTimes.size() == n && plan.sampleLocations.size() == n);
        BRIMLO_FUZZ_CHECK(plan.syncFlags.empty() || plan.syncFlags.size() == n);
        BRIMLO_FUZZ_CHECK(plan.runFirstSample >= 0 && plan.runFirstSample <= plan.runLastSample &&
                          plan.runLastSample < static_cast<std::int64_t>(n));
        for (std::size_t i = 0; i < n; ++i) {
            const bool inRun = static_cast<std::int64_t>(i) >= plan.runFirstSample &&
                               static_cast<std::int64_t>(i) <= plan.runLastSample;
            BRIMLO_FUZZ_CHECK(inRun || plan.storedCompositionTimes[i] == plan.repairedCompositionTimes[i]);
        }
        BRIMLO_FUZZ_CHECK(!plan.evidence.empty());
    } else {
        BRIMLO_FUZZ_CHECK(plan.patchOffset == -1 && plan.decodeTimes.empty() && plan.sampleLocations.empty());
    }
    int calls = 0;
    const int budget = size > 0 ? data[0] : 0;
    const qxresil::AbortTest abort = [&calls, budget] { return ++calls > budget; };
    qxresil::Mp4CttsPlan aborted;
    qxresil::planMp4CttsRepair(reader, end, &abort, aborted);
    BRIMLO_FUZZ_CHECK(!aborted.found || plan.found);
    BRIMLO_FUZZ_CHECK(aborted.verdict <= plan.verdict);
}

}  // namespace brimlo::fuzz
