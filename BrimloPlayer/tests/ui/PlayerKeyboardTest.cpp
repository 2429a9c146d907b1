// The keyboard with the transport role alone and the window as callbacks, on
// virtual time: a held arrow's paused seek burst and what it hands back, a
// volume repeat the window ends, and the hold-Space speed-up (and a tap whose
// release comes in only after the hold's threshold was due).
#include "doubles/FakeTransport.hpp"
#include "ui/PlayerKeyboard.hpp"

#include "brimlo/testing/Fixtures.hpp"
#include "platform/UserDefaults.hpp"
#include "platform/VirtualClock.hpp"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
namespace k = player_key_code;

// isARepeat is left alone, so the event counts as a fresh press unless a test sets the flag.
PlayerKeyEvent key(std::uint16_t code, std::string characters = {}) {
    PlayerKeyEvent e;
    e.keyCode = code;
    e.charactersIgnoringModifiers = std::move(characters);
    return e;
}

class PlayerKeyboardTest : public ::testing::Test {
protected:
    PlayerKeyboardTest() : scheduler(1'000'000'000) {
        // Both installs come before the keyboard is made, because its environment takes
        // platform::mainExecutor() further down and must get this scheduler for time to be
        // virtual.
        scheduler.installAsMainExecutor();
        scheduler.installAsUptimeClock();
        session.filePath = "/m/film.mkv";
        session.durationValue = 100;
        session.positionValue = 10;
        session.stateValue = PlayerEngineState::playing;
        // Lets a seek move positionValue, which the burst test reads to follow the steps.
        session.seeksLand = true;
        PlayerKeyboard::Environment environment;
        environment.executor = platform::mainExecutor();
        environment.transport = [this] { return &session; };
        environment.defaults = &defaults;
        // Commands are recorded and not carried out, so the single seek of an arrow press leaves
        // the session's position at 10.
        environment.perform = [this](const PlayerCommand& command) { commands.push_back(command); };
        environment.volumeStep = [this](double delta, bool first) {
            volumeSteps.push_back({delta, first});
            // Counts after the push: the first two steps return true, the third returns false,
            // which is how the window ends a volume repeat.
            return volumeSteps.size() < 3;
        };
        environment.rateChanged = [this](double rate) { rates.push_back(rate); };
        environment.releasedAhead = [this](std::uint16_t code) { return code == releasedAheadKey; };
        // A negative target means that no earlier relative seek is remembered, so a press counts
        // from the position.
        environment.relativeSeekTarget = [] { return -1.0; };
        environment.burstEnded = [this](double target) { burstTargets.push_back(target); };
        keyboard = PlayerKeyboard::create(std::move(environment));
    }

    // Declared before the keyboard and so destroyed after it, as the keyboard's executor is this
    // scheduler.
    platform::ManualScheduler scheduler;
    brimlo::testing::ScratchDir scratch;
    platform::UserDefaults defaults{scratch.path() / "defaults.json"};
    FakeTransport session;
    std::vector<PlayerCommand> commands;
    std::vector<std::pair<double, bool>> volumeSteps;
    std::vector<double> rates;
    std::vector<double> burstTargets;
    std::uint16_t releasedAheadKey = k::unknown;  // the key the platform already holds up
    std::shared_ptr<PlayerKeyboard> keyboard;
};

TEST_F(PlayerKeyboardTest, AHeldArrowScrubsPausedAndTheReleaseResumesAndHandsBackItsTarget) {
    keyboard->keyDown(key(k::right));
    ASSERT_EQ(commands.size(), 1u) << "the press is one relative seek command";
    EXPECT_EQ(std::get<player_command::SeekBy>(commands[0]).seconds, 5.0);

    // The press aimed at 15 though its recorded command moved nothing. The first repeat builds on
    // that target and not on the position: 15 + 5 = 20.
    scheduler.advance(300ms);  // the first repeat
    EXPECT_FALSE(session.isPlaying()) << "the burst scrubs paused";
    EXPECT_DOUBLE_EQ(session.positionValue, 20.0) << "each step goes past the last target";
    // Once the burst runs, steps follow 40 ms apart: 20 + 5 = 25.
    scheduler.advance(40ms);
    EXPECT_DOUBLE_EQ(session.positionValue, 25.0);

    PlayerKeyEvent systemRepeat = key(k::right);
    systemRepeat.isARepeat = true;
    keyboard->keyDown(systemRepeat);  // the system's repeat of a held key counts for nothing
    EXPECT_EQ(commands.size(), 1u);
    keyboard->keyUp(systemRepeat);
    EXPECT_EQ(keyboard->repeatOwnerKeyCode(), k::right) << "X11's paired release of a repeat ends nothing";

    // This release has no repeat flag, so it is the real one. It resumes what the burst paused and
    // reports 25, the last target, so that the window can build its next relative seek on it.
    keyboard->keyUp(key(k::right));
    EXPECT_TRUE(session.isPlaying());
    EXPECT_EQ(burstTargets, std::vector<double>{25.0});
    EXPECT_EQ(keyboard->repeatOwnerKeyCode(), std::nullopt);
}

TEST_F(PlayerKeyboardTest, AVolumeRepeatEndsWhenTheWindowSaysSo) {
    keyboard->keyDown(key(k::up));
    scheduler.advance(250ms);  // the steady phase starts
    // At 450 ms in all, two steps have followed the press, due at 350 ms and 450 ms. The second of
    // them is the third call to volumeStep and gets false.
    scheduler.advance(200ms);
    EXPECT_EQ(volumeSteps, (std::vector<std::pair<double, bool>>{{5.0, true}, {5.0, false}, {5.0, false}}));
    // The repeat has no owner although Up was never released; the callback's false ended it.
    EXPECT_EQ(keyboard->repeatOwnerKeyCode(), std::nullopt);
    // Long enough for ten more steps at 0.1 s each, had the timer gone on.
    scheduler.advance(1s);
    EXPECT_EQ(volumeSteps.size(), 3u) << "nothing after the repeat ended";
}

TEST_F(PlayerKeyboardTest, HoldingSpaceSpeedsUpAndTheReleaseRestoresTheRate) {
    keyboard->keyDown(key(k::space, " "));
    EXPECT_FALSE(session.isPlaying()) << "the press itself toggles playback";
    EXPECT_EQ(keyboard->turbo().phase, QXTurboGesture::Phase::charging);
    // While Space is charging the arrow is dropped before it becomes a command.
    keyboard->keyDown(key(k::left));
    EXPECT_TRUE(commands.empty()) << "a seek would fight the gesture";

    // At the 0.25 s threshold the speed-up starts, and it also has to resume the playback which
    // the press paused.
    scheduler.advance(250ms);
    EXPECT_EQ(keyboard->turbo().phase, QXTurboGesture::Phase::active);
    EXPECT_TRUE(session.isPlaying());
    keyboard->keyUp(key(k::space, " "));
    // 2.0 comes from the threshold and 1.0 from the release, which puts back the rate from before
    // the hold.
    EXPECT_EQ(rates, (std::vector<double>{2.0, 1.0}));
    EXPECT_TRUE(keyboard->turboIdle());
}

TEST_F(PlayerKeyboardTest, ATapWhoseReleaseIsStillQueuedAtTheThresholdOnlyPauses) {
    keyboard->keyDown(key(k::space, " "));
    // From here releasedAhead answers true for Space, so the threshold sees a key that is already
    // up although its release event has not been delivered.
    releasedAheadKey = k::space;  // the main thread stalled; the key went up meanwhile
    scheduler.advance(250ms);
    EXPECT_EQ(keyboard->turbo().phase, QXTurboGesture::Phase::charging) << "no speed-up for a tap";
    EXPECT_FALSE(session.isPlaying());
    // The late release still has to arrive to end the charging phase. No rate was changed, so none
    // is restored.
    keyboard->keyUp(key(k::space, " "));
    EXPECT_TRUE(keyboard->turboIdle());
    EXPECT_TRUE(rates.empty());
    EXPECT_FALSE(session.isPlaying()) << "the tap paused and nothing played";
}

}  // namespace
