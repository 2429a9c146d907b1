// The window's keyboard and command executor against a scripted engine, on
// virtual time: the arrow keys' own repeat and seek bursts, the volume boost's
// two-press unlock, the hold-Space speed-up, the relative-seek memory and the
// clamps of the executor.
#include "ScriptedWindowTest.hpp"

#include "doubles/FakePlayerEngine.hpp"
#include "doubles/FakeWelcomeScreen.hpp"
#include "recents/ResumeSaveQueue.hpp"
#include "ui/PlayerView.hpp"
#include "ui/PlayerWindowController.hpp"
#include "ui/QtTestSupport.hpp"

#include "brimlo/testing/Fixtures.hpp"
#include "platform/UserDefaults.hpp"
#include "platform/VirtualClock.hpp"

#include <QKeyEvent>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
namespace k = player_key_code;
using Seek = FakePlayerEngine::Seek;

// With no characters given, the key code alone decides what the event does.
PlayerKeyEvent key(std::uint16_t code, std::string characters = {}) {
    PlayerKeyEvent e;
    e.keyCode = code;
    e.charactersIgnoringModifiers = std::move(characters);
    return e;
}

// The unknown key code leaves the characters as the one thing that can pick a command.
PlayerKeyEvent character(std::string characters) { return key(k::unknown, std::move(characters)); }

class PlayerKeysTest : public ScriptedWindowTest {
protected:
    // Uptime far from 0, as on a running machine.
    PlayerKeysTest() : scheduler(1'000'000'000) {
        // The scheduler takes over the main executor and the uptime clock before openWindow, so
        // the window under test never sees real time.
        scheduler.installAsMainExecutor();
        scheduler.installAsUptimeClock();
        openWindow(scriptedDependencies());
    }

    // A 100 s file playing at 10 s.
    void playFilm() {
        vc->open(platform::Url::fileURL("/m/film.mkv"));
        core->durationValue = 100;
        core->positionValue = 10;
        core->report(PlayerEngineState::playing);
    }
    void down(const PlayerKeyEvent& e) { vc->handleKeyDown(e); }
    void up(const PlayerKeyEvent& e) { vc->handleKeyUp(e); }
    // No virtual time passes between down and up, so neither a repeat nor the hold threshold comes
    // due.
    void press(const PlayerKeyEvent& e) {
        down(e);
        up(e);
    }
    // Keeps the positions and drops the two flags, for tests that care about targets alone.
    std::vector<double> seekTargets() const {
        std::vector<double> out;
        for (const auto& s : core->seeks) out.push_back(s.position);
        return out;
    }

    platform::ManualScheduler scheduler;
};

TEST_F(PlayerKeysTest, HoldingRightSeeksAtOnceThenScrubsPausedAndResumesOnRelease) {
    playFilm();
    // The press seeks from 10 to 15 and playback goes on. The pause comes with the first repeat,
    // so a single tap does not interrupt the film.
    down(key(k::right));
    ASSERT_EQ(core->seeks, (std::vector<Seek>{{15, false, true}})) << "one coarse seek at once";
    EXPECT_EQ(core->count("pause"), 0);

    scheduler.advance(290ms);
    EXPECT_EQ(core->seeks.size(), 1u) << "the first repeat comes 0.3 s after the press";
    // 290 + 10 = 300 ms, exactly when the first repeat is due.
    scheduler.advance(10ms);
    EXPECT_EQ(seekTargets(), (std::vector<double>{15, 20}));
    EXPECT_EQ(core->count("pause"), 1) << "a burst scrubs paused";

    // Settled seeks: a step every 0.04 s, each 5 s beyond the last target.
    scheduler.advance(40ms);
    scheduler.advance(40ms);
    EXPECT_EQ(seekTargets(), (std::vector<double>{15, 20, 25, 30}));

    // A seek that does not settle holds the next step back, at most 0.3 s after it was issued.
    core->seekSettledValue = false;
    // The seek to 30 went out at 380 ms. The step due at 420 ms finds it unsettled and waits.
    scheduler.advance(40ms);
    EXPECT_EQ(core->seeks.size(), 4u);
    // Now at 670 ms, 290 ms after that seek, just inside the limit.
    scheduler.advance(250ms);
    EXPECT_EQ(core->seeks.size(), 4u) << "waiting for the seek issued 0.29 s ago";
    // At 690 ms the 300 ms limit, reached at 680 ms, has passed. The step to 35 goes although the
    // seek still reports unsettled.
    scheduler.advance(20ms);
    EXPECT_EQ(seekTargets().back(), 35) << "0.3 s after it was issued the next step goes all the same";

    // An X11 auto-repeat pair (release, press) neither ends nor restarts the repeat.
    PlayerKeyEvent repeat = key(k::right);
    repeat.isARepeat = true;
    // Both halves carry isARepeat, which sets this release apart from the real one. Taking it for
    // a real release would end the burst while the key is still held.
    up(repeat);
    down(repeat);
    EXPECT_EQ(vc->keyboard().repeatOwnerKeyCode(), std::optional<std::uint16_t>(k::right));

    up(key(k::right));
    EXPECT_EQ(vc->keyboard().repeatOwnerKeyCode(), std::nullopt);
    EXPECT_EQ(core->calls.back(), "play") << "the burst paused playback, the release resumes it";
    // 35 is the target of the last step issued, not a position the engine has reported.
    EXPECT_EQ(vc->lastRelSeekTarget(), 35) << "the next press within 2 s continues from the burst";
    const std::size_t seeks = core->seeks.size();
    scheduler.advance(1s);
    EXPECT_EQ(core->seeks.size(), seeks) << "no step after the release";
}

TEST_F(PlayerKeysTest, HoldingRightAtTheEndStopsSeekingOnceTheTargetStopsMoving) {
    playFilm();
    core->positionValue = 98;
    down(key(k::right));
    // The press aims at 98 + 5 = 103 and is clamped to 100. The later steps would aim at 100
    // again, so they send no seek.
    scheduler.advance(1s);
    EXPECT_EQ(seekTargets(), (std::vector<double>{100})) << "clamped to the duration, then nothing left to move";
    up(key(k::right));
}

TEST_F(PlayerKeysTest, QuickPressesBuildOnTheLastTargetNotOnAStalePosition) {
    playFilm();
    for (int i = 0; i < 3; ++i) {
        press(key(k::right));
        // 100 ms keeps each press well inside the 2 s for which the last target is remembered.
        scheduler.advance(100ms);
    }
    EXPECT_EQ(seekTargets(), (std::vector<double>{15, 20, 25})) << "the engine's position still says 10";

    // After 2 s the memory lapses: the press counts from the position again.
    scheduler.advance(2500ms);
    // The remembered 25 is now 2.6 s old, so the press gives 10 + 5 = 15 and not 30.
    press(key(k::right));
    EXPECT_EQ(seekTargets().back(), 15);

    // A forward press after the playhead overtook the last target starts from the playhead.
    scheduler.advance(100ms);
    // The remembered target is 15 and still fresh, but the playhead is past it. Building on it
    // would give 20, a jump backwards for a forward key; 40 + 5 = 45 is right.
    core->positionValue = 40;
    press(key(k::right));
    EXPECT_EQ(seekTargets().back(), 45);

    // Home is a precise seek to the start and clears the memory; End goes to the end.
    press(character(player_key_characters::home));
    EXPECT_EQ(core->seeks.back(), (Seek{0, true, false}));
    // -1 stands for no remembered target, so a press after Home counts from the position.
    EXPECT_EQ(vc->lastRelSeekTarget(), -1);
    press(character(player_key_characters::end));
    EXPECT_EQ(core->seeks.back(), (Seek{100, true, false}));
}

TEST_F(PlayerKeysTest, ABackStepCountsFromThePlayheadWhenTheLastCoarseSeekLandedShort) {
    playFilm();
    core->positionValue = 30;
    core->coarseLandingValue = 28;  // the last coarse seek landed at 28
    press(key(k::right));            // target 35
    // Short enough that the target 35 is still remembered when Left is pressed.
    scheduler.advance(100ms);
    press(key(k::left));  // 35 - 5 = 30 lies after the landing: the playhead (30) - 5 is smaller
    // A back step to 30 would leave the playhead where it already is, and the press would seem to
    // do nothing. The smaller 25 moves it.
    EXPECT_EQ(seekTargets(), (std::vector<double>{35, 25}));
}

TEST_F(PlayerKeysTest, PressingLeftWhileRightIsHeldTakesTheRepeatOver) {
    playFilm();
    down(key(k::right));
    // Right's repeat is already running, so Left has to take over a live burst and not just a
    // pending press.
    scheduler.advance(300ms);
    down(key(k::left));
    EXPECT_EQ(vc->keyboard().repeatOwnerKeyCode(), std::optional<std::uint16_t>(k::left));
    up(key(k::right));  // the release of the other key leaves the running repeat alone
    EXPECT_EQ(vc->keyboard().repeatOwnerKeyCode(), std::optional<std::uint16_t>(k::left));
    // Left owns the repeat now, so its release is the one that ends it.
    up(key(k::left));
    EXPECT_EQ(vc->keyboard().repeatOwnerKeyCode(), std::nullopt);
}

TEST_F(PlayerKeysTest, RaisingTheVolumePast100TakesTwoSeparatePresses) {
    playFilm();
    core->volumeValue = 0.9f;
    down(key(k::up));
    EXPECT_NEAR(core->volumeValue, 0.95, 1e-6);
    // The first volume repeat is due 0.25 s + 0.1 s after the press and takes 95 % to 100 %.
    scheduler.advance(250ms + 100ms);
    EXPECT_NEAR(core->volumeValue, 1.0, 1e-6) << "held: steps every 0.1 s after 0.25 s, stopping at 100 %";
    // The step at 0.45 s finds the volume already at 100 % and the range locked, so it prompts and
    // changes nothing.
    scheduler.advance(100ms);
    EXPECT_TRUE(vc->volumeBoost().prompted()) << "holding Up at 100 % asks first";
    EXPECT_EQ(vc->keyboard().repeatOwnerKeyCode(), std::nullopt) << "and ends that press's repeat";
    EXPECT_NEAR(core->volumeValue, 1.0, 1e-6);
    EXPECT_EQ(vc->chromePresentation().volumeBoost, VolumeBoostPresentation::prompted);
    up(key(k::up));

    // The second press within 4 s unlocks: 105 %.
    scheduler.advance(1s);
    // This press both unlocks the range and takes its own step, from 100 % to 105 %. No third
    // press is needed.
    down(key(k::up));
    EXPECT_TRUE(vc->volumeBoost().unlocked());
    EXPECT_NEAR(core->volumeValue, 1.05, 1e-6);
    EXPECT_EQ(vc->chromePresentation().volumeBoost, VolumeBoostPresentation::unlocked);
    up(key(k::up));

    // Down to 100 % locks the range again; a prompt lapses after 4 s.
    press(key(k::down));
    // One step down from 105 % lands on 100 %, and reaching that mark is enough to lock.
    EXPECT_FALSE(vc->volumeBoost().unlocked());
    // Back at 100 % and locked, so Up asks again; the earlier unlock does not carry over.
    press(key(k::up));
    EXPECT_TRUE(vc->volumeBoost().prompted());
    scheduler.advance(4100ms);
    EXPECT_FALSE(vc->volumeBoost().prompted());
    EXPECT_EQ(vc->chromePresentation().volumeBoost, VolumeBoostPresentation::normal);
    press(key(k::up));
    EXPECT_TRUE(vc->volumeBoost().prompted()) << "after the lapse the next press asks again";
    // The prompting press leaves the volume alone. It moves only with a second press made in time.
    EXPECT_NEAR(core->volumeValue, 1.0, 1e-6);
}

TEST_F(PlayerKeysTest, HoldingDownStepsTheVolumeToSilence) {
    playFilm();
    core->volumeValue = 0.3f;
    down(key(k::down));
    EXPECT_NEAR(core->volumeValue, 0.25, 1e-6);
    // 10 ms before the first repeat at 350 ms, so only the press itself has counted.
    scheduler.advance(340ms);
    EXPECT_NEAR(core->volumeValue, 0.25, 1e-6);
    scheduler.advance(10ms);
    EXPECT_NEAR(core->volumeValue, 0.20, 1e-6);
    // Four more steps, 0.4 s in all, take 20 % to 0. The rest of the 2 s shows that the volume
    // does not go below zero and that the repeat ends by itself.
    scheduler.advance(2s);
    EXPECT_NEAR(core->volumeValue, 0.0, 1e-6);
    EXPECT_EQ(vc->keyboard().repeatOwnerKeyCode(), std::nullopt) << "nothing left to lower";
    EXPECT_NEAR(vc->chromePresentation().volumePercent, 0.0, 1e-4);
}

TEST_F(PlayerKeysTest, CommandCombinationsAndAutoRepeatPressesDoNothing) {
    playFilm();
    PlayerKeyEvent commandLeft = key(k::left);
    commandLeft.command = true;
    down(commandLeft);
    // A repeat event with no press before it must not start a seek; the keyboard takes its repeats
    // from its own timer.
    PlayerKeyEvent repeatRight = key(k::right);
    repeatRight.isARepeat = true;
    down(repeatRight);
    PlayerKeyEvent commandSpace = key(k::space, " ");
    commandSpace.command = true;
    down(commandSpace);
    EXPECT_TRUE(core->seeks.empty());
    EXPECT_EQ(core->count("togglePlayPause"), 0);
}

TEST_F(PlayerKeysTest, SpaceTapPausesAndResumesAndAHoldSpeedsUpUntilReleased) {
    playFilm();
    press(key(k::space, " "));
    EXPECT_EQ(core->state(), PlayerEngineState::paused);
    // Well past the 0.25 s threshold, so a hold timer left over from the tap would show itself
    // here.
    scheduler.advance(1s);
    EXPECT_EQ(core->playbackRateValue, 1.0) << "a tap never speeds up";
    EXPECT_EQ(vc->keyboard().turbo().phase, QXTurboGesture::Phase::idle);
    press(key(k::space, " "));
    EXPECT_EQ(core->state(), PlayerEngineState::playing);

    // Hold: paused at once, 2x playing after 0.25 s, the old rate back on release.
    down(key(k::space, " "));
    EXPECT_EQ(vc->keyboard().turbo().phase, QXTurboGesture::Phase::charging);
    down(character("]"));  // rate keys do nothing while the gesture runs
    EXPECT_EQ(core->count("setPlaybackRate"), 0);
    // The hold paused the film at key down, so the threshold sets the rate to 2.0 and then plays
    // again.
    scheduler.advance(250ms);
    EXPECT_EQ(vc->keyboard().turbo().phase, QXTurboGesture::Phase::active);
    EXPECT_EQ(core->playbackRateValue, 2.0);
    EXPECT_EQ(core->calls.back(), "play");
    EXPECT_EQ(vc->chromePresentation().playbackRate, 2.0);
    press(key(k::right));  // seeks do nothing either
    EXPECT_TRUE(core->seeks.empty());
    // The release puts the rate back but does not pause: the film was playing before the hold and
    // plays on after it.
    up(key(k::space, " "));
    EXPECT_EQ(vc->keyboard().turbo().phase, QXTurboGesture::Phase::idle);
    EXPECT_EQ(core->playbackRateValue, 1.0);
    EXPECT_EQ(core->state(), PlayerEngineState::playing);
}

TEST_F(PlayerKeysTest, RateKeysStopAtTheirLimits) {
    playFilm();
    // The loop counts only need to be large enough to reach each limit from the rate before it. A
    // finer rate step would need more presses here.
    for (int i = 0; i < 12; ++i) press(character("]"));
    EXPECT_EQ(core->playbackRateValue, 5.0);
    EXPECT_EQ(vc->chromePresentation().playbackRate, 5.0);
    for (int i = 0; i < 20; ++i) press(character("["));
    EXPECT_EQ(core->playbackRateValue, 0.25);
}

TEST_F(PlayerKeysTest, LettersAndPunctuationRunTheirCommands) {
    playFilm();
    press(character("m"));
    EXPECT_TRUE(core->mutedValue);
    EXPECT_TRUE(vc->chromePresentation().isMuted);
    // The capital toggles the same way as the small letter, so Shift or Caps Lock makes no
    // difference.
    press(character("M"));
    EXPECT_FALSE(core->mutedValue);
    press(character("a"));
    press(character("B"));
    press(character("c"));
    press(character("."));
    press(character(","));
    // Each call must appear exactly once, which also shows that the release half of a press runs
    // nothing.
    for (const char* call : {"setLoopPointA", "setLoopPointB", "clearLoop", "stepFrame 1", "stepFrame -1"}) {
        EXPECT_EQ(core->count(call), 1) << call;
    }
}

TEST_F(PlayerKeysTest, TheExecutorClampsTheVolumeAndLocksTheBoostAt100) {
    playFilm();
    // percent is what the command asks for, while engineVolume is the engine's factor, where 1.0
    // is 100 %.
    struct Row {
        bool unlockedBefore;
        double percent;
        double engineVolume;
        bool unlockedAfter;
    };
    // The limits are 0 and 500 % when unlocked, 0 and 100 % when locked. 900 gives 5.0 and -3
    // gives 0. A value within a small margin of 100, such as 100.005, counts as 100 itself and
    // locks the range.
    const Row rows[] = {
        {true, 100.005, 1.0, false},  // exactly 100 %, locked
        {true, 101, 1.01, true},
        {true, 250, 2.5, true},
        {false, 250, 1.0, false},  // locked: clamped to 100 %
        {true, 900, 5.0, true},
        {false, -3, 0.0, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.percent);
        if (r.unlockedBefore) {
            // There is no direct way in for the test, so it unlocks as a user would: from 100 %,
            // the first Up prompts and the second unlocks. No virtual time passes, so the prompt
            // cannot lapse in between.
            vc->perform(player_command::SetVolume{100});
            core->volumeValue = 1.0f;
            down(key(k::up));
            up(key(k::up));
            down(key(k::up));
            up(key(k::up));
            // Without the unlock the rows above 100 % would test the locked clamp instead, so the
            // test stops here.
            ASSERT_TRUE(vc->volumeBoost().unlocked());
        }
        vc->perform(player_command::SetVolume{r.percent});
        EXPECT_NEAR(core->volumeValue, r.engineVolume, 1e-6);
        EXPECT_EQ(vc->volumeBoost().unlocked(), r.unlockedAfter);
        // Setting 100 % locks the range again, so that no row inherits the unlock of the one
        // before.
        vc->perform(player_command::SetVolume{100});
    }
    // Another audio track at a boosted volume: back to 100 % and locked.
    vc->perform(player_command::SetVolume{100});
    down(key(k::up));
    up(key(k::up));
    down(key(k::up));
    up(key(k::up));
    // Raises the engine to 2.5 first; from 100 % the fall caused by the track change could not be
    // seen.
    vc->perform(player_command::SetVolume{250});
    vc->perform(player_command::SelectAudioTrack{1});
    EXPECT_NEAR(core->volumeValue, 1.0, 1e-6);
    EXPECT_FALSE(vc->volumeBoost().unlocked());
}

TEST_F(PlayerKeysTest, WithoutMediaMuteStillTogglesTheEngineButSeeksDoNothing) {
    // No file has been opened. Mute acts on the engine itself and needs no session, unlike the
    // seek and the frame step below.
    press(character("m"));
    EXPECT_TRUE(core->mutedValue);
    press(key(k::right));
    press(character("."));
    EXPECT_TRUE(core->seeks.empty());
    EXPECT_EQ(core->count("stepFrame"), 0);
}

TEST_F(PlayerKeysTest, ReturnOnTheWelcomeScreenStartsTheMostRecentPlay) {
    vc->showWelcome();
    // Guards the reads through welcome further down.
    ASSERT_TRUE(welcome);
    press(key(k::returnKey));
    // Both Enter keys start the recent play, so the count reaches 2.
    press(key(k::keypadEnter));
    EXPECT_EQ(welcome->mostRecentPlays, 2);
    playFilm();
    press(key(k::returnKey));
    EXPECT_EQ(welcome->mostRecentPlays, 2) << "a window with a session has no welcome screen";
}

}  // namespace
