// The MP4 read-time repairs' state for one open file, kept by the demuxer and
// reset at every open: how often the whole-table sample-table planner ran,
// and the byte ranges already handed to the window planner (a range is never
// tried twice, whatever came of it). The demuxer's own counters bound the
// attempts and the successful repairs.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace qxresil {

// The whole-table planner reads the complete movie box: it runs on the
// first two sample-table attempts of an open file only.
inline constexpr int kMp4WholeTableRunsMax = 2;

struct Mp4RepairState {
    int wholeTableRuns = 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> triedWindows;  // [from, to], one per attempt at most

    bool windowTried(std::int64_t pos) const {
        for (const auto& [from, to] : triedWindows)
            if (pos >= from && pos <= to) return true;
        return false;
    }
};

}  // namespace qxresil
