// A counting semaphore with waits that end on timeout or stop.
// A copyable handle: copies share one semaphore. Any thread.
#pragma once

#include "platform/DispatchQueue.hpp"

#include <chrono>
#include <memory>
#include <stop_token>

namespace platform {

class DispatchSemaphore {
public:
    explicit DispatchSemaphore(long initial = 0);

    void signal() const;
    // Takes one unit; false on timeout or stop (nothing taken).
    bool wait(std::chrono::microseconds timeout = kWaitForever, std::stop_token stop = {}) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace platform
