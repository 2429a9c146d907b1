/*
 * Keeps the main thread's state for two background scans: the begin methods admit a scan, the
 * accept methods store its result and report whether the list changed. Pending scans repeat at a
 * limited rate, while the content scan starts once until resetForStop.
 */
#include "core/status/ContentScans.hpp"

#include <utility>

namespace qx {

bool ContentScans::retirePendingSpans() {
    if (pendingSpansUs_.empty()) return false;
    pendingSpansUs_.clear();
    return true;
}

bool ContentScans::beginPendingScan(std::int64_t nowUs) {
    if (pendingScanInFlight_) return false;
    // 0 means none has started yet, so the first goes at once; the interval counts from the last
    // start, not its end.
    if (pendingScanLastUs_ != 0 && nowUs - pendingScanLastUs_ < kPendingScanEveryUs) return false;
    pendingScanInFlight_ = true;
    pendingScanLastUs_ = nowUs;
    return true;
}

bool ContentScans::acceptPendingScan(TimeSpans spans) {
    // Cleared even when the list stays the same, or the next beginPendingScan would be refused.
    pendingScanInFlight_ = false;
    if (spans == pendingSpansUs_) return false;
    pendingSpansUs_ = std::move(spans);
    return true;
}

bool ContentScans::beginContentScan() {
    if (contentScanStarted_) return false;
    contentScanStarted_ = true;
    return true;
}

bool ContentScans::acceptNoContent(TimeSpans spans) {
    if (spans == noContentSpansUs_) return false;
    noContentSpansUs_ = std::move(spans);
    return true;
}

bool ContentScans::queueContentSearchCheck() {
    if (contentSearchCheckQueued_) return false;
    contentSearchCheckQueued_ = true;
    return true;
}

const platform::QueuePtr& ContentScans::queue() {
    if (!queue_) queue_ = platform::makeSerialQueue("qx.pendingScan", platform::Qos::utility);
    return queue_;
}

void ContentScans::resetForStop() {
    pendingSpansUs_.clear();
    noContentSpansUs_.clear();
    pendingScanInFlight_ = false;
    pendingScanLastUs_ = 0;
    contentScanStarted_ = false;
}

}  // namespace qx
