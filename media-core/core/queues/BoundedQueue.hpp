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
// the mutex.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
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
    bool push(T& item) {
        {
            std::unique_lock lock(mutex_);
            notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
            if (closed_) return false;
            items_.push_back(std::move(item));
        }
        notEmpty_.notify_one();
        return true;
    }
    bool push(T&& item) { return push(item); }

    // Appends only while the queue's generation still equals expected; blocks
    // while full. stale or closed leave the element with the caller.
    PushResult pushIfGeneration(T& item, std::int64_t expected) {
        {
            std::unique_lock lock(mutex_);
            notFull_.wait(lock, [&] {
                return closed_ || generation_.load(std::memory_order_acquire) != expected ||
                       items_.size() < capacity_;
            });
            if (closed_) return PushResult::closed;
            if (generation_.load(std::memory_order_acquire) != expected) return PushResult::stale;
            items_.push_back(std::move(item));
        }
        notEmpty_.notify_one();
        return PushResult::pushed;
    }

    // Appends a control record past the capacity (it must reach the consumer
    // even when the queue is full); false when closed.
    bool pushControl(T item) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            items_.push_back(std::move(item));
        }
        notEmpty_.notify_one();
        return true;
    }

    // Blocks while empty and open; after close it still hands out what is left
    // and answers false once empty.
    bool pop(T& out) {
        {
            std::unique_lock lock(mutex_);
            notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
            if (items_.empty()) return false;
            out = std::move(items_.front());
            items_.pop_front();
        }
        notFull_.notify_one();
        return true;
    }

    // pop waiting at most timeoutMs on the steady clock.
    bool popFor(T& out, std::int64_t timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<std::int64_t>(timeoutMs, 0));
        {
            std::unique_lock lock(mutex_);
            notEmpty_.wait_until(lock, deadline, [&] { return closed_ || !items_.empty(); });
            if (items_.empty()) return false;
            out = std::move(items_.front());
            items_.pop_front();
        }
        notFull_.notify_one();
        return true;
    }

    // A copy of the head element (T must be copyable); false when empty.
    bool peekFront(T& out) const {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return false;
        out = items_.front();
        return true;
    }

    // Pops the head only while same(head) still holds: the caller peeked it
    // and judged it without the lock, and the producer or a drain may have
    // changed the queue since. same must be a plain comparison that calls
    // nothing out (it runs under the mutex).
    template <class Same>
    bool popFrontIf(T& out, Same same) {
        {
            std::lock_guard lock(mutex_);
            if (items_.empty() || !same(static_cast<const T&>(items_.front()))) return false;
            out = std::move(items_.front());
            items_.pop_front();
        }
        notFull_.notify_one();
        return true;
    }

    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        notEmpty_.notify_all();
        notFull_.notify_all();
    }
    void reopen() {
        std::lock_guard lock(mutex_);
        closed_ = false;
    }
    bool isClosed() const {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    void bumpGeneration() {
        std::lock_guard lock(mutex_);
        generation_.fetch_add(1, std::memory_order_acq_rel);
        notFull_.notify_all();
    }
    std::int64_t generation() const { return generation_.load(std::memory_order_acquire); }

    void setCapacity(std::size_t capacity) {
        std::lock_guard lock(mutex_);
        capacity_ = std::max<std::size_t>(capacity, 1);
        notFull_.notify_all();
    }
    std::size_t capacity() const {
        std::lock_guard lock(mutex_);
        return capacity_;
    }

    // Moves every element out; the caller's vector releases what they own
    // outside the lock.
    std::vector<T> takeAll() {
        std::vector<T> out;
        std::lock_guard lock(mutex_);
        out.reserve(items_.size());
        for (auto& item : items_) out.push_back(std::move(item));
        items_.clear();
        notFull_.notify_all();
        return out;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return items_.size();
    }
    // Reads a value out of each of the first n elements under the mutex (a
    // consumer's look-ahead). read must only copy from the element: it runs
    // under the lock and must not call back into anything.
    template <class R, class Read>
    std::vector<R> peekFirst(std::size_t n, Read read) const {
        std::vector<R> out;
        std::lock_guard lock(mutex_);
        const std::size_t count = std::min(n, items_.size());
        out.reserve(count);
        for (std::size_t i = 0; i < count; ++i) out.push_back(read(items_[i]));
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable notEmpty_;
    std::condition_variable notFull_;
    std::size_t capacity_;              // guarded by mutex_; never 0
    std::deque<T> items_;               // guarded by mutex_
    bool closed_ = false;               // guarded by mutex_
    std::atomic<std::int64_t> generation_{0};  // raised under mutex_, read anywhere
};

}  // namespace qx
