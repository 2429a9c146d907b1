// The Matroska region repair: the input is a file, planned over its second
// half and over the whole of it, with an index entry at a third of the way
// in. A plan holds patches only with a kind: one size field rewritten
// ("mkv-crc-size", 1 to 8 bytes inside the file), or at most 8 synthetic
// 22-byte Cluster heads inside the region in file order ("mkv-cluster").
#include "FuzzEntries.hpp"

#include "BufferReader.hpp"
#include "FuzzCheck.hpp"
#include "repair/MkvRegionRepair.hpp"

#include <string>

namespace brimlo::fuzz {

namespace {

void checkPlan(const qxresil::RecoveryPlan& plan, std::int64_t start, std::int64_t end) {
    BRIMLO_FUZZ_CHECK(plan.patches.empty() == plan.kind.empty());
    if (plan.patches.empty()) return;
    if (plan.kind == "mkv-crc-size") {
        BRIMLO_FUZZ_CHECK(plan.patches.size() == 1);
        const qxresil::Patch& patch = plan.patches.front();
        BRIMLO_FUZZ_CHECK(patch.length() >= 1 && patch.length() <= 8 && patch.offset >= 0 && patch.end() <= end);
        return;
    }
    BRIMLO_FUZZ_CHECK(plan.kind == "mkv-cluster");
    BRIMLO_FUZZ_CHECK(plan.patches.size() <= static_cast<std::size_t>(qxresil::kMkvRegionMaxHeads));
    std::int64_t previous = start - 1;
    for (const qxresil::Patch& patch : plan.patches) {
        BRIMLO_FUZZ_CHECK(patch.length() == qxresil::kMkvSyntheticHeadBytes);
        BRIMLO_FUZZ_CHECK(patch.offset >= start && patch.offset > previous && patch.end() <= end);
        previous = patch.end() - 1;
    }
    BRIMLO_FUZZ_CHECK(plan.firstOffset == start && plan.lastOffset <= end);
}

}  // namespace

void mkvRegion(const std::uint8_t* data, std::size_t size) {
    if (size > kParserMaxInputBytes) return;
    const qx::PositionalReader reader = bufferReader(data, size);
    const auto end = static_cast<std::int64_t>(size);
    qx::RegionQuery query;
    query.index.push_back({end / 3, 1000});
    query.frontInStreamTb = 500;
    std::string note;
    checkPlan(qxresil::planMkvRegion(reader, end, end / 2, end, query, &note, nullptr), end / 2, end);
    checkPlan(qxresil::planMkvRegion(reader, end, 0, end + 4096, query, &note, nullptr), 0, end);
    query.isOgg = true;
    const qxresil::RecoveryPlan ogg = qxresil::planRegion(reader, end, end / 2, end, query, &note, nullptr);
    BRIMLO_FUZZ_CHECK(ogg.patches.empty() || ogg.kind == "ogg-crc");
}

}  // namespace brimlo::fuzz
