// Dispatch queues: serial queues with labels, the global queues of each
// quality-of-service class (all served by the one elastic WorkerPool) and the
// main queue (work posted to the main executor).
//
// Queues are shared objects: queued work keeps its queue alive. Every member
// may be called from any thread.
#pragma once

#include "platform/Qos.hpp"
#include "platform/WorkerPool.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace platform {

inline constexpr std::chrono::microseconds kWaitForever = std::chrono::microseconds::max();

class DispatchQueue : public std::enable_shared_from_this<DispatchQueue> {
public:
    enum class Kind { serial, global, main };

    virtual ~DispatchQueue() = default;
    DispatchQueue(const DispatchQueue&) = delete;
    DispatchQueue& operator=(const DispatchQueue&) = delete;

    const std::string& label() const { return label_; }
    Qos qos() const { return qos_; }
    Kind kind() const { return kind_; }

    // Queues work; never runs it inline.
    virtual void async(Work work) = 0;
    // Runs work on the queue and returns when it has run (or was dropped
    // because the queue's executor went away). On a global queue it runs on
    // the calling thread. Calling it on a serial queue from that queue, or on
    // the main queue from the main thread, would deadlock: it aborts instead.
    virtual void sync(const Work& work) = 0;
    // Queues work no sooner than delay from now.
    virtual void asyncAfter(std::chrono::microseconds delay, Work work);

    // True while the calling thread runs work of this queue (for the main queue:
    // while on the main thread).
    virtual bool isCurrent() const;
    // The queue whose work the calling thread is running, or null.
    static DispatchQueue* current();

protected:
    DispatchQueue(Kind kind, std::string label, Qos qos);

private:
    const Kind kind_;
    const std::string label_;
    const Qos qos_;
};

using QueuePtr = std::shared_ptr<DispatchQueue>;

// A serial queue: work runs one at a time in queued order, on pool threads.
QueuePtr makeSerialQueue(std::string label, Qos qos = Qos::standard);
// The concurrent queue of a class (one instance per class).
QueuePtr globalQueue(Qos qos);
// The main thread's queue, over the installed main executor.
QueuePtr mainQueue();

// dispatch_after: work on queue no sooner than delay from now.
void dispatchAfter(std::chrono::microseconds delay, const QueuePtr& queue, Work work);

}  // namespace platform
