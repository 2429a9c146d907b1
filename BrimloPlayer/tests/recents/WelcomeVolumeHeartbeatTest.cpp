// The recent-volume heartbeat on a run loop of its own: which recent files it
// beats, how its listeners come and go, and its pause while the screens sleep
// or are locked. The engine's heartbeat read is scripted.
#include "recents/RecentPlays.hpp"
#include "recents/RecentPlaysWarmer.hpp"
#include "support/AppNotificationNames.hpp"
#include "support/PlaybackIOGate.hpp"

#include "brimlo/testing/Fixtures.hpp"
#include "platform/NotificationCenter.hpp"
#include "platform/RunLoop.hpp"
#include "platform/UserDefaults.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

class WelcomeVolumeHeartbeatTest : public ::testing::Test {
protected:
    WelcomeVolumeHeartbeatTest() {
        RecentPlaysWarmer::Dependencies deps;
        deps.defaults = &defaults;
        deps.gate = &gate;
        deps.queue = platform::globalQueue(platform::Qos::utility);
        deps.notifications = &center;
        deps.mayTouch = [](const std::string& path) { return path.find("/denied/") == std::string::npos; };
        deps.heartbeatBeat = [this](const char* path, std::int32_t interval, std::int32_t* device) -> std::int32_t {
            std::lock_guard guard(mutex);
            beats.push_back(path);
            intervals.push_back(interval);
            const auto it = script.find(path);
            if (it == script.end()) return -2;
            if (device) *device = it->second.second;
            return it->second.first;
        };
        warmer = std::make_shared<RecentPlaysWarmer>(std::move(deps));
    }

    void recent(const std::vector<std::string>& paths) {
        std::vector<RecentPlay> plays;
        double at = 1000;
        for (const auto& p : paths) plays.push_back({p, p, 10, 100, at--});
        RecentPlays::saveEntries(plays, defaults);
    }

    // Lets queued beats finish and main-queue deliveries run; the beats run
    // side by side, so they come sorted.
    std::vector<std::string> takeBeats() {
        loop.runUntil([&] { return !warmer->busyForTesting(); }, 5s);
        loop.runFor(5ms);
        std::lock_guard guard(mutex);
        std::sort(beats.begin(), beats.end());
        return std::exchange(beats, {});
    }

    void post(const char* name) {
        center.post(name);
        loop.runFor(5ms);
    }

    platform::RunLoop loop;
    brimlo::testing::ScratchDir scratch;
    platform::UserDefaults defaults{scratch.path() / "defaults.json"};
    PlaybackIOGate gate;
    platform::NotificationCenter center;
    std::shared_ptr<RecentPlaysWarmer> warmer;
    std::mutex mutex;
    std::vector<std::string> beats;
    std::vector<std::int32_t> intervals;
    std::map<std::string, std::pair<std::int32_t, std::int32_t>> script;  // result, device
};

TEST_F(WelcomeVolumeHeartbeatTest, BeatsTheSixNewestGrantedRecentFilesEveryTick) {
    recent({"/n/1.mkv", "/n/2.mkv", "/n/denied/3.mkv", "/n/4.mkv", "/n/5.mkv", "/n/6.mkv", "/n/7.mkv", "/n/8.mkv"});
    auto owner = std::make_shared<int>(0);
    warmer->addHeartbeatListener(owner, [] { return WelcomeHeartbeatState::active; });
    EXPECT_EQ(takeBeats(), (std::vector<std::string>{"/n/1.mkv", "/n/2.mkv", "/n/4.mkv", "/n/5.mkv", "/n/6.mkv"}));
    EXPECT_EQ(intervals.front(), 2500);
    EXPECT_TRUE(warmer->heartbeatTimerRunning());
    // The timer's next tick beats again (errors leave nothing behind).
    loop.runFor(2700ms);
    EXPECT_EQ(takeBeats().size(), 5u);

    // Fewer plays: only those; none: nothing.
    recent({"/n/only.mkv"});
    warmer->heartbeatTick();
    EXPECT_EQ(takeBeats(), (std::vector<std::string>{"/n/only.mkv"}));
    recent({});
    warmer->heartbeatTick();
    EXPECT_TRUE(takeBeats().empty());
}

TEST_F(WelcomeVolumeHeartbeatTest, ListenersComeAndGoAndTheTimerStopsWithTheLast) {
    recent({"/n/a.mkv"});
    auto owner = std::make_shared<int>(0);
    WelcomeHeartbeatState state = WelcomeHeartbeatState::active;
    int asked = 0, askedOld = 0;
    warmer->addHeartbeatListener(owner, [&] {
        ++askedOld;
        return state;
    });
    // The same owner again replaces its listener; still one timer.
    warmer->addHeartbeatListener(owner, [&] {
        ++asked;
        return state;
    });
    EXPECT_EQ(warmer->heartbeatListenerCount(), 1u);
    EXPECT_TRUE(warmer->heartbeatTimerRunning());
    askedOld = 0;
    warmer->heartbeatTick();
    EXPECT_EQ(askedOld, 0);
    EXPECT_GE(asked, 2);
    takeBeats();

    // A minimised window keeps its listener but beats nothing.
    state = WelcomeHeartbeatState::paused;
    warmer->heartbeatTick();
    EXPECT_TRUE(takeBeats().empty());
    EXPECT_EQ(warmer->heartbeatListenerCount(), 1u);

    // Playback busy: nothing.
    state = WelcomeHeartbeatState::active;
    gate.adjustBusyCount(1);
    warmer->heartbeatTick();
    EXPECT_TRUE(takeBeats().empty());
    gate.adjustBusyCount(-1);

    // A window that starts playing answers gone: removed, and the timer stops.
    state = WelcomeHeartbeatState::gone;
    warmer->heartbeatTick();
    EXPECT_EQ(warmer->heartbeatListenerCount(), 0u);
    EXPECT_FALSE(warmer->heartbeatTimerRunning());

    // An owner that went away is dropped at the next tick.
    auto other = std::make_shared<int>(1);
    warmer->addHeartbeatListener(other, [] { return WelcomeHeartbeatState::active; });
    takeBeats();
    other.reset();
    warmer->heartbeatTick();
    EXPECT_FALSE(warmer->heartbeatTimerRunning());
    EXPECT_TRUE(takeBeats().empty());

    // A listener that goes between two ticks: the timer's own tick stops it.
    WelcomeHeartbeatState later = WelcomeHeartbeatState::active;
    auto third = std::make_shared<int>(2);
    warmer->addHeartbeatListener(third, [&] { return later; });
    takeBeats();
    later = WelcomeHeartbeatState::gone;
    EXPECT_TRUE(loop.runUntil([&] { return !warmer->heartbeatTimerRunning(); }, 5s));
    loop.runFor(20ms);
    EXPECT_TRUE(takeBeats().empty());
}

TEST_F(WelcomeVolumeHeartbeatTest, ALockedOrSleepingScreenPausesAndUnlockingBeatsAtOnce) {
    recent({"/n/a.mkv"});
    auto owner = std::make_shared<int>(0);
    warmer->addHeartbeatListener(owner, [] { return WelcomeHeartbeatState::active; });
    takeBeats();
    for (auto [pause, resume] : {std::pair{kScreenIsLockedNotification, kScreenIsUnlockedNotification},
                                 std::pair{kScreensDidSleepNotification, kScreensDidWakeNotification}}) {
        post(pause);
        EXPECT_TRUE(warmer->heartbeatPaused());
        warmer->heartbeatTick();
        EXPECT_TRUE(takeBeats().empty());
        post(resume);
        EXPECT_FALSE(warmer->heartbeatPaused());
        EXPECT_EQ(takeBeats(), (std::vector<std::string>{"/n/a.mkv"}));
    }
    // Unlocking without listeners beats nothing.
    owner.reset();
    warmer->heartbeatTick();
    post(kScreenIsLockedNotification);
    post(kScreenIsUnlockedNotification);
    EXPECT_TRUE(takeBeats().empty());
}

TEST_F(WelcomeVolumeHeartbeatTest, OneBeatPerShareAndLocalFilesOnlyOnce) {
    script["/share/a.mkv"] = {1, 77};
    script["/share/b.mkv"] = {1, 77};
    script["/other/c.mkv"] = {1, 78};
    script["/local/d.mkv"] = {-1, 0};
    const std::vector<std::string> paths{"/share/a.mkv", "/share/b.mkv", "/other/c.mkv", "/local/d.mkv"};
    warmer->beatVolumes(paths);
    EXPECT_EQ(takeBeats().size(), 4u) << "devices not known yet";
    // Devices known: the second file of the share waits; the local file is never beaten again.
    warmer->beatVolumes(paths);
    EXPECT_EQ(takeBeats(), (std::vector<std::string>{"/other/c.mkv", "/share/a.mkv"}));
    // A launch without a file beats the newest recent files once.
    recent(paths);
    warmer->warmAtLaunch();
    EXPECT_EQ(takeBeats(), (std::vector<std::string>{"/other/c.mkv", "/share/a.mkv"}));
}

}  // namespace
