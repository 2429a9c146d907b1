/*
 * Checks how a thread's name and scheduling class reach the kernel, and how the owning handle ends
 * the thread. Started threads live in an inner block: leaving it destroys the handle, and the
 * tests rely on that having waited for the thread before they read what it wrote.
 */
#include "platform/NamedThread.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>

namespace platform {
namespace {

TEST(NamedThread, NamesAreCutToTheKernelLimitAtACharacterBoundary) {
    struct Case {
        const char* name;
        const char* kept;
    };
    // Linux keeps 15 bytes of a name plus a terminating null. In the accented case 3 + 6 * 2 bytes
    // fill the limit exactly and the x is lost; in the next one 14 + 2 would make 16, so the whole
    // character goes instead of half of it.
    const Case cases[] = {
        {"qx.demux", "qx.demux"},
        {"qx.demux.io.abc", "qx.demux.io.abc"},                    // exactly 15 bytes
        {"qx.demux.index-prefetch", "qx.demux.index-"},            // cut at 15
        {"dev.brimloplayer.open", "dev.brimloplaye"},
        {"qx.\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9x", "qx.\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
        {"qx.abcdefghijk\xc3\xa9", "qx.abcdefghijk"},                // a 2-byte character across the limit
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(thread::truncatedName(c.name), c.kept) << c.name;
}

TEST(NamedThread, StartNamesTheThreadAndAppliesItsClass) {
    std::string seen;
    int nice = 0;
    // Linux keeps nice values per thread and a new thread inherits its creator's, so the caller's
    // value is the one to compare with.
    int baseline = getpriority(PRIO_PROCESS, static_cast<id_t>(thread::currentTid()));
    {
        auto t = thread::start("qx.thumbs.worker.long", Qos::background, [&](std::stop_token) {
            seen = thread::currentName();
            nice = getpriority(PRIO_PROCESS, static_cast<id_t>(thread::currentTid()));
        });
    }
    EXPECT_EQ(seen, "qx.thumbs.worke");
    // Lowering priority is always allowed; a test already run at the lowest
    // priority (nice 19) cannot go lower.
    if (baseline < 19) {
        EXPECT_GT(nice, baseline);
    } else {
        EXPECT_EQ(nice, 19);
    }
}

TEST(NamedThread, AStartedThreadStopsWhenItsOwnerGoes) {
    std::atomic<bool> sawStop{false};
    {
        auto t = thread::start("qx.test.stop", Qos::standard, [&](std::stop_token stop) {
            while (!stop.stop_requested()) std::this_thread::yield();
            // Reached only after a stop request was seen. Finding it set after the block shows
            // that destruction both asked for the stop and waited for the thread.
            sawStop = true;
        });
    }
    EXPECT_TRUE(sawStop.load());
}

}  // namespace
}  // namespace platform
