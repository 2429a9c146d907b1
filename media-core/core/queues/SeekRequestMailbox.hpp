// QXSeekRequestMailbox: the one-slot mailbox through which the main thread
// hands a seek to the demux thread. A later request overwrites one that was
// not taken yet (only the newest position matters), so a burst of seeks costs
// the demux thread one reposition, not one per request.
//
// Threads: post on the main thread, take on the demux thread, both under the
// mailbox's mutex; valid() may be read anywhere without the lock (it is the
// "a newer request is waiting" test of the demux thread's waits and of the
// demuxer's abort test).
#pragma once

#include "platform/ThreadSafety.hpp"

#include <atomic>
#include <cstdint>
#include <optional>

namespace qx {

class QXSeekRequestMailbox {
public:
    struct Request {
        std::int64_t targetUs = 0;          // timeline target
        std::int64_t gen = 0;               // seek generation of the request
        bool forward = false;               // land at or after the target
        std::int64_t originUs = -1;         // forward floor; -1 none
        std::int64_t requestWallUs = 0;     // uptime of the request
        std::int64_t alignToleranceUs = 0;  // the demuxer's alignment nudge
    };

    void post(const Request& request) {
        platform::MutexLock lock(mtx_);
        request_ = request;
        valid_.store(true, std::memory_order_release);
    }
    // The waiting request, taken out of the slot; none when the slot is empty.
    std::optional<Request> take() {
        platform::MutexLock lock(mtx_);
        if (!valid_.load(std::memory_order_relaxed)) return std::nullopt;
        valid_.store(false, std::memory_order_release);
        return request_;
    }
    // Drops a waiting request (a new session starts with an empty slot).
    void clear() {
        platform::MutexLock lock(mtx_);
        valid_.store(false, std::memory_order_release);
    }
    bool valid() const { return valid_.load(std::memory_order_acquire); }

private:
    platform::Mutex mtx_;
    Request request_ GUARDED_BY(mtx_);
    std::atomic<bool> valid_{false};
};

}  // namespace qx
