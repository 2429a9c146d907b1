// The fragment chain repair: the input is a file; the walk must end within
// its bounds and plan at most 16 patches, each an 8-byte free box header, a
// 4-byte or 8-byte length inside the file. The checks the walk is made of run on
// their own too: the moof check at the input's first moof and the search for
// a sound moof from a few offsets.
#include "FuzzEntries.hpp"

#include "BufferReader.hpp"
#include "FuzzCheck.hpp"
#include "repair/FragmentChainRepair.hpp"

#include <algorithm>
#include <string_view>

namespace brimlo::fuzz {

void fmp4Chain(const std::uint8_t* data, std::size_t size) {
    if (size > kParserMaxInputBytes) return;
    const qx::PositionalReader reader = bufferReader(data, size);
    const auto end = static_cast<std::int64_t>(size);
    const qxresil::RecoveryPlan plan = qxresil::planFmp4Chain(reader, end, nullptr);
    BRIMLO_FUZZ_CHECK(plan.patches.size() <= qxresil::kFmp4ChainMaxPatches);
    BRIMLO_FUZZ_CHECK(plan.patches.empty() == plan.kind.empty());
    for (const qxresil::Patch& patch : plan.patches) {
        const std::int64_t n = patch.length();
        BRIMLO_FUZZ_CHECK(n == 4 || n == 8);
        BRIMLO_FUZZ_CHECK(patch.offset >= 0 && patch.end() <= end);
    }
    if (!plan.patches.empty())
        BRIMLO_FUZZ_CHECK(plan.firstOffset >= 0 && plan.firstOffset < plan.lastOffset && plan.lastOffset <= end);

    const std::vector<std::uint32_t> known = qxresil::fmp4KnownTrackIds(reader, end, nullptr);
    const std::int64_t firstMoof = qxresil::findNextSoundMoof(reader, 0, end, nullptr, known);
    BRIMLO_FUZZ_CHECK(firstMoof >= -1 && firstMoof < end);
    for (const std::int64_t from : {std::int64_t{1}, end / 3, end / 2}) {
        const std::int64_t found = qxresil::findNextSoundMoof(reader, from, end, nullptr, {});
        BRIMLO_FUZZ_CHECK(found == -1 || (found >= from && found < end));
    }
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::size_t at = bytes.find("moof");
    if (at != std::string_view::npos) {
        const std::int64_t offset = static_cast<std::int64_t>(at) - 4;
        std::int64_t moofEnd = -1;
        bool every = false;
        if (qxresil::checkMoofAt(reader, offset, end, nullptr, &moofEnd, known, &every))
            BRIMLO_FUZZ_CHECK(moofEnd > offset && moofEnd <= end - 8);
    }
}

}  // namespace brimlo::fuzz
