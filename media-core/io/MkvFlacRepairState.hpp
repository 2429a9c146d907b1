// The Matroska FLAC lacing repair's state for one open file, kept by the
// demuxer and reset at every open: the FLAC and AC-3 tracks and the first Cluster
// (loaded once), the repairs made and the ranges already checked while
// reading.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace qxresil {

// At most this many lacing repairs per open file, the one at open included.
inline constexpr int kMkvFlacMaxRepairs = 8;
// At most this many read-time ranges are remembered.
inline constexpr std::size_t kMkvFlacMaxCheckedRanges = 256;

struct MkvFlacRepairState {
    bool tracksLoaded = false;
    // Track numbers of the audio tracks whose CodecID is "A_FLAC", and of
    // those whose CodecID is "A_AC3" or "A_EAC3" (their frames check
    // themselves as well).
    std::vector<std::int32_t> trackNumbers;
    std::vector<std::int32_t> ac3TrackNumbers;
    std::int64_t firstClusterOffset = -1;  // -1 unknown
    int repairCount = 0;
    // [cluster, cluster + window) ranges checked after audio decode errors.
    std::vector<std::pair<std::int64_t, std::int64_t>> checkedRanges;
};

}  // namespace qxresil
