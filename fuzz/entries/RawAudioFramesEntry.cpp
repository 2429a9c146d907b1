// The raw audio frame repair: the input's first byte chooses ADTS or AC-3 and
// whether the file goes on past the input (a growing file); the rest is the
// file, planned from its start in one window and, for ADTS, walked as a
// buffer too. Every patch is one byte inside the walked stretch, in walk
// order, flipping one bit; the walked-to offset stays within the file.
#include "FuzzEntries.hpp"

#include "BufferReader.hpp"
#include "FuzzCheck.hpp"
#include "repair/RawAudioFrames.hpp"

#include <bit>
#include <vector>

namespace brimlo::fuzz {

namespace {

constexpr std::int64_t kGrowth = 100000;

}  // namespace

void rawAudioFrames(const std::uint8_t* data, std::size_t size) {
    if (size > kParserMaxInputBytes) return;
    InputCursor cursor(data, size);
    const std::uint8_t flags = cursor.byte();
    const bool isAdts = flags & 1;
    const bool growing = flags & 2;
    const std::uint8_t* bytes = cursor.rest();
    const std::size_t length = cursor.restSize();
    const auto end = static_cast<std::int64_t>(length);
    const std::int64_t fileSize = growing ? end + kGrowth : end;

    std::int64_t checkedTo = -1;
    const qxresil::RecoveryPlan plan =
        qxresil::planRawAudioFrames(bufferReader(bytes, length), fileSize, 0, end + 1, isAdts, nullptr, &checkedTo);
    BRIMLO_FUZZ_CHECK(checkedTo >= 0 && checkedTo <= end);
    BRIMLO_FUZZ_CHECK(plan.patches.empty() == plan.kind.empty());
    std::int64_t previous = -1;
    for (const qxresil::Patch& patch : plan.patches) {
        BRIMLO_FUZZ_CHECK(patch.length() == 1 && patch.offset > previous && patch.offset < checkedTo);
        previous = patch.offset;
    }
    if (!plan.patches.empty())
        BRIMLO_FUZZ_CHECK(plan.firstOffset == plan.patches.front().offset &&
                          plan.lastOffset == plan.patches.back().offset + 1);

    if (isAdts) {
        std::vector<qx::Ac3Repair> candidates;
        std::size_t consumed = 0;
        int undecided = 0;
        qxresil::walkAdtsFrameChain(bytes, length, !growing, candidates, consumed, undecided);
        BRIMLO_FUZZ_CHECK(consumed <= length && undecided >= 0);
        // The planner looks at nothing shorter than 8 bytes.
        if (length >= 8) BRIMLO_FUZZ_CHECK(candidates.size() == plan.patches.size());
    }
    // Each patch flips back exactly one bit of the byte it covers. (A walk
    // over the patched bytes may differ: a false sync word the damaged walk
    // resynchronised on can lie in a corrected header.)
    for (const qxresil::Patch& patch : plan.patches)
        BRIMLO_FUZZ_CHECK(std::popcount(static_cast<unsigned>(patch.bytes[0] ^ bytes[patch.offset])) == 1);
}

}  // namespace brimlo::fuzz
