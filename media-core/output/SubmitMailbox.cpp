#include "output/SubmitMailbox.hpp"

#include "platform/Log.hpp"

namespace qx {

std::shared_ptr<SubmitMailbox> SubmitMailbox::create(platform::QueuePtr submitQueue, std::uint32_t logId,
                                                     Drawer drawer, Limits limits) {
    if (!submitQueue || !drawer.drawFrame || !drawer.drawClear) return nullptr;
    return std::shared_ptr<SubmitMailbox>(new SubmitMailbox(std::move(submitQueue), logId, std::move(drawer), limits));
}

SubmitMailbox::SubmitMailbox(platform::QueuePtr queue, std::uint32_t logId, Drawer drawer, Limits limits)
    : _submitQueue(std::move(queue)), _qxLogId(logId), _drawer(std::move(drawer)), _limits(limits) {}

bool SubmitMailbox::accept(platform::PixelBufferRef buffer, bool speculative, SubtitleOverlay subtitle) {
    if (!buffer) return false;
    platform::PixelBufferRef replaced;  // released after the lock
    std::lock_guard lock(_submitMtx);
    if (speculative && _submitAcceptedInEpoch > 0) return false;
    replaced = std::exchange(_submitPendingBuf, std::move(buffer));
    _submitPendingClear = false;
    _submitPendingEpoch = sessionEpoch();
    _submitPendingSpeculative = speculative;
    _submitPendingSub = std::move(subtitle);
    ++_submitAcceptedInEpoch;
    _submitRetryCount = 0;
    // A mailbox parked because no transition can make frames drawable stays
    // parked for new frames: waking it would rebuild the missing pipeline on
    // the main thread for every frame.
    if (_transitionStuck) return true;
    _submitParked = false;
    if (_submitsSuspended.load()) return true;  // the frame waits
    scheduleForNewWorkLocked();
    return true;
}

std::optional<std::uint64_t> SubmitMailbox::reserveInline(bool speculative) {
    std::lock_guard lock(_submitMtx);
    if (speculative && _submitAcceptedInEpoch > 0) return std::nullopt;
    ++_submitAcceptedInEpoch;
    return sessionEpoch();
}

void SubmitMailbox::clearToBlack() {
    platform::PixelBufferRef dropped;
    std::lock_guard lock(_submitMtx);
    dropped = std::move(_submitPendingBuf);
    _submitPendingSub = {};
    _submitPendingClear = true;
    _submitPendingEpoch = sessionEpoch();
    _submitPendingSpeculative = false;
    _submitRetryCount = 0;
    _submitParked = false;
    scheduleForNewWorkLocked();
}

void SubmitMailbox::discard() {
    platform::PixelBufferRef dropped;
    std::lock_guard lock(_submitMtx);
    _submitSessionEpoch.fetch_add(1, std::memory_order_acq_rel);
    dropped = std::move(_submitPendingBuf);
    _submitPendingClear = false;
    _submitPendingSub = {};
    _submitPendingSpeculative = false;
    _submitAcceptedInEpoch = 0;
    _submitParked = false;
    _submitRetryCount = 0;
    _transitionStreak = 0;
    _transitionStuck = false;
    _stuckReported = false;
}

void SubmitMailbox::kick() {
    std::lock_guard lock(_submitMtx);
    // A kick also ends a wait for a transition, so a mailbox can never stay
    // stuck behind a transition that does not come.
    if (!hasWorkLocked() || (_submitDrainScheduled && !_awaitingTransition)) return;
    _submitRetryCount = 0;
    _submitParked = false;
    _transitionStuck = false;
    _transitionStreak = 0;
    _awaitingTransition = false;
    _transitionDelayed = false;
    queueDrainLocked({});
}

void SubmitMailbox::modeTransitionApplied() {
    std::lock_guard lock(_submitMtx);
    if (_awaitingTransition) {
        _awaitingTransition = false;
        const bool delayed = std::exchange(_transitionDelayed, false);
        _submitRetryDelayed = delayed;
        queueDrainLocked(delayed ? _limits.retryDelay : std::chrono::microseconds{});
        return;
    }
    // A transition asked for by an inline draw: drain what waits, if idle.
    if (!_submitDrainScheduled && hasWorkLocked() && !_submitParked) queueDrainLocked({});
}

SubmitMailbox::State SubmitMailbox::state() const {
    std::lock_guard lock(_submitMtx);
    return {_submitPendingBuf != nullptr, _submitPendingClear, _submitDrainScheduled, _submitParked,
            _awaitingTransition,          _submitRetryCount,   _submitAcceptedInEpoch, _parkReports};
}

void SubmitMailbox::scheduleForNewWorkLocked() {
    if (!_submitDrainScheduled) {
        queueDrainLocked({});
        return;
    }
    // A queued delayed retry gives way to an immediate drain; a queued or
    // running drain takes the new work itself; a transition being awaited
    // queues the next drain when it is applied.
    if (_submitRetryDelayed) {
        _submitRetryDelayed = false;
        queueDrainLocked({});
    }
}

void SubmitMailbox::queueDrainLocked(std::chrono::microseconds delay) {
    _submitDrainScheduled = true;
    const std::uint64_t ticket = ++_drainTicket;
    std::weak_ptr<SubmitMailbox> weak = weak_from_this();
    auto work = [weak, ticket] {
        if (auto self = weak.lock()) self->drain(ticket);
    };
    if (delay.count() > 0) _submitQueue->asyncAfter(delay, std::move(work));
    else _submitQueue->async(std::move(work));
}

void SubmitMailbox::parkLocked(bool transitionStuck) {
    _submitParked = true;
    _submitDrainScheduled = false;
    _awaitingTransition = false;
    _transitionDelayed = false;
    if (transitionStuck) {
        _transitionStuck = true;
        if (_stuckReported) return;  // reported once per session
        _stuckReported = true;
        ++_parkReports;
        platform::log::printf(
            "[c%u][Renderer] the output mode cannot be made ready for the waiting frame after %d transitions; "
            "the frame stays parked until the window becomes visible or the session ends",
            _qxLogId, _transitionStreak);
        return;
    }
    ++_parkReports;
    platform::log::printf(
        "[c%u][Renderer] submit retries exhausted (%d); the frame stays parked until a new frame or the window "
        "becoming visible wakes it",
        _qxLogId, _submitRetryCount);
}

void SubmitMailbox::drain(std::uint64_t ticket) {
    for (;;) {
        MailboxFrame frame;
        bool clear = false;
        {
            std::lock_guard lock(_submitMtx);
            if (ticket != _drainTicket || !_submitDrainScheduled) return;  // superseded
            _submitRetryDelayed = false;
            if (_submitParked || (_submitsSuspended.load() && !_submitPendingClear) || !hasWorkLocked()) {
                _submitDrainScheduled = false;
                return;
            }
            frame.buffer = std::move(_submitPendingBuf);
            frame.subtitle = std::move(_submitPendingSub);
            _submitPendingSub = {};
            frame.epoch = _submitPendingEpoch;
            frame.speculative = _submitPendingSpeculative;
            clear = _submitPendingClear && !frame.buffer;
            _submitPendingClear = false;
        }

        const DrawOutcome outcome = clear ? _drawer.drawClear(frame.epoch) : _drawer.drawFrame(frame);
        if (outcome == DrawOutcome::presented || outcome == DrawOutcome::stale) {
            if (outcome == DrawOutcome::presented) {
                std::lock_guard lock(_submitMtx);
                _transitionStreak = 0;
                _stuckReported = false;
            }
            continue;  // the frame is released here
        }

        platform::PixelBufferRef dropped;
        std::lock_guard lock(_submitMtx);
        if (ticket != _drainTicket) return;
        const bool transition = outcome == DrawOutcome::transitionScheduled;
        if (transition) ++_transitionStreak;
        if (hasWorkLocked()) {
            // A newer frame or clear won: this one is dropped.
            dropped = std::move(frame.buffer);
            if (!transition) continue;
            if (_transitionStreak > _limits.maxRetries) {
                parkLocked(true);
            } else {
                _awaitingTransition = true;
                _transitionDelayed = _transitionStreak > 1;
            }
            return;
        }
        // Put the frame back with what was captured with it.
        _submitPendingBuf = std::move(frame.buffer);
        _submitPendingClear = clear;
        _submitPendingSub = std::move(frame.subtitle);
        _submitPendingEpoch = frame.epoch;
        _submitPendingSpeculative = frame.speculative;
        if (transition) {
            if (_transitionStreak > _limits.maxRetries) {
                parkLocked(true);
            } else {
                // Stays marked scheduled: the transition queues the next drain.
                _awaitingTransition = true;
                _transitionDelayed = _transitionStreak > 1;
            }
            return;
        }
        if (_submitRetryCount >= _limits.maxRetries) {
            parkLocked(false);
            return;
        }
        ++_submitRetryCount;
        if (outcome == DrawOutcome::configurationChanged) {
            queueDrainLocked({});
        } else {
            _submitRetryDelayed = true;
            queueDrainLocked(_limits.retryDelay);
        }
        return;
    }
}

}  // namespace qx
