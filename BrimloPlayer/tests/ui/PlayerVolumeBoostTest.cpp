// The volume range with the transport role and the window as callbacks, on
// virtual time: the boost range opens only with a second push while the
// prompt stands, never by holding Up, the prompt lapses after 4 s, and a lock
// brings a boosted volume back to 100 %.
#include "doubles/FakeTransport.hpp"
#include "ui/PlayerVolumeBoost.hpp"

#include "platform/VirtualClock.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono_literals;
namespace pc = player_command;

// Closes the loop the window normally closes: a SetVolume command sent by the boost is recorded
// and handed straight back to setVolume(), so its effect can be read from the fake transport.
class PlayerVolumeBoostTest : public ::testing::Test {
protected:
    PlayerVolumeBoostTest() {
        // Must come before mainExecutor() is asked for below, so that the prompt's timeout runs on
        // the scheduler's virtual time.
        scheduler.installAsMainExecutor();
        PlayerVolumeBoost::Environment environment;
        environment.executor = platform::mainExecutor();
        environment.transport = [this]() -> PlayerTransport* { return &transport; };
        // The window resolves the command and hands the percent back.
        environment.perform = [this](const PlayerCommand& command) {
            commands.push_back(command);
            // Only SetVolume is carried out. A ChangeVolume is just recorded and leaves the
            // transport's volume alone. `boost` is read when the command arrives, so it may be
            // assigned after this closure is made.
            if (const auto* set = std::get_if<pc::SetVolume>(&command)) boost->setVolume(set->percent);
        };
        environment.changed = [this] { changes += 1; };
        environment.prompted = [this] { prompts += 1; };
        boost = PlayerVolumeBoost::create(std::move(environment));
    }

    // The scheduler and transport are declared before the boost that uses them, so they are
    // destroyed after it.
    platform::ManualScheduler scheduler;
    FakeTransport transport;
    std::vector<PlayerCommand> commands;
    int changes = 0;
    int prompts = 0;
    std::shared_ptr<PlayerVolumeBoost> boost;
};

TEST_F(PlayerVolumeBoostTest, UpAtFullVolumeAsksFirstAndOnlyASecondPressOpensTheBoostRange) {
    transport.volumeValue = 1.0f;
    // The second argument tells a fresh press (true) from a held key's repeat (false). The result
    // is false when the volume was not stepped, even though the prompt opened.
    EXPECT_FALSE(boost->step(5, true)) << "the first press at 100 % ends with the prompt";
    EXPECT_TRUE(boost->prompted());
    EXPECT_EQ(prompts, 1);
    EXPECT_TRUE(commands.empty());

    EXPECT_FALSE(boost->step(5, false)) << "a held key's repeat never unlocks";
    EXPECT_FALSE(boost->unlocked());

    EXPECT_TRUE(boost->step(5, true)) << "a second press while the prompt stands";
    EXPECT_TRUE(boost->unlocked());
    EXPECT_FALSE(boost->prompted());
    // Unlocking also takes the first step: 100 + 5 percent is a volume of 1.05.
    EXPECT_FLOAT_EQ(transport.volumeValue, 1.05f);

    boost->lock();
    EXPECT_FALSE(boost->unlocked());
    EXPECT_FLOAT_EQ(transport.volumeValue, 1.0f) << "a lock brings the volume back to 100 %";
}

TEST_F(PlayerVolumeBoostTest, ThePromptLapsesAfterFourSecondsAndTheVolumeControlUnlocksAt105) {
    transport.volumeValue = 1.0f;
    boost->pushedPastFull();
    ASSERT_TRUE(boost->prompted());
    // Counted after the push, so that only changes reported from here on, the lapse among them,
    // can satisfy the check below.
    const int before = changes;
    scheduler.advance(3999ms);
    EXPECT_TRUE(boost->prompted());
    scheduler.advance(1ms);
    EXPECT_FALSE(boost->prompted()) << "the prompt lapses";
    EXPECT_GT(changes, before) << "and the presentation hears it";

    // The earlier prompt has lapsed, so this push only asks again; the next one unlocks and sends
    // the single command counted at the end.
    boost->pushedPastFull();
    boost->pushedPastFull();
    EXPECT_TRUE(boost->unlocked());
    EXPECT_FLOAT_EQ(transport.volumeValue, 1.05f);
    boost->pushedPastFull();
    EXPECT_EQ(commands.size(), 1u) << "unlocked: the control's push asks nothing more";
}

TEST_F(PlayerVolumeBoostTest, SettingAVolumeLocksOrUnlocksByItsValueAndUnmutes) {
    struct Case {
        double percent;
        bool unlocked;
        float volume;
        bool muted;
    };
    // The order matters: 150 opens the range first, so the next row shows a locking rather than a
    // range that was never open.
    const Case cases[] = {
        {150, true, 1.5f, false},
        {100.004, false, 1.0f, false},  // 100 % within rounding locks the range again
        {40, false, 0.4f, false},
        {0, false, 0.0f, true},  // silence keeps the mute as it was
    };
    for (const Case& c : cases) {
        // Muted again before every case, so that each row shows whether setting the volume lifted
        // it.
        transport.mutedValue = true;
        boost->setVolume(c.percent);
        EXPECT_EQ(boost->unlocked(), c.unlocked) << c.percent;
        EXPECT_FLOAT_EQ(transport.volumeValue, c.volume) << c.percent;
        EXPECT_EQ(transport.mutedValue, c.muted) << c.percent;
    }
}

TEST_F(PlayerVolumeBoostTest, StepsStopAtTheLimitsAndWithoutAnEngine) {
    transport.volumeValue = 0.0f;
    EXPECT_FALSE(boost->step(-5, true)) << "nothing left to lower";
    transport.volumeValue = 0.5f;
    EXPECT_TRUE(boost->step(-5, true));
    // Just one command: the refused step at zero sent none.
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0], PlayerCommand{pc::ChangeVolume{-5}});

    // An environment with nothing filled in: every call must cope with having no executor,
    // transport or callbacks.
    PlayerVolumeBoost::Environment none;
    auto detached = PlayerVolumeBoost::create(std::move(none));
    EXPECT_FALSE(detached->step(5, true));
    detached->pushedPastFull();
    detached->lock();
    EXPECT_FALSE(detached->prompted());
}

}  // namespace
