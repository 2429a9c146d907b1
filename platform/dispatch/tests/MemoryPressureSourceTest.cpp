/*
 * Exercises memory pressure reporting from two sides: levels injected through simulate() with the
 * kernel watcher off, and the static functions that turn kernel text into numbers and numbers into
 * levels. The two delivery tests pass the main queue, so the handler stays silent until the test's
 * RunLoop turns. The other tests that build a source leave the watcher at its default and deal
 * with starting, stopping and the backend that results.
 */
#include "platform/MemoryPressureSource.hpp"
#include "platform/RunLoop.hpp"

#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;
using platform::testing::kHangGuard;

TEST(MemoryPressureSource, SimulatedLevelsReachTheHandlerOnlyWhenTheyChange) {
    RunLoop loop;
    std::vector<MemoryPressure> heard;
    MemoryPressureSource::Options options;
    // With the kernel watcher off, simulate() is the sole input, so real pressure on the test
    // machine cannot add entries to heard.
    options.watchKernel = false;
    MemoryPressureSource source(mainQueue(), [&](MemoryPressure level) {
        EXPECT_TRUE(isMainThread());
        heard.push_back(level);
    }, options);
    EXPECT_EQ(source.backend(), MemoryPressureSource::Backend::none);
    source.simulate(MemoryPressure::warning);
    source.simulate(MemoryPressure::warning);
    source.simulate(MemoryPressure::critical);
    source.simulate(MemoryPressure::normal);
    // Four simulated levels give three deliveries: the second warning equals the level already in
    // force and is dropped.
    EXPECT_TRUE(loop.runUntil([&] { return heard.size() == 3; }, kHangGuard));
    EXPECT_EQ(heard, (std::vector<MemoryPressure>{MemoryPressure::warning, MemoryPressure::critical,
                                                  MemoryPressure::normal}));
    EXPECT_EQ(source.level(), MemoryPressure::normal);
}

TEST(MemoryPressureSource, NoHandlerRunsAfterCancel) {
    RunLoop loop;
    int heard = 0;
    MemoryPressureSource::Options options;
    options.watchKernel = false;
    MemoryPressureSource source(mainQueue(), [&](MemoryPressure) { ++heard; }, options);
    source.simulate(MemoryPressure::critical);  // queued on the main queue
    // Cancelling must also silence the critical level that is already queued, not just later ones.
    // The loop below is turned so that both would have a chance to show up.
    source.cancel();
    source.simulate(MemoryPressure::warning);
    loop.runFor(5ms);
    EXPECT_EQ(heard, 0);
}

TEST(MemoryPressureSource, KernelWatcherStartsAndStopsCleanlyWhateverIsAvailable) {
    // Depending on the machine this watches stall triggers, cgroup events or
    // nothing; in every case destruction must join promptly.
    auto queue = makeSerialQueue("dev.brimloplayer.test.memory");
    // All rounds share one queue, so each new watcher starts after the previous one has been torn
    // down on it.
    for (int i = 0; i < 3; ++i) {
        MemoryPressureSource source(queue, [](MemoryPressure) {});
        (void)source.backend();
    }
}

TEST(MemoryPressureSource, MissingKernelFilesLeaveItInactive) {
    MemoryPressureSource::Options options;
    options.pressurePath = "/nonexistent/pressure/memory";
    options.cgroupEventsPath = "/nonexistent/memory.events";
    MemoryPressureSource source(globalQueue(Qos::utility), [](MemoryPressure) {}, options);
    EXPECT_EQ(source.backend(), MemoryPressureSource::Backend::none);
}

TEST(MemoryPressureSource, ParsesStallAveragesIntoLevels) {
    const auto avg = MemoryPressureSource::parsePressure(
        "some avg10=12.50 avg60=3.00 avg300=1.00 total=123456\n"
        "full avg10=0.40 avg60=0.10 avg300=0.00 total=2345\n");
    EXPECT_DOUBLE_EQ(avg.some10, 12.5);
    EXPECT_DOUBLE_EQ(avg.full10, 0.4);
    struct Case {
        double some, full;
        MemoryPressure current, expected;
    };
    // The result depends on the current level as well as the averages: 5.0 and 0.0 leave warning
    // at warning but normal at normal, so a reading between the thresholds causes no flapping.
    const Case cases[] = {
        {0.0, 0.0, MemoryPressure::normal, MemoryPressure::normal},
        {12.0, 0.0, MemoryPressure::normal, MemoryPressure::warning},
        {50.0, 15.0, MemoryPressure::warning, MemoryPressure::critical},
        {5.0, 0.0, MemoryPressure::warning, MemoryPressure::warning},   // between calm and warning: holds
        {5.0, 0.0, MemoryPressure::normal, MemoryPressure::normal},
        {5.0, 1.0, MemoryPressure::critical, MemoryPressure::warning},  // steps down
        {1.0, 0.0, MemoryPressure::critical, MemoryPressure::normal},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MemoryPressureSource::levelFromAverages({c.some, c.full}, c.current), c.expected)
            << c.some << " " << c.full;
    // Text without a recognisable line gives zero averages rather than an error.
    const auto empty = MemoryPressureSource::parsePressure("garbage\n");
    EXPECT_EQ(empty.some10, 0.0);
}

TEST(MemoryPressureSource, ParsesCgroupMemoryEvents) {
    const auto counts = MemoryPressureSource::parseMemoryEvents("low 0\nhigh 17\nmax 3\noom 1\noom_kill 1\n");
    EXPECT_EQ(counts.high, 17);
    // The critical count is a sum: max 3 + oom 1 + oom_kill 1 = 5. The high count stays separate.
    EXPECT_EQ(counts.critical, 5);
    // A negative count is not taken over; high keeps its zero.
    const auto bad = MemoryPressureSource::parseMemoryEvents("high -4\nnonsense\n");
    EXPECT_EQ(bad.high, 0);
}

}  // namespace
}  // namespace platform
