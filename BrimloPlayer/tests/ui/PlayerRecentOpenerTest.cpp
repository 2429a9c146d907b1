// The recent opener with the window as callbacks, on virtual time and with
// existence checks the test runs itself: exactly one of the check and the
// quarter-second fallback acts, a later open supersedes a waiting request,
// and a missing volume is named instead of opened.
#include "doubles/FakeWelcomeScreen.hpp"
#include "ui/PlayerRecentOpener.hpp"

#include "platform/VirtualClock.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono_literals;

// Existence checks held until the test runs them on its own thread.
class HeldQueue final : public platform::DispatchQueue {
public:
    HeldQueue() : DispatchQueue(Kind::serial, "test.heldProbes", platform::Qos::userInitiated) {}
    void async(platform::Work work) override { held.push_back(std::move(work)); }
    void sync(const platform::Work& work) override { work(); }
    void runHeld() {
        std::vector<platform::Work> work;
        work.swap(held);
        for (auto& w : work) w();
    }
    std::vector<platform::Work> held;
};

class PlayerRecentOpenerTest : public ::testing::Test {
protected:
    PlayerRecentOpenerTest() : scheduler(1'000'000'000) {
        scheduler.installAsMainExecutor();
        scheduler.installAsUptimeClock();
        PlayerRecentOpener::Environment environment;
        environment.executor = platform::mainExecutor();
        environment.probeQueue = probes;
        environment.open = [this](const platform::Url& url) { opened.push_back(url.path()); };
        environment.welcome = [this]() -> WelcomeScreen* { return &welcome; };
        opener = PlayerRecentOpener::create(std::move(environment));
    }

    platform::ManualScheduler scheduler;
    std::shared_ptr<HeldQueue> probes = std::make_shared<HeldQueue>();
    FakeWelcomeScreen welcome;
    std::vector<std::string> opened;
    std::shared_ptr<PlayerRecentOpener> opener;
};

TEST_F(PlayerRecentOpenerTest, ASlowCheckLosesToTheFallbackAndALaterOpenSupersedesBoth) {
    const std::string path = "/nonexistent-volume/films/a.mkv";
    opener->openRecent(path);
    scheduler.advance(249ms);
    EXPECT_TRUE(opened.empty());
    scheduler.advance(1ms);
    EXPECT_EQ(opened, std::vector<std::string>{path}) << "a check slower than a quarter second: the file opens anyway";
    probes->runHeld();
    scheduler.runDue();
    EXPECT_EQ(opened.size(), 1u) << "the late check acts no more";
    EXPECT_TRUE(welcome.notices.empty());

    opener->openRecent(path);
    opener->supersede();  // another open came first
    probes->runHeld();
    scheduler.advance(1s);
    EXPECT_EQ(opened.size(), 1u);
}

TEST_F(PlayerRecentOpenerTest, AMissingVolumeIsNamedAndNothingOpens) {
    opener->openRecent("/nonexistent-volume/films/b.mkv");
    probes->runHeld();
    scheduler.runDue();
    EXPECT_EQ(welcome.notices, std::vector<std::string>{"welcome.volumeUnavailable"});
    scheduler.advance(1s);
    EXPECT_TRUE(opened.empty()) << "the check settled the request: the fallback does nothing";
}

}  // namespace
