// Pause and abort of one caption reader. The captions engine holds a reading
// thread by answering true from its pause test (while a player is busy); abort
// ends every wait at once and for good.
//
// Threads: install/remove and interrupted() run on the reading thread (under
// the reader's call mutex); abort() and aborted() are safe from any thread.
#pragma once

#include "platform/ThreadSafety.hpp"

#include <atomic>
#include <functional>

namespace qx {

class QXCaptionPauseGate {
public:
    using ShouldPause = std::function<bool()>;

    // How long one pause step waits before asking the caller again. An abort
    // cuts the step short.
    static constexpr int kPauseStepMillis = 100;

    // While the caller's pause test answers true, waits in steps; then returns
    // whether the reader was aborted. The I/O callbacks, libavformat's
    // interrupt callback and every step of a read ask this.
    bool interrupted() EXCLUDES(wakeMutex_);

    void abort() EXCLUDES(wakeMutex_);
    bool aborted() const { return abort_.load(std::memory_order_acquire); }

    // Keeps the caller's pause test installed for the duration of one call.
    class Scope {
    public:
        Scope(QXCaptionPauseGate& gate, ShouldPause test) : gate_(gate) { gate_.pause_ = std::move(test); }
        ~Scope() { gate_.pause_ = nullptr; }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        QXCaptionPauseGate& gate_;
    };

private:
    std::atomic<bool> abort_{false};
    ShouldPause pause_;  // reading thread only
    // Guards no data (abort_ is atomic): it only orders abort()'s wake-up
    // against a waiter going to sleep.
    platform::Mutex wakeMutex_;
    platform::ConditionVariable wake_;
};

}  // namespace qx
