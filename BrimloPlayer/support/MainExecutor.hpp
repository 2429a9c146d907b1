// The main queue as the application's code sees it: work posted to run later on
// the main thread, never inline. The program installs the event loop's executor;
// tests install a manual one and run what is due themselves.
#pragma once

#include <functional>

class MainExecutor {
public:
    virtual ~MainExecutor() = default;
    // Runs on a later turn of the main loop, in posting order.
    virtual void post(std::function<void()> work) = 0;
    // Runs on the main thread no earlier than `seconds` from now (<= 0: next turn).
    virtual void after(double seconds, std::function<void()> work) = 0;
};
