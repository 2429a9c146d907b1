// qx::BoundedQueue: the blocking first-in-first-out queue of fixed capacity
// that carries packets and frames between the player core's threads.
//
// It has a closed flag (a closed queue refuses pushes, still hands out what it
// holds, and wakes every waiter) and its own push generation: a producer reads
// the generation before computing an element and pushes with
// pushIfGeneration, so bumpGeneration interrupts a producer blocked on a full
// queue (its element is refused as stale and stays with it).
//
// Ownership: a pushed element belongs to the queue until popped or taken; a
// refused push leaves it with the caller. Elements are moved, never copied, so
// records that own packets or pixel buffers release them in their destructors.
// Threads: every member may be called from any thread; no callback runs under
// the mutex. The state under the mutex is annotated for Clang's thread-safety
// analysis (platform/ThreadSafety.hpp); the waits loop in the members' own
// bodies so the analysis sees each condition read under the lock. Only
// peekFirst and popFrontIf call the caller's function under the lock, which
// the analysis cannot follow; their contract says it must only read the
// element.
#pragma once

#include "platform/ThreadSafety.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace qx {

enum class PushResult : int { pushed = 0, stale = 1, closed = 2 };

template <class T>
class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    // Blocks while full and open. False when closed (the element stays with the caller).
    bool push(T& item) EXCLUDES(mutex_) {
        {
            platform::UniqueMutexLock lock(mutex_);
            while (!closed_ && items_.size() >= capacity_) notFull_.wait(lock);
            if (closed_) return false;
            items_.push_back(std::move(item));
        }
        notEmpty_.notifyOne();
        return true;
    }
    bool push(T&& item) EXCLUDES(mutex_) { return push(item); }

    // Appends only while the queue's generation still equals expected; blocks
    // while full. stale or closed leave the element with the caller.
    PushResult pushIfGeneration(T& item, std::int64_t expected) EXCLUDES(mutex_) {
        {
            platform::UniqueMutexLock lock(mutex_);
            while (!closed_ && generation_.load(std::memory_order_acquire) == expected && items_.size() >= capacity_)
                notFull_.wait(lock);
            if (closed_) return PushResult::closed;
            if (generation_.load(std::memory_order_acquire) != expected) return PushResult::stale;
            items_.push_back(std::move(item));
        }
        notEmpty_.notifyOne();
        return PushResult::pushed;
    }

    // Appends a control record past the capacity (it must reach the consumer
    // even when the queue is full); false when closed.
    bool pushControl(T item) EXCLUDES(mutex_) {
        {
            platform::MutexLock lock(mutex_);
            if (closed_) return false;
            items_.push_back(std::move(item));
        }
        notEmpty_.notifyOne();
        return true;
    }

    // Blocks while empty and open; after close it still hands out what is left
    // and answers false once empty.
    bool pop(T& out) EXCLUDES(mutex_) {
        {
            platform::UniqueMutexLock lock(mutex_);
            while (!closed_ && items_.empty()) notEmpty_.wait(lock);
            if (items_.empty()) return false;
            out = std::move(items_.front());
            items_.pop_front();
        }
        notFull_.notifyOne();
        return true;
    }

    // pop waiting at most timeoutMs on the steady clock.
    bool popFor(T& out, std::int64_t timeoutMs) EXCLUDES(mutex_) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<std::int64_t>(timeoutMs, 0));
        {
            platform::UniqueMutexLock lock(mutex_);
            while (!closed_ && items_.empty())
                if (notEmpty_.waitUntil(lock, deadline) == std::cv_status::timeout) break;
            if (items_.empty()) return false;
            out = std::move(items_.front());
            items_.pop_front();
        }
        notFull_.notifyOne();
        return true;
    }

    // A copy of the head element (T must be copyable); false when empty.
    bool peekFront(T& out) const EXCLUDES(mutex_) {
        platform::MutexLock lock(mutex_);
        if (items_.empty()) return false;
        out = items_.front();
        return true;
    }

    // Pops the head only while same(head) still holds: the caller peeked it
    // and judged it without the lock, and the producer or a drain may have
    // changed the queue since. same must be a plain comparison that calls
    // nothing out (it runs under the mutex).
    template <class Same>
    bool popFrontIf(T& out, Same same) EXCLUDES(mutex_) {
        {
            platform::MutexLock lock(mutex_);
            if (items_.empty() || !same(static_cast<const T&>(items_.front()))) return false;
            out = std::move(items_.front());
            items_.pop_front();
        }
        notFull_.notifyOne();
        return true;
    }

    void close() EXCLUDES(mutex_) {
        platform::MutexLock lock(mutex_);
        closed_ = true;
        notEmpty_.notifyAll();
        notFull_.notifyAll();
    }
    void reopen() EXCLUDES(mutex_) {
        platform::MutexLock lock(mutex_);
        closed_ = false;
    }
    bool isClosed() const EXCLUDES(mutex_) {
        platform::MutexLock lock(mutex_);
        return closed_;
    }
    void bumpGeneration() EXCLUDES(mutex_) {
        platform::MutexLock lock(mutex_);
        generation_.fetch_add(1, std::memory_order_acq_rel);
        notFull_.notifyAll();
    }
    std::int64_t generation() const { return generation_.load(std::memory_order_acquire); }

    void setCapacity(std::size_t capacity) EXCLUDES(mutex_) {
        platform::MutexLock lock(mutex_);
        capacity_ = std::max<std::size_t>(capacity, 1);
        notFull_.notifyAll();
    }
    std::size_t capacity() const EXCLUDES(mutex_) {
        platform::MutexLock lock(mutex_);
        return capacity_;
    }

    // Moves every element out; the caller's vector releases what they own
    // outside the lock.
    std::vector<T> takeAll() EXCLUDES(mutex_) {
        std::vector<T> out;
        platform::MutexLock lock(mutex_);
        out.reserve(items_.size());
        for (auto& item : items_) out.push_back(std::move(item));
        items_.clear();
        notFull_.notifyAll();
        return out;
    }
    std::size_t size() const EXCLUDES(mutex_) {
        platform::MutexLock lock(mutex_);
        return items_.size();
    }
    // Reads a value out of each of the first n elements under the mutex (a
    // consumer's look-ahead). read must only copy from the element: it runs
    // under the lock and must not call back into anything.
    template <class R, class Read>
    std::vector<R> peekFirst(std::size_t n, Read read) const EXCLUDES(mutex_) {
        std::vector<R> out;
        platform::MutexLock lock(mutex_);
        const std::size_t count = std::min(n, items_.size());
        out.reserve(count);
        for (std::size_t i = 0; i < count; ++i) out.push_back(read(items_[i]));
        return out;
    }

private:
    mutable platform::Mutex mutex_;  // a leaf: nothing else is locked under it
    platform::ConditionVariable notEmpty_;
    platform::ConditionVariable notFull_;
    std::size_t capacity_ GUARDED_BY(mutex_);  // never 0
    std::deque<T> items_ GUARDED_BY(mutex_);
    bool closed_ GUARDED_BY(mutex_) = false;
    std::atomic<std::int64_t> generation_{0};  // raised under mutex_ (the pushes wait on it), read anywhere
};

}  // namespace qx
