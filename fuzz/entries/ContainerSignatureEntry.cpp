// The container signature rebuild: the input is a file's head. A plan is one
// patch at offset 0 of a fixed length per kind (an EBML header of at most the
// 4 KiB read), and once laid the same kind is never planned again.
#include "FuzzEntries.hpp"

#include "BufferReader.hpp"
#include "FuzzCheck.hpp"
#include "repair/ContainerSignature.hpp"

#include <algorithm>
#include <vector>

namespace brimlo::fuzz {

void containerSignature(const std::uint8_t* data, std::size_t size) {
    if (size > kParserMaxInputBytes) return;
    const auto end = static_cast<std::int64_t>(size);
    const qxresil::RecoveryPlan plan = qxresil::planContainerSignature(bufferReader(data, size), end);
    BRIMLO_FUZZ_CHECK(plan.patches.size() <= 1);
    BRIMLO_FUZZ_CHECK(plan.patches.empty() == plan.kind.empty());
    if (plan.patches.empty()) return;
    const qxresil::Patch& patch = plan.patches[0];
    BRIMLO_FUZZ_CHECK(patch.offset == 0 && patch.end() <= end && plan.firstOffset == 0 && plan.lastOffset == patch.end());
    if (plan.kind == "riff-signature") BRIMLO_FUZZ_CHECK(patch.length() == 4 || patch.length() == 8);
    else if (plan.kind == "asf-guid") BRIMLO_FUZZ_CHECK(patch.length() == 16);
    else BRIMLO_FUZZ_CHECK(plan.kind == "ebml-header" && patch.length() >= 16 && patch.length() <= 4096);

    std::vector<std::uint8_t> shown(data, data + size);
    std::copy(patch.bytes.begin(), patch.bytes.end(), shown.begin());
    const qxresil::RecoveryPlan again = qxresil::planContainerSignature(bufferReader(shown.data(), size), end);
    BRIMLO_FUZZ_CHECK(again.kind != plan.kind);
}

}  // namespace brimlo::fuzz
