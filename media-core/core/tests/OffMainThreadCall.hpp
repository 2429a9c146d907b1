// The owner check of one main-thread entry: called once on the main thread
// (no violation), then from a worker, where it aborts debug and sanitizer
// builds and is counted in the shipped build.
#pragma once

#include "BrimloPlayerZovudArod/QXPlayerCore.hpp"
#include "platform/OwnerCheck.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace coretest {

// Returns the owner checks the worker's call tripped (0 where they abort),
// which the caller hands to the fixture's expectViolations; expected is how
// many it must trip.
inline std::uint64_t callOnMainThenOffIt(QXPlayerCore& core, const std::string& name,
                                         const std::function<void(QXPlayerCore&)>& call, std::uint64_t expected) {
    call(core);
    if (platform::ownerViolationsAbort()) {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_DEATH(std::thread([&] { call(core); }).join(), name + " called off");
        return 0;
    }
    const std::uint64_t before = platform::ownerViolationCount();
    std::thread([&] { call(core); }).join();
    const std::uint64_t tripped = platform::ownerViolationCount() - before;
    EXPECT_EQ(tripped, expected);
    return tripped;
}

}  // namespace coretest
