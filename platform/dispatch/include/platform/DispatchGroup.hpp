// A dispatch group: a count of outstanding work. Work is entered and left
// explicitly or through async; notify work is queued once the count reaches
// zero; wait blocks until then, a timeout or a stop request.
//
// A copyable handle: copies share one group. Any thread.
#pragma once

#include "platform/DispatchQueue.hpp"

#include <chrono>
#include <memory>
#include <stop_token>

namespace platform {

class DispatchGroup {
public:
    DispatchGroup();

    void enter();
    // A leave without a matching enter is a caller bug: logged and ignored
    // rather than letting the count go negative.
    void leave();
    // enter, then queue work on queue; leave after it ran (or when the queue
    // dropped it unrun).
    void async(const QueuePtr& queue, Work work);
    // Queues work on queue when the count next reaches zero (at once when it is
    // zero now). Each notify runs once.
    void notify(const QueuePtr& queue, Work work);
    // True when the count reached zero; false on timeout or stop.
    bool wait(std::chrono::microseconds timeout = kWaitForever, std::stop_token stop = {}) const;

    int countForTesting() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace platform
