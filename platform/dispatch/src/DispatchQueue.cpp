/*
 * Implements three kinds of queue behind one interface. A serial queue keeps items in its own
 * deque and has one pool worker at a time drain them; a global queue hands each item straight to
 * the worker pool; the main queue forwards to the main executor. Blocking calls go through
 * detail::runAndWait, except on a global queue, which runs the work on the calling thread. A
 * thread-local pointer records the queue a thread is working for, and the serial self-sync check
 * relies on it, while the main queue asks the main executor instead.
 */
#include "platform/DispatchQueue.hpp"

#include "SyncWait.hpp"
#include "TimerService.hpp"
#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/ThreadSafety.hpp"

#include <cstdlib>
#include <deque>

namespace platform {

namespace {
thread_local DispatchQueue* tlsCurrentQueue = nullptr;

// Restores the previous pointer instead of clearing it because scopes nest: when a serial item
// calls sync on a global queue, the global queue is current for that call and the serial queue is
// current again afterwards.
class CurrentQueueScope {
public:
    explicit CurrentQueueScope(DispatchQueue* q) : previous_(tlsCurrentQueue) { tlsCurrentQueue = q; }
    ~CurrentQueueScope() { tlsCurrentQueue = previous_; }

private:
    DispatchQueue* previous_;
};

[[noreturn]] void deadlockAbort(const std::string& label) {
    log::printf("[Dispatch] sync on queue \"%s\" from that same queue would deadlock; aborting", label.c_str());
    std::abort();
}

// How many queued items one turn of a serial queue runs before giving its
// worker back to the pool, so a busy queue cannot monopolise a thread.
constexpr int kSerialBatch = 64;

class SerialQueue final : public DispatchQueue {
public:
    SerialQueue(std::string label, Qos qos) : DispatchQueue(Kind::serial, std::move(label), qos) {}

    void async(Work work) override {
        if (!work) return;
        bool schedule = false;
        {
            platform::MutexLock lk(mu_);
            items_.push_back(std::move(work));
            // draining_ stays true until a drain finds the deque empty, so three async calls on an
            // idle queue submit one drain, not three. This keeps two workers from running items of
            // one queue at once.
            if (!draining_) {
                draining_ = true;
                schedule = true;
            }
        }
        // Submitted after the lock is released, so mu_ is not held while calling into the pool.
        if (schedule) scheduleDrain();
    }

    void sync(const Work& work) override {
        // The new item could start only after the current one returns, and the current one would
        // be waiting for it.
        if (isCurrent()) deadlockAbort(label());
        detail::runAndWait([this](Work w) { async(std::move(w)); }, work);
    }

private:
    void scheduleDrain() {
        // The strong reference in the lambda keeps the queue alive until its drain has run, even
        // if callers have dropped theirs.
        auto self = std::static_pointer_cast<SerialQueue>(shared_from_this());
        WorkerPool::shared().submit(qos(), [self] { self->drain(); });
    }

    void drain() {
        CurrentQueueScope scope(this);
        for (int n = 0; n < kSerialBatch; ++n) {
            Work work;
            {
                platform::MutexLock lk(mu_);
                if (items_.empty()) {
                    // Cleared in the same lock hold as the emptiness test. Otherwise an async in
                    // between would see a drain in progress, schedule nothing, and leave its item
                    // stranded.
                    draining_ = false;
                    return;
                }
                work = std::move(items_.front());
                items_.pop_front();
            }
            // Runs without mu_, so an item may call async on its own queue.
            work();
        }
        // draining_ is still true here, so no async schedules a second drain. With 100 items
        // waiting, this turn runs 64 and the next one 36.
        scheduleDrain();
    }

    platform::Mutex mu_;
    std::deque<Work> items_ GUARDED_BY(mu_);
    bool draining_ GUARDED_BY(mu_) = false;  // a drain is queued or running
};

class GlobalQueue final : public DispatchQueue {
public:
    GlobalQueue(std::string label, Qos qos) : DispatchQueue(Kind::global, std::move(label), qos) {}

    void async(Work work) override {
        if (!work) return;
        // Each item is a separate pool submission, so items of a global queue may overlap.
        WorkerPool::shared().submit(qos(), [this, work = std::move(work)] {
            // Global queues are never destroyed, so this stays valid.
            CurrentQueueScope scope(this);
            work();
        });
    }

    void sync(const Work& work) override {
        CurrentQueueScope scope(this);
        work();
    }
};

class MainQueue final : public DispatchQueue {
public:
    MainQueue() : DispatchQueue(Kind::main, "dev.brimloplayer.main-thread", Qos::userInteractive) {}

    void async(Work work) override {
        if (!work) return;
        postToMain(std::move(work));
    }

    void sync(const Work& work) override {
        // Blocking the main thread would stop the very thread that has to run the posted work.
        if (isMainThread()) deadlockAbort(label());
        detail::runAndWait([](Work w) { postToMain(std::move(w)); }, work);
    }

    void asyncAfter(std::chrono::microseconds delay, Work work) override {
        if (!work) return;
        postToMainAfter(delay, std::move(work));
    }

    bool isCurrent() const override { return isMainThread(); }
};
}  // namespace

DispatchQueue::DispatchQueue(Kind kind, std::string label, Qos qos)
    : kind_(kind), label_(std::move(label)), qos_(qos) {}

void DispatchQueue::asyncAfter(std::chrono::microseconds delay, Work work) {
    if (!work) return;
    // Keeps the queue alive through the delay. At the deadline the timer callback only enqueues,
    // so the work still waits its turn behind earlier items.
    auto self = shared_from_this();
    detail::TimerService::shared().schedule(detail::TimerService::deadlineAfter(delay),
                                            [self, work = std::move(work)]() mutable { self->async(std::move(work)); });
}

bool DispatchQueue::isCurrent() const { return tlsCurrentQueue == this; }

DispatchQueue* DispatchQueue::current() { return tlsCurrentQueue; }

QueuePtr makeSerialQueue(std::string label, Qos qos) { return std::make_shared<SerialQueue>(std::move(label), qos); }

QueuePtr globalQueue(Qos qos) {
    // Never destroyed: work queued at exit may still refer to them.
    static QueuePtr* queues = [] {
        auto* q = new QueuePtr[kQosCount];
        const char* labels[kQosCount] = {
            "dev.brimloplayer.global.user-interactive", "dev.brimloplayer.global.user-initiated",
            "dev.brimloplayer.global.default", "dev.brimloplayer.global.utility",
            "dev.brimloplayer.global.background"};
        // The index doubles as the Qos value, so the labels must stay in the numeric order of that
        // enum.
        for (int i = 0; i < kQosCount; ++i) q[i] = std::make_shared<GlobalQueue>(labels[i], static_cast<Qos>(i));
        return q;
    }();
    return queues[static_cast<int>(qos)];
}

QueuePtr mainQueue() {
    static QueuePtr* queue = new QueuePtr(std::make_shared<MainQueue>());
    return *queue;
}

void dispatchAfter(std::chrono::microseconds delay, const QueuePtr& queue, Work work) {
    if (queue) queue->asyncAfter(delay, std::move(work));
}

}  // namespace platform
