// The main executor of the programs: Qt's event loop. post() may be called from
// any thread; after() from the main thread. Work never runs inline.
#pragma once

#include "support/MainExecutor.hpp"

class QtMainExecutor : public MainExecutor {
public:
    static QtMainExecutor& shared();
    void post(std::function<void()> work) override;
    void after(double seconds, std::function<void()> work) override;
};
