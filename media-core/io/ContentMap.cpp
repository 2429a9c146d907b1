/*
 * Records where content lies and which bytes have been examined, as two separate lists that do not
 * update each other. Position lookups in the scanned list rely on the sorted, merged order that
 * addScanned and removeScanned maintain, while island lookups walk their list from the front.
 * Ranges exclude their end.
 */
#include "io/ContentMap.hpp"

#include <algorithm>

namespace qxresil {

namespace {

constexpr std::int64_t kDefaultIslandTailNs = 5000000000LL;

}  // namespace

void MkvContentMap::insertIsland(MkvContentIsland island) {
    for (auto it = islands.begin(); it != islands.end();) {
        if (it->startPos < island.endPos && island.startPos < it->endPos) {
            // Existing islands are disjoint, so one that contains the new island is the only one
            // overlapping it, and nothing has been erased when this returns.
            if (it->startPos <= island.startPos && island.endPos <= it->endPos) return;
            it = islands.erase(it);
        } else {
            ++it;
        }
    }
    const auto at = std::find_if(islands.begin(), islands.end(),
                                 [&](const MkvContentIsland& e) { return e.startPos >= island.startPos; });
    islands.insert(at, std::move(island));
}

void MkvContentMap::addScanned(std::int64_t a, std::int64_t b) {
    if (!(a < b)) return;
    scanned.emplace_back(a, b);
    std::sort(scanned.begin(), scanned.end());
    std::vector<std::pair<std::int64_t, std::int64_t>> merged;
    merged.reserve(scanned.size());
    for (const auto& r : scanned) {
        // Ranges that merely touch are joined too: [0, 10) and [10, 20) become [0, 20), which lets
        // whollyScanned answer from a single range.
        if (!merged.empty() && r.first <= merged.back().second)
            merged.back().second = std::max(merged.back().second, r.second);
        else
            merged.push_back(r);
    }
    scanned = std::move(merged);
}

void MkvContentMap::removeScanned(std::int64_t a, std::int64_t b) {
    if (!(a < b)) return;
    std::vector<std::pair<std::int64_t, std::int64_t>> kept;
    kept.reserve(scanned.size() + 1);
    for (const auto& r : scanned) {
        if (r.second <= a || r.first >= b) {
            kept.push_back(r);
            continue;
        }
        // A cut from the middle leaves two pieces, in order: [10, 20) out of [0, 30) keeps [0, 10)
        // and [20, 30).
        if (r.first < a) kept.emplace_back(r.first, a);
        if (r.second > b) kept.emplace_back(b, r.second);
    }
    scanned = std::move(kept);
}

std::int64_t MkvContentMap::islandEndTs(const MkvContentIsland& island) const {
    if (island.endTs >= 0) return island.endTs;
    // At the default scale of 1,000,000 this is 5000 ticks; the lower bound of 1 prevents a
    // division by zero.
    std::int64_t step = kDefaultIslandTailNs / std::max<std::int64_t>(1, timecodeScale);
    const auto n = island.entries.size();
    if (n >= 2) {
        const std::int64_t d = island.entries[n - 1].ts - island.entries[n - 2].ts;
        if (d > 0) step = d;
    }
    return island.lastTs + step;
}

std::int32_t MkvContentMap::islandAtTime(std::int64_t t) const {
    for (std::size_t i = 0; i < islands.size(); ++i)
        if (islands[i].firstTs <= t && t < islandEndTs(islands[i])) return static_cast<std::int32_t>(i);
    return -1;
}

std::int32_t MkvContentMap::nextKeyIsland(std::int32_t i) const {
    if (i < 0) return -1;
    for (std::size_t k = static_cast<std::size_t>(i); k < islands.size(); ++k)
        for (const MkvIslandEntry& e : islands[k].entries)
            if (e.keyTs >= 0) return static_cast<std::int32_t>(k);
    return i;
}

const std::pair<std::int64_t, std::int64_t>* MkvContentMap::scannedAt(std::int64_t pos) const {
    // Finds the first range that starts after pos; as ranges do not overlap, only the one before
    // it can hold pos.
    auto it = std::upper_bound(scanned.begin(), scanned.end(), pos,
                               [](std::int64_t p, const std::pair<std::int64_t, std::int64_t>& r) { return p < r.first; });
    if (it == scanned.begin()) return nullptr;
    --it;
    return pos < it->second ? &*it : nullptr;
}

std::int32_t MkvContentMap::islandAt(std::int64_t pos) const {
    for (std::size_t i = 0; i < islands.size(); ++i)
        if (islands[i].startPos <= pos && pos < islands[i].endPos) return static_cast<std::int32_t>(i);
    return -1;
}

bool MkvContentMap::whollyScanned(std::int64_t a, std::int64_t b) const {
    if (a >= b) return true;
    const auto* r = scannedAt(a);
    return r && b <= r->second;
}

}  // namespace qxresil
