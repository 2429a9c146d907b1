// SubmitMailbox: the renderer's one-frame mailbox. Frames arrive from any
// thread (the display-link tick, the decode thread, the open queue); a submit
// replaces whatever frame waits and makes sure one drain runs on the serial
// submit queue. The drain draws the newest frame (or a clear to black) and
// reacts to the draw's outcome: drop, retry at once, wait for the output-mode
// transition, retry after a delay; after the retry limit the frame parks.
//
// Session separation: every discard starts a new session epoch; a frame
// carries the epoch it was accepted in and the draw refuses older ones.
//
// Frames that keep waiting for a mode transition that never makes them
// drawable (a pipeline that cannot be built) would otherwise loop transition
// -> drain -> transition for ever: such waits count as a streak across
// frames; from the second one on the drain after the transition is delayed,
// and past the retry limit the mailbox parks, reports it once and stays
// parked for new frames until kicked (the window becomes visible), cleared
// by a discard (a new session) or a frame is presented.
//
// Threads: every public member may be called from any thread. The drain runs
// on the submit queue only. submitMtx_ guards the mailbox fields and is never
// held during a draw (the drawer callbacks run without it) nor together with
// the renderer's configuration lock.
#pragma once

#include "output/DrawOutcome.hpp"
#include "output/SubtitleOverlay.hpp"

#include "platform/DispatchQueue.hpp"
#include "platform/PixelBuffer.hpp"
#include "platform/ThreadSafety.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace qx {

// One waiting frame with what was captured when it was accepted.
struct MailboxFrame {
    platform::PixelBufferRef buffer;
    SubtitleOverlay subtitle;
    std::uint64_t epoch = 0;
    bool speculative = false;
};

class SubmitMailbox : public std::enable_shared_from_this<SubmitMailbox> {
public:
    // The draws the drain runs, on the submit queue, without the mailbox lock.
    struct Drawer {
        std::function<DrawOutcome(const MailboxFrame&)> drawFrame;
        std::function<DrawOutcome(std::uint64_t epoch)> drawClear;
    };
    struct Limits {
        int maxRetries = 50;  // failed attempts before a frame parks
        std::chrono::microseconds retryDelay{100'000};
    };

    static std::shared_ptr<SubmitMailbox> create(platform::QueuePtr submitQueue, std::uint32_t logId, Drawer drawer,
                                                 Limits limits);
    static std::shared_ptr<SubmitMailbox> create(platform::QueuePtr submitQueue, std::uint32_t logId, Drawer drawer) {
        return create(std::move(submitQueue), logId, std::move(drawer), Limits{});
    }
    SubmitMailbox(const SubmitMailbox&) = delete;
    SubmitMailbox& operator=(const SubmitMailbox&) = delete;

    // Accepts a frame (the newest wins). A speculative first frame is refused
    // once any frame was accepted in this session. False when refused.
    bool accept(platform::PixelBufferRef buffer, bool speculative, SubtitleOverlay subtitle);
    // Books an inline draw on the caller's thread: the session epoch to draw
    // with, or nothing when a speculative frame comes too late.
    std::optional<std::uint64_t> reserveInline(bool speculative);
    // Replaces the waiting frame by a clear to black.
    void clearToBlack();
    // Ends the session's frames: a new epoch, nothing waiting, not parked.
    void discard();
    // Restarts a parked or idle mailbox that still holds work.
    void kick();
    // While suspended frames wait (the newest wins); clears are still drawn.
    void setSuspended(bool suspended) { submitsSuspended_.store(suspended); }
    bool suspended() const { return submitsSuspended_.load(); }
    // The renderer applied a frame-driven output-mode transition: the frame
    // that waited for it is drawn now.
    void modeTransitionApplied();

    // Tests shorten the retry delay and limit.
    void setLimits(Limits limits) {
        platform::MutexLock lock(submitMtx_);
        limits_ = limits;
    }

    std::uint64_t sessionEpoch() const { return submitSessionEpoch_.load(std::memory_order_acquire); }

    struct State {
        bool framePending, clearPending, drainScheduled, parked, awaitingTransition;
        int retryCount;
        std::uint64_t acceptedInEpoch;
        std::uint64_t parkReports;  // parked-mailbox log lines written
    };
    State state() const;

private:
    SubmitMailbox(platform::QueuePtr queue, std::uint32_t logId, Drawer drawer, Limits limits);
    void scheduleForNewWorkLocked() REQUIRES(submitMtx_);
    void queueDrainLocked(std::chrono::microseconds delay) REQUIRES(submitMtx_);
    void drain(std::uint64_t ticket) EXCLUDES(submitMtx_);
    void parkLocked(bool transitionStuck) REQUIRES(submitMtx_);
    // After a draw that scheduled an output-mode transition: parks once the
    // transitions in a row pass the retry limit, else waits for the
    // transition, which queues the next drain.
    void parkOrAwaitTransitionLocked() REQUIRES(submitMtx_);
    bool hasWorkLocked() const REQUIRES(submitMtx_) { return submitPendingBuf_ || submitPendingClear_; }

    const platform::QueuePtr submitQueue_;
    const std::uint32_t qxLogId_;
    const Drawer drawer_;

    mutable platform::Mutex submitMtx_;
    platform::PixelBufferRef submitPendingBuf_ GUARDED_BY(submitMtx_);
    bool submitPendingClear_ GUARDED_BY(submitMtx_) = false;
    SubtitleOverlay submitPendingSub_ GUARDED_BY(submitMtx_);
    bool submitPendingSpeculative_ GUARDED_BY(submitMtx_) = false;
    std::uint64_t submitPendingEpoch_ GUARDED_BY(submitMtx_) = 0;
    bool submitDrainScheduled_ GUARDED_BY(submitMtx_) =
        false;  // a drain is queued, running or awaited from a transition
    int submitRetryCount_ GUARDED_BY(submitMtx_) = 0;
    bool submitRetryDelayed_ GUARDED_BY(submitMtx_) = false;  // the queued drain is a delayed retry
    bool submitParked_ GUARDED_BY(submitMtx_) = false;
    std::uint64_t submitAcceptedInEpoch_ GUARDED_BY(submitMtx_) = 0;
    // Only the drain whose ticket is current runs; a superseded delayed
    // retry finds a newer ticket and does nothing, so at most one is live.
    std::uint64_t drainTicket_ GUARDED_BY(submitMtx_) = 0;
    bool awaitingTransition_ GUARDED_BY(submitMtx_) = false;  // the drain ended with outcome 3
    bool transitionDelayed_ GUARDED_BY(submitMtx_) = false;   // ... and the transition before did not help
    int transitionStreak_ GUARDED_BY(submitMtx_) = 0;         // outcome-3 draws since the last presentation
    bool transitionStuck_ GUARDED_BY(submitMtx_) = false;     // parked by the streak: new frames do not wake it
    bool stuckReported_ GUARDED_BY(submitMtx_) = false;
    std::uint64_t parkReports_ GUARDED_BY(submitMtx_) = 0;
    Limits limits_ GUARDED_BY(submitMtx_);

    std::atomic<std::uint64_t> submitSessionEpoch_{0};
    std::atomic<bool> submitsSuspended_{false};
};

}  // namespace qx
