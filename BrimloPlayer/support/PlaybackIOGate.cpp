/*
 * Keeps the busy count and the quiet deadline that background readers test before disk work.
 * PlaybackBusySlot turns a window's engine states into single steps of the count, while
 * waitWhileQuiet follows the deadline alone and ignores the count.
 */
#include "support/PlaybackIOGate.hpp"

#include "platform/Clock.hpp"

#include <algorithm>
#include <chrono>

PlaybackIOGate& PlaybackIOGate::shared() {
    // Never destroyed: background readers may still test it while the process exits.
    static PlaybackIOGate* gate = new PlaybackIOGate();
    return *gate;
}

void PlaybackIOGate::adjustBusyCount(int delta) {
    std::lock_guard lock(busyMutex_);
    // A release at 0 stays at 0, so the next +1 gives 1.
    busyCount_ = std::max<std::int64_t>(0, busyCount_ + delta);
}

bool PlaybackIOGate::isBusy() const {
    std::lock_guard lock(busyMutex_);
    return busyCount_ >= 1;
}

std::int64_t PlaybackIOGate::busyCount() const {
    std::lock_guard lock(busyMutex_);
    return busyCount_;
}

void PlaybackIOGate::extendQuiet(double seconds) {
    std::lock_guard lock(quietMutex_);
    // With the deadline at 100.8, a push of 0.8 at 99.5 yields 100.3 and changes nothing.
    const double until = platform::clock::uptimeSeconds() + seconds;
    // A not-a-number push must not poison the deadline: max keeps the old value.
    if (until > quietUntil_) quietUntil_ = until;
}

bool PlaybackIOGate::isQuiet() const {
    std::lock_guard lock(quietMutex_);
    return platform::clock::uptimeSeconds() < quietUntil_;
}

double PlaybackIOGate::quietUntil() const {
    std::lock_guard lock(quietMutex_);
    return quietUntil_;
}

bool PlaybackIOGate::isIdle() const {
    if (isBusy()) return false;
    return !isQuiet();
}

bool PlaybackIOGate::waitWhileQuiet(const std::function<bool()>& isCancelled) {
    for (;;) {
        {
            std::unique_lock lock(quietMutex_);
            const double remaining = quietUntil_ - platform::clock::uptimeSeconds();
            // Tested before isCancelled, so a period already over returns true even for cancelled
            // work.
            if (remaining <= 0) return true;
            // Sleeps with the lock released, so pushes from the main thread never wait on us.
            const auto step = std::chrono::duration<double>(std::min(remaining, kQuietPollSeconds));
            quietCondition_.wait_for(lock, step);
        }
        // Called with the mutex released, so the callback may use the gate itself.
        if (isCancelled && isCancelled()) return false;
    }
}

PlaybackBusySlot::~PlaybackBusySlot() {
    if (warmerStreamingEngaged_) gate_.adjustBusyCount(-1);
}

void PlaybackBusySlot::noteEngineState(int engineState) {
    const bool engaged = engineState == 1 || engineState == 3;
    // Reports 1, 3, 2 add one, change nothing, then subtract one.
    if (engaged == warmerStreamingEngaged_) return;
    warmerStreamingEngaged_ = engaged;
    gate_.adjustBusyCount(engaged ? +1 : -1);
}
