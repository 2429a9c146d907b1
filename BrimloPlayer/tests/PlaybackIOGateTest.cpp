#include "support/PlaybackIOGate.hpp"

#include "platform/VirtualClock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

// The uptime clock on virtual time, set in seconds as the gate counts them.
class VirtualUptime {
public:
    explicit VirtualUptime(double startSeconds) : clock_(micros(startSeconds)) { clock_.installAsUptimeClock(); }
    void set(double seconds) { clock_.set(micros(seconds)); }

private:
    static std::int64_t micros(double seconds) { return std::llround(seconds * 1e6); }
    platform::VirtualClock clock_;
};

constexpr int kOpening = 1, kPlaying = 3, kPaused = 4, kEnded = 5, kFailed = 6, kIdle = 0;

}  // namespace

TEST(PlaybackIOGate, FreshGateIsIdle) {
    VirtualUptime clock(5);
    PlaybackIOGate gate;
    EXPECT_FALSE(gate.isBusy());
    EXPECT_FALSE(gate.isQuiet());
    EXPECT_TRUE(gate.isIdle());
    EXPECT_TRUE(PlaybackIOGate::shared().isIdle());
}

TEST(PlaybackIOGate, BusySlotsOfTwoWindows) {
    VirtualUptime clock(100);
    PlaybackIOGate gate;
    PlaybackBusySlot first(gate), second(gate);
    struct Step {
        PlaybackBusySlot* window;
        int state;
        std::int64_t count;
    };
    const Step steps[] = {
        {&first, kOpening, 1}, {&first, kPlaying, 1},  // one slot per window
        {&second, kOpening, 2}, {&second, kPlaying, 2},
        {&first, kPaused, 1},                          // one window still plays
        {&second, kEnded, 0},  {&second, kEnded, 0},   // repeated reports change nothing
        {&first, kPlaying, 1}, {&first, kFailed, 0},
        {&second, 2, 0},                               // a value the engine never reports is not busy
        {&second, kPlaying, 1}, {&second, kIdle, 0},
    };
    for (const auto& s : steps) {
        s.window->noteEngineState(s.state);
        SCOPED_TRACE(testing::Message() << "state " << s.state);
        EXPECT_EQ(gate.busyCount(), s.count);
        EXPECT_EQ(gate.isBusy(), s.count > 0);
    }
    EXPECT_TRUE(gate.isIdle());
}

TEST(PlaybackIOGate, ReleasesNeverGoBelowZero) {
    PlaybackIOGate gate;
    gate.adjustBusyCount(-1);
    EXPECT_EQ(gate.busyCount(), 0);
    gate.adjustBusyCount(+1);
    EXPECT_TRUE(gate.isBusy());  // a stray release earlier does not hide it
}

TEST(PlaybackIOGate, WindowGoingAwayGivesItsSlotBack) {
    PlaybackIOGate gate;
    {
        PlaybackBusySlot window(gate);
        window.noteEngineState(kPlaying);
        EXPECT_EQ(gate.busyCount(), 1);
    }
    EXPECT_EQ(gate.busyCount(), 0);
}

TEST(PlaybackIOGate, QuietDeadlineOnlyGrows) {
    VirtualUptime clock(100.0);
    PlaybackIOGate gate;
    gate.extendQuiet(PlaybackIOGate::kInteractionQuietSeconds);
    clock.set(100.5);
    gate.extendQuiet(PlaybackIOGate::kInteractionQuietSeconds);
    EXPECT_DOUBLE_EQ(gate.quietUntil(), 101.3);
    gate.extendQuiet(0.1);  // ends before the current deadline
    EXPECT_DOUBLE_EQ(gate.quietUntil(), 101.3);
    gate.extendQuiet(std::numeric_limits<double>::quiet_NaN());
    EXPECT_DOUBLE_EQ(gate.quietUntil(), 101.3);

    clock.set(101.2);
    EXPECT_TRUE(gate.isQuiet());
    EXPECT_FALSE(gate.isIdle());
    clock.set(101.4);
    EXPECT_FALSE(gate.isQuiet());
    EXPECT_TRUE(gate.isIdle());
}

TEST(PlaybackIOGate, QuietEndsAtTheDeadlineItself) {
    VirtualUptime clock(200.0);
    PlaybackIOGate gate;
    gate.extendQuiet(0.5);  // exact in binary: the deadline is 200.5 to the last bit
    clock.set(200.499999);
    EXPECT_TRUE(gate.isQuiet());
    clock.set(200.5);
    EXPECT_FALSE(gate.isQuiet());
}

TEST(PlaybackIOGate, BusyGateIsNotIdleWhateverTheDeadline) {
    VirtualUptime clock(10);
    PlaybackIOGate gate;
    gate.adjustBusyCount(+1);
    EXPECT_FALSE(gate.isQuiet());
    EXPECT_FALSE(gate.isIdle());
}

TEST(PlaybackIOGate, WaitReturnsAtOnceWhenNotQuiet) {
    VirtualUptime clock(10);
    PlaybackIOGate gate;
    int asked = 0;
    EXPECT_TRUE(gate.waitWhileQuiet([&] {
        ++asked;
        return false;
    }));
    EXPECT_EQ(asked, 0);
}

// The waiter asks its cancellation test after every sleep; the test uses those
// calls to move the clock, so each run takes the same steps whatever the timing.
TEST(PlaybackIOGate, WaitSeesAMovedDeadlineAtItsNextWakeUp) {
    VirtualUptime clock(50.0);
    PlaybackIOGate gate;
    gate.extendQuiet(0.8);  // open request at 50.0: quiet until 50.8
    clock.set(50.3);        // the folder listing starts 0.3 s later
    int wakeUps = 0;
    const bool over = gate.waitWhileQuiet([&] {
        ++wakeUps;
        if (wakeUps == 1) {
            clock.set(50.7);
            gate.extendQuiet(0.8);  // a seek: quiet until 51.5
            clock.set(51.0);        // past the first deadline, not the second
        } else if (wakeUps == 2) {
            EXPECT_TRUE(gate.isQuiet());
            clock.set(51.5);
        }
        return false;
    });
    EXPECT_TRUE(over);
    EXPECT_EQ(wakeUps, 2);
}

TEST(PlaybackIOGate, WaitStopsWhenCancelled) {
    VirtualUptime clock(50.0);
    PlaybackIOGate gate;
    gate.extendQuiet(1e6);  // the virtual clock never gets there
    int wakeUps = 0;
    EXPECT_FALSE(gate.waitWhileQuiet([&] { return ++wakeUps == 3; }));
    EXPECT_EQ(wakeUps, 3);
}

TEST(PlaybackIOGate, WaitOnTheRealClock) {
    PlaybackIOGate gate;
    gate.extendQuiet(0.08);
    EXPECT_TRUE(gate.isQuiet());
    EXPECT_TRUE(gate.waitWhileQuiet([] { return false; }));
    EXPECT_FALSE(gate.isQuiet());
}

// Writers on several threads, readers and a waiter at the same time: the count
// ends where it began and the waiter is released once the clock passes the
// last push.
TEST(PlaybackIOGate, ConcurrentWritersReadersAndWaiter) {
    VirtualUptime clock(1000.0);
    PlaybackIOGate gate;
    gate.extendQuiet(0.8);

    std::atomic<bool> waiterDone{false};
    std::atomic<bool> stop{false};
    bool waitResult = false;
    std::thread waiter([&] {
        waitResult = gate.waitWhileQuiet([&] { return stop.load(); });
        waiterDone = true;
    });

    constexpr int kWriters = 4;
    constexpr int kRounds = 2000;
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                gate.adjustBusyCount(+1);
                EXPECT_TRUE(gate.isBusy());  // this thread's own slot is held
                gate.extendQuiet(0.8);
                gate.adjustBusyCount(-1);
            }
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            EXPECT_GE(gate.busyCount(), 0);
            (void)gate.isIdle();
        }
    });
    for (auto& t : threads) t.join();

    EXPECT_EQ(gate.busyCount(), 0);
    EXPECT_DOUBLE_EQ(gate.quietUntil(), 1000.8);  // the clock stood still
    EXPECT_FALSE(waiterDone.load());
    clock.set(1000.8);
    waiter.join();
    EXPECT_TRUE(waitResult);
    EXPECT_TRUE(gate.isIdle());
}
