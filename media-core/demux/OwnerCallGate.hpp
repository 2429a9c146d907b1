// qx::OwnerCallGate: the demuxer's owner check. The format context, the read
// path and every recovery state of the demuxer belong to one thread at a time
// (the demux owner: the player core's open queue while it opens, then its
// demux thread); the owner changes between sessions, so the check is not a
// bound thread id but the rule itself: no two threads inside the owner's
// entries (open, analyzeStreams, readPacket, seekToUs, close and the other
// calls that drive the format context) at once. An entry nested in another
// on the same thread passes; the format context itself is handed out only
// through check.
//
// The check runs in every build, the shipped one included: a second thread
// entering is counted and logged through platform::reportOwnerViolation (and
// aborts debug and sanitizer builds); the call then goes on, as the core's
// own owner checks do.
//
// Threads: any; the thread inside is an atomic, the depth is that thread's.
#pragma once

#include "platform/OwnerCheck.hpp"

#include <atomic>
#include <thread>

namespace qx {

class OwnerCallGate {
public:
    // One owner entry, from construction to destruction (where: the entry).
    class Scope {
    public:
        Scope(OwnerCallGate& gate, const char* where) : gate_(gate), entered_(gate.enter(where)) {}
        ~Scope() {
            if (entered_) gate_.leave();
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        OwnerCallGate& gate_;
        const bool entered_;
    };

    // True while the calling thread is inside an owner entry.
    bool isCurrent() const { return inside_.load(std::memory_order_acquire) == std::this_thread::get_id(); }
    // A reach into the owner's state that is no entry of its own (the format
    // context handed out): passes on the thread inside an entry and while no
    // thread is inside one; another thread is reported as entering would be.
    // True when the caller may go on (a release build goes on either way).
    bool check(const char* where) const {
        const std::thread::id inside = inside_.load(std::memory_order_acquire);
        if (inside == std::thread::id{} || inside == std::this_thread::get_id()) return true;
        platform::reportOwnerViolation("the demux owner", where);
        return false;
    }

private:
    bool enter(const char* where) {
        const std::thread::id self = std::this_thread::get_id();
        std::thread::id expected{};
        if (inside_.compare_exchange_strong(expected, self, std::memory_order_acq_rel)) {
            depth_ = 1;
            return true;
        }
        if (expected == self) {
            ++depth_;
            return true;
        }
        platform::reportOwnerViolation("the demux owner", where);
        return false;
    }
    void leave() {
        if (--depth_ == 0) inside_.store(std::thread::id{}, std::memory_order_release);
    }

    std::atomic<std::thread::id> inside_{};
    int depth_ = 0;  // the thread inside's alone
};

}  // namespace qx
