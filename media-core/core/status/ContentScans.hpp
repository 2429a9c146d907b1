// qx::ContentScans: the two background scans that tell the timeline which
// stretches cannot be played yet or at all. The pending scan maps the bytes a
// growing file does not hold yet to time spans (not yet downloaded); the
// content scan of a partly present file finds the time spans confirmed to
// hold no content. Both are jobs the demuxer prepares; they run one at a time
// on the serial queue "qx.pendingScan", and their results come back to the
// main thread, where this component keeps them as two lists for the damage
// snapshot and the seek snapping. It also remembers whether the delayed
// content-search check is scheduled.
//
// Threads: every member is the main thread's. The queue runs the scans (it
// touches only the jobs, which carry their own mutex); the growth watch that
// holds this component (SourceGrowthWatch.hpp) brings the results back to the
// main thread with the open generation they were started for.
#pragma once

#include "demux/PendingScan.hpp"
#include "platform/DispatchQueue.hpp"

#include <cstdint>

namespace qx {

// Pending scans start at most this often.
inline constexpr std::int64_t kPendingScanEveryUs = 2'000'000;
// The content-search check runs again this soon while the search is shown.
inline constexpr std::int64_t kContentSearchRecheckMs = 250;
// The demux thread asks for a check this long after a seek starts a search.
inline constexpr std::int64_t kContentSearchFirstCheckMs = 450;

class ContentScans {
public:
    // Time spans not downloaded yet, from the last pending scan.
    const TimeSpans& pendingSpansUs() const { return pendingSpansUs_; }
    // Time spans confirmed to hold no content, from the content scan.
    const TimeSpans& noContentSpansUs() const { return noContentSpansUs_; }

    // The source is not growing (any longer): true when pending spans were dropped.
    bool retirePendingSpans();
    // Whether a pending scan starts now (none in flight and the last one
    // started 2 s ago or more); when it does, it is marked in flight.
    bool beginPendingScan(std::int64_t nowUs);
    bool pendingScanInFlight() const { return pendingScanInFlight_; }
    // A pending scan's result: true when it changed the list.
    bool acceptPendingScan(TimeSpans spans);

    // Whether the session's content scan starts now (once per session).
    bool beginContentScan();
    bool contentScanStarted() const { return contentScanStarted_; }
    // A content scan's result: true when it changed the list.
    bool acceptNoContent(TimeSpans spans);

    // Whether a content-search check is scheduled now (none is queued yet).
    bool queueContentSearchCheck();
    void contentSearchCheckRan() { contentSearchCheckQueued_ = false; }

    // The serial scan queue, made on first use and kept for the core's life.
    const platform::QueuePtr& queue();

    // A stop: both lists go, and the next session may start its own scans.
    void resetForStop();

private:
    TimeSpans pendingSpansUs_;
    TimeSpans noContentSpansUs_;
    platform::QueuePtr queue_;
    bool pendingScanInFlight_ = false;
    std::int64_t pendingScanLastUs_ = 0;
    bool contentScanStarted_ = false;
    bool contentSearchCheckQueued_ = false;
};

}  // namespace qx
