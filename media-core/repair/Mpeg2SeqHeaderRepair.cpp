/*
 * Restores a zeroed picture size in a file's first MPEG sequence header by a vote among the later
 * ones. The scan first makes sure that the caller's header is the first in the file, then counts
 * the later headers that differ from it only in the lost size. A single size with enough votes
 * becomes a 3-byte patch; otherwise the plan stays empty.
 */
#include "repair/Mpeg2SeqHeaderRepair.hpp"

#include "io/PatternSearch.hpp"
#include "io/ReadUpTo.hpp"

#include <array>
#include <cstring>
#include <map>
#include <string>

namespace qxresil {

namespace {

using Key = std::array<std::uint8_t, 8>;  // the 8 bytes after the start code

// Width and height are 12 bits each and share the middle byte: 2D 02 40 gives 0x2D0 = 720 and
// 0x240 = 576.
int widthOf(const std::uint8_t* k) { return (k[0] << 4) | (k[1] >> 4); }
int heightOf(const std::uint8_t* k) { return ((k[1] & 0x0F) << 8) | k[2]; }

}  // namespace

RecoveryPlan planMpeg2SequenceSize(const qx::PositionalReader& reader, std::int64_t fileSize,
                                   const std::uint8_t* header, const AbortTest* abort) {
    RecoveryPlan plan;
    if (!reader || !header || fileSize <= 0 || header[0] != 0 || header[1] != 0 || header[2] != 1 ||
        header[3] != 0xB3)
        return plan;
    const std::uint8_t* damaged = header + 4;
    const int a = widthOf(damaged), v = heightOf(damaged);
    if (a != 0 && v != 0) return plan;

    static constexpr std::uint8_t kStart[4] = {0x00, 0x00, 0x01, 0xB3};
    const std::int64_t end = std::min(fileSize, kMpeg2SeqSearchBytes);
    PatternSearchCache cache;
    std::int64_t first = -1;
    std::map<Key, int> witnesses;
    for (std::int64_t from = 0, found = 0, finds = 0;
         finds < kMpeg2SeqMaxHeaders && findPatternForward(reader, from, end, kStart, found, abort, &cache); ++finds) {
        Key key{};
        if (static_cast<std::size_t>(readUpTo(reader, found + 4, key.data(), key.size())) != key.size()) break;
        from = found + 4;
        if (first < 0) {
            // The damaged header must be the file's first.
            if (std::memcmp(key.data(), damaged, key.size()) != 0) return plan;
            first = found;
            continue;
        }
        const int w = widthOf(key.data()), h = heightOf(key.data());
        // A dimension that survived must match, so with 720×0 only headers 720 wide can vote. The
        // last 5 bytes must be equal, which means two keys in the map can differ only in size.
        if (w == 0 || h == 0 || (a != 0 && w != a) || (v != 0 && h != v) ||
            std::memcmp(key.data() + 3, damaged + 3, 5) != 0)
            continue;
        ++witnesses[key];
    }
    // A cancelled scan may have missed a rival size, so its counts are not used.
    if (first < 0 || aborting(abort)) return plan;
    const Key* chosen = nullptr;
    int count = 0;
    for (const auto& [key, seen] : witnesses) {
        // A size seen once is ignored and doesn't block the repair; a second size with enough
        // votes does.
        if (seen < kMpeg2SeqMinWitnesses) continue;
        if (chosen) return plan;  // two sizes: no repair
        chosen = &key;
        count = seen;
    }
    if (!chosen) return plan;
    plan.patches.push_back({first + 4, {(*chosen)[0], (*chosen)[1], (*chosen)[2]}});
    plan.kind = "mpeg2-seq-size";
    plan.evidence = "首序列头尺寸 " + std::to_string(a) + "×" + std::to_string(v) + " 归零，后续 " +
                    std::to_string(count) + " 份重复头唯一给出 " + std::to_string(widthOf(chosen->data())) + "×" +
                    std::to_string(heightOf(chosen->data())) + "（其余头位逐位相同）";
    plan.firstOffset = first;
    plan.lastOffset = first + 12;
    return plan;
}

}  // namespace qxresil
