// What the demux thread does after a read that failed: an aborted read is
// simply retried (the loop's running test ends it at a stop); damage the
// demuxer steps over (it consumed bytes and holds the skip position) is noted
// and read past at once; any other error is retried with a growing back-off,
// and the delegate hears about it once when the streak gets long. A packet
// ends the streak.
//
// Threads: the demux thread's own (one per run).
#pragma once

#include <cstdint>

namespace qx {

// Consecutive read errors after which the delegate hears a read warning.
inline constexpr int kReadErrorReportStreak = 40;
// Back-off after a read error: 4 ms × 2^step, the step capped at 5 (128 ms).
inline constexpr std::int64_t kReadBackoffBaseMs = 4;
inline constexpr int kReadBackoffMaxStep = 5;

struct DemuxReadErrorVerdict {
    enum class Action {
        retry,     // read again now
        noteSkip,  // a damaged spot the demuxer stepped over: note it, read again now
        backOff,   // wait waitMs (or until a request), then read again
    };
    Action action = Action::retry;
    // The error lies in the file's content (the demuxer says so): the end of
    // the file may be missing.
    bool contentEvidence = false;
    // The streak just reached kReadErrorReportStreak: report once.
    bool reportWarning = false;
    std::int64_t waitMs = 0;
};

// Whether a back-off wait ends before its time: the session stopped, a seek
// was posted, or a scrub hint waits to be served (the user is waiting for both).
inline bool demuxBackOffEnds(bool stopped, bool seekPosted, bool scrubHintPending) {
    return stopped || seekPosted || scrubHintPending;
}

class DemuxReadErrors {
public:
    // err: the read's negative result; content: the demuxer's classification
    // of it; skipPos: where the demuxer resumes after a damaged spot it
    // stepped over (-1 none).
    DemuxReadErrorVerdict onReadError(int err, bool content, std::int64_t skipPos);
    // A packet arrived.
    void onPacket() {
        streak_ = 0;
        backoffStep_ = 0;
    }
    int streak() const { return streak_; }

private:
    int streak_ = 0;
    int backoffStep_ = 0;
};

}  // namespace qx
