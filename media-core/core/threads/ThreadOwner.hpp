// An owner check for state that is handed from thread to thread: the
// preparation's state belongs to the open queue until the session start
// hands it over, the demuxer and the decoders then to one pipeline thread
// each. The owner binds itself when it takes the state over; the code that
// touches the state asserts it runs there (debug builds; release builds
// keep the binding, which tests read, and drop the asserts).
//
// Threads: any; the owner is an atomic thread id.
#pragma once

#include <atomic>
#include <cassert>
#include <thread>

namespace qx {

class ThreadOwner {
public:
    // The calling thread takes the state over.
    void bindToCurrentThread() { owner_.store(std::this_thread::get_id(), std::memory_order_release); }
    // Nobody owns it (the owner ended, or handed it back).
    void unbind() { owner_.store(std::thread::id{}, std::memory_order_release); }
    bool isBound() const { return owner_.load(std::memory_order_acquire) != std::thread::id{}; }
    bool isCurrent() const { return owner_.load(std::memory_order_acquire) == std::this_thread::get_id(); }
    void assertCurrent() const { assert(isCurrent() && "state touched off the thread that owns it"); }

private:
    std::atomic<std::thread::id> owner_{};
};

}  // namespace qx
