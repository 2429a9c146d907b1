// An owner check for state that is handed from thread to thread: the
// preparation's state belongs to the open queue until the session start
// hands it over, the demuxer and the decoders then to one pipeline thread
// each. The owner binds itself when it takes the state over, and every
// component method that has an owner thread checks it at its entry.
//
// The check is a thread-id compare and runs in every build, the shipped one
// included: a violation is counted and logged, and aborts debug and
// sanitizer builds (platform/OwnerCheck.hpp).
//
// Threads: any; the owner is an atomic thread id.
#pragma once

#include "platform/OwnerCheck.hpp"

#include <atomic>
#include <thread>

namespace qx {

class ThreadOwner {
public:
    // name: the owning thread or queue, for the violation's log line.
    explicit ThreadOwner(const char* name) : name_(name) {}

    // The calling thread takes the state over.
    void bindToCurrentThread() { owner_.store(std::this_thread::get_id(), std::memory_order_release); }
    // Nobody owns it (the owner ended, or handed it back).
    void unbind() { owner_.store(std::thread::id{}, std::memory_order_release); }
    bool isBound() const { return owner_.load(std::memory_order_acquire) != std::thread::id{}; }
    bool isCurrent() const { return owner_.load(std::memory_order_acquire) == std::this_thread::get_id(); }
    const char* name() const { return name_; }

    // At the entry of a method only the owner may call (where: the method).
    // While the state is between owners (unbound: before the owner's thread
    // starts, after it was joined) the thread that hands it over under the
    // core's lifecycle lock is the one touching it, and the check passes.
    // True when the caller may go on; a release build goes on either way.
    bool check(const char* where) const {
        const std::thread::id owner = owner_.load(std::memory_order_acquire);
        if (owner == std::thread::id{} || owner == std::this_thread::get_id()) return true;
        platform::reportOwnerViolation(name_, where);
        return false;
    }
    // Same, but the state must be bound to the caller: it has one owner from
    // its first use on (the open queue's preparation).
    bool checkBound(const char* where) const {
        if (isCurrent()) return true;
        platform::reportOwnerViolation(name_, where);
        return false;
    }

private:
    const char* const name_;
    std::atomic<std::thread::id> owner_{};
};

}  // namespace qx
