#include "core/policies/DemuxReadErrors.hpp"

extern "C" {
#include <libavutil/error.h>
}

#include <algorithm>
#include <cerrno>

namespace qx {

DemuxReadErrorVerdict DemuxReadErrors::onReadError(int err, bool content, std::int64_t skipPos) {
    DemuxReadErrorVerdict v;
    if (err == AVERROR_EXIT) return v;  // aborted or yielded: nothing went wrong with the file
    v.contentEvidence = content;
    if ((err == AVERROR(EAGAIN) || err == AVERROR_INVALIDDATA) && skipPos >= 0) {
        v.action = DemuxReadErrorVerdict::Action::noteSkip;
        backoffStep_ = 0;
        return v;
    }
    v.action = DemuxReadErrorVerdict::Action::backOff;
    // Counted without wrapping: the warning comes exactly once per streak.
    if (streak_ < kReadErrorReportStreak) v.reportWarning = ++streak_ == kReadErrorReportStreak;
    v.waitMs = kReadBackoffBaseMs << std::min(backoffStep_, kReadBackoffMaxStep);
    if (backoffStep_ < kReadBackoffMaxStep) ++backoffStep_;
    return v;
}

}  // namespace qx
