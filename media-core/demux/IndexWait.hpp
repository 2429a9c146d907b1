// The index wait: whether an ISO base media file (MP4, MOV) whose movie box is
// written last has its index now, or is still being written.
//
// Threads: qxProbeIndexWait touches only the state it is given; the caller
// keeps one state per watched file and never probes it from two threads at once.
#pragma once

#include <cstdint>
#include <string>

namespace qx {

struct IndexWaitState {
    bool probed = false;
    std::uint8_t mode = 0;  // a growth mode, following each probe's verdict
    std::int64_t baselineSize = 0;
    std::int64_t baselineMtimeNs = 0;
    std::int64_t lastSize = 0;
    std::int64_t lastMtimeNs = 0;
    std::int64_t lastChangeUs = 0;
    std::int64_t graceStartUs = 0;
    std::int64_t firstProbeWallNs = 0;
    bool nameHint = false;  // sticky
};

enum IndexWaitVerdict : std::uint8_t {
    kIndexNotGrowingFirst = 0,  // first probe: not being written (or not a regular file)
    kIndexGrowing = 1,          // being written, changed within the last 10 s
    kIndexStalled = 2,          // being written, unchanged for 10 s or more
    kIndexReady = 3,            // a complete top-level movie box is present
    kIndexNotGrowing = 4,       // later probe: no longer being written, or gone
};

// A growing file counts as stalled after this long without a change.
constexpr std::int64_t kIndexStallUs = 10'000'000;

std::uint8_t qxProbeIndexWait(const std::string& path, IndexWaitState& state);

}  // namespace qx
