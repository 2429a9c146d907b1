/*
 * Keeps at most one waiting frame, or a clear to black, and turns it into draws on the submit
 * queue. Work is stored under the lock and normally queues a drain if none is scheduled; the drain
 * takes it out, draws unlocked, then locks again to act on the outcome. Failed work goes back into
 * the slot unless something newer arrived. submitDrainScheduled_ stays true while a drain is
 * queued, running or waiting for a transition, which keeps the draws one at a time.
 */
#include "output/SubmitMailbox.hpp"

#include "platform/Log.hpp"

namespace qx {

// Returns null without a queue or either draw callback, so the drain can call both unchecked. The
// object must be owned by a shared_ptr, because queueDrainLocked relies on weak_from_this.
std::shared_ptr<SubmitMailbox> SubmitMailbox::create(platform::QueuePtr submitQueue, std::uint32_t logId,
                                                     Drawer drawer, Limits limits) {
    if (!submitQueue || !drawer.drawFrame || !drawer.drawClear) return nullptr;
    return std::shared_ptr<SubmitMailbox>(new SubmitMailbox(std::move(submitQueue), logId, std::move(drawer), limits));
}

SubmitMailbox::SubmitMailbox(platform::QueuePtr queue, std::uint32_t logId, Drawer drawer, Limits limits)
    : submitQueue_(std::move(queue)), qxLogId_(logId), drawer_(std::move(drawer)), limits_(limits) {}

// Stores the frame, its subtitle and the current epoch in one locked step, so a discard falls
// wholly before or after it. True means taken, not drawn: the frame can still wait, be replaced or
// turn stale.
bool SubmitMailbox::accept(platform::PixelBufferRef buffer, bool speculative, SubtitleOverlay subtitle) {
    if (!buffer) return false;
    platform::PixelBufferRef replaced;  // released after the lock
    platform::MutexLock lock(submitMtx_);
    if (speculative && submitAcceptedInEpoch_ > 0) return false;
    replaced = std::exchange(submitPendingBuf_, std::move(buffer));
    submitPendingClear_ = false;
    submitPendingEpoch_ = sessionEpoch();
    submitPendingSpeculative_ = speculative;
    submitPendingSub_ = std::move(subtitle);
    ++submitAcceptedInEpoch_;
    submitRetryCount_ = 0;
    // A mailbox parked because no transition can make frames drawable stays
    // parked for new frames: waking it would rebuild the missing pipeline on
    // the main thread for every frame.
    if (transitionStuck_) return true;
    submitParked_ = false;
    if (submitsSuspended_.load()) return true;  // the frame waits
    scheduleForNewWorkLocked();
    return true;
}

// Counts the inline draw as accepted, so later speculative frames are refused until discard resets
// the count. The epoch is read under the lock discard holds, so count and epoch belong to the same
// session.
std::optional<std::uint64_t> SubmitMailbox::reserveInline(bool speculative) {
    platform::MutexLock lock(submitMtx_);
    if (speculative && submitAcceptedInEpoch_ > 0) return std::nullopt;
    ++submitAcceptedInEpoch_;
    return sessionEpoch();
}

void SubmitMailbox::clearToBlack() {
    // Declared before the lock and so destroyed after the unlock: the buffer's release never runs
    // under submitMtx_.
    platform::PixelBufferRef dropped;
    platform::MutexLock lock(submitMtx_);
    dropped = std::move(submitPendingBuf_);
    submitPendingSub_ = {};
    submitPendingClear_ = true;
    submitPendingEpoch_ = sessionEpoch();
    submitPendingSpeculative_ = false;
    submitRetryCount_ = 0;
    submitParked_ = false;
    scheduleForNewWorkLocked();
}

// Leaves the drain flag and ticket alone: a drain already queued finds no work and goes idle. A
// frame being drawn meanwhile keeps its old epoch, by which the draw can refuse it if it is put
// back.
void SubmitMailbox::discard() {
    platform::PixelBufferRef dropped;
    platform::MutexLock lock(submitMtx_);
    submitSessionEpoch_.fetch_add(1, std::memory_order_acq_rel);
    dropped = std::move(submitPendingBuf_);
    submitPendingClear_ = false;
    submitPendingSub_ = {};
    submitPendingSpeculative_ = false;
    submitAcceptedInEpoch_ = 0;
    submitParked_ = false;
    submitRetryCount_ = 0;
    transitionStreak_ = 0;
    transitionStuck_ = false;
    stuckReported_ = false;
}

void SubmitMailbox::kick() {
    platform::MutexLock lock(submitMtx_);
    // A kick also ends a wait for a transition, so a mailbox can never stay
    // stuck behind a transition that does not come.
    if (!hasWorkLocked() || (submitDrainScheduled_ && !awaitingTransition_)) return;
    submitRetryCount_ = 0;
    submitParked_ = false;
    transitionStuck_ = false;
    transitionStreak_ = 0;
    awaitingTransition_ = false;
    transitionDelayed_ = false;
    queueDrainLocked({});
}

void SubmitMailbox::modeTransitionApplied() {
    platform::MutexLock lock(submitMtx_);
    if (awaitingTransition_) {
        awaitingTransition_ = false;
        const bool delayed = std::exchange(transitionDelayed_, false);
        // Marks the drain as delayed, so a frame arriving during the delay gets an immediate drain
        // instead.
        submitRetryDelayed_ = delayed;
        queueDrainLocked(delayed ? limits_.retryDelay : std::chrono::microseconds{});
        return;
    }
    // A transition asked for by an inline draw: drain what waits, if idle.
    if (!submitDrainScheduled_ && hasWorkLocked() && !submitParked_) queueDrainLocked({});
}

SubmitMailbox::State SubmitMailbox::state() const {
    platform::MutexLock lock(submitMtx_);
    return {submitPendingBuf_ != nullptr, submitPendingClear_, submitDrainScheduled_, submitParked_,
            awaitingTransition_,          submitRetryCount_,   submitAcceptedInEpoch_, parkReports_};
}

void SubmitMailbox::scheduleForNewWorkLocked() {
    if (!submitDrainScheduled_) {
        queueDrainLocked({});
        return;
    }
    // A queued delayed retry gives way to an immediate drain; a queued or
    // running drain takes the new work itself; a transition being awaited
    // queues the next drain when it is applied.
    if (submitRetryDelayed_) {
        submitRetryDelayed_ = false;
        queueDrainLocked({});
    }
}

// The new ticket makes any drain queued earlier return at its first check. The weak pointer keeps
// a pending delay from holding the mailbox alive.
void SubmitMailbox::queueDrainLocked(std::chrono::microseconds delay) {
    submitDrainScheduled_ = true;
    const std::uint64_t ticket = ++drainTicket_;
    std::weak_ptr<SubmitMailbox> weak = weak_from_this();
    auto work = [weak, ticket] {
        if (auto self = weak.lock()) self->drain(ticket);
    };
    if (delay.count() > 0) submitQueue_->asyncAfter(delay, std::move(work));
    else submitQueue_->async(std::move(work));
}

// With maxRetries 50, the first transition in a row is followed by an immediate drain, the 2nd to
// 50th by a delayed one, and the 51st parks.
void SubmitMailbox::parkOrAwaitTransitionLocked() {
    if (transitionStreak_ > limits_.maxRetries) {
        parkLocked(true);
        return;
    }
    awaitingTransition_ = true;
    transitionDelayed_ = transitionStreak_ > 1;
}

void SubmitMailbox::parkLocked(bool transitionStuck) {
    submitParked_ = true;
    submitDrainScheduled_ = false;
    awaitingTransition_ = false;
    transitionDelayed_ = false;
    if (transitionStuck) {
        transitionStuck_ = true;
        if (stuckReported_) return;  // reported once per session
        stuckReported_ = true;
        ++parkReports_;
        platform::log::printf(
            "[c%u][Renderer] the output mode cannot be made ready for the waiting frame after %d transitions; "
            "the frame stays parked until the window becomes visible or the session ends",
            qxLogId_, transitionStreak_);
        return;
    }
    ++parkReports_;
    platform::log::printf(
        "[c%u][Renderer] submit retries exhausted (%d); the frame stays parked until a new frame or the window "
        "becoming visible wakes it",
        qxLogId_, submitRetryCount_);
}

void SubmitMailbox::drain(std::uint64_t ticket) {
    for (;;) {
        MailboxFrame frame;
        bool clear = false;
        {
            platform::MutexLock lock(submitMtx_);
            if (ticket != drainTicket_ || !submitDrainScheduled_) return;  // superseded
            submitRetryDelayed_ = false;
            if (submitParked_ || (submitsSuspended_.load() && !submitPendingClear_) || !hasWorkLocked()) {
                // Cleared under the same lock as the check for work, so a frame accepted just
                // afterwards sees an idle mailbox and queues its own drain.
                submitDrainScheduled_ = false;
                return;
            }
            frame.buffer = std::move(submitPendingBuf_);
            frame.subtitle = std::move(submitPendingSub_);
            submitPendingSub_ = {};
            frame.epoch = submitPendingEpoch_;
            frame.speculative = submitPendingSpeculative_;
            clear = submitPendingClear_ && !frame.buffer;
            submitPendingClear_ = false;
        }

        const DrawOutcome outcome = clear ? drawer_.drawClear(frame.epoch) : drawer_.drawFrame(frame);
        if (outcome == DrawOutcome::presented || outcome == DrawOutcome::stale) {
            // Only a presentation ends the streak; a stale frame shows nothing about whether the
            // output mode works.
            if (outcome == DrawOutcome::presented) {
                platform::MutexLock lock(submitMtx_);
                transitionStreak_ = 0;
                stuckReported_ = false;
            }
            continue;  // the frame is released here
        }

        platform::PixelBufferRef dropped;
        platform::MutexLock lock(submitMtx_);
        if (ticket != drainTicket_) return;
        const bool transition = outcome == DrawOutcome::transitionScheduled;
        if (transition) ++transitionStreak_;
        if (hasWorkLocked()) {
            // A newer frame or clear won: this one is dropped.
            dropped = std::move(frame.buffer);
            if (!transition) continue;
            parkOrAwaitTransitionLocked();
            return;
        }
        // Put the frame back with what was captured with it.
        submitPendingBuf_ = std::move(frame.buffer);
        submitPendingClear_ = clear;
        submitPendingSub_ = std::move(frame.subtitle);
        // The original epoch is kept: if discard ran during the draw, the current one would pass
        // the old frame off as the new session's.
        submitPendingEpoch_ = frame.epoch;
        submitPendingSpeculative_ = frame.speculative;
        if (transition) {
            parkOrAwaitTransitionLocked();
            return;
        }
        // With maxRetries 50, the first 50 failures each queue a retry and the 51st parks. The
        // work stays in the slot, so kick can restart it.
        if (submitRetryCount_ >= limits_.maxRetries) {
            parkLocked(false);
            return;
        }
        ++submitRetryCount_;
        // A changed configuration is retried without delay but still counts towards the limit, so
        // it cannot loop for ever.
        if (outcome == DrawOutcome::configurationChanged) {
            queueDrainLocked({});
        } else {
            submitRetryDelayed_ = true;
            queueDrainLocked(limits_.retryDelay);
        }
        return;
    }
}

}  // namespace qx
