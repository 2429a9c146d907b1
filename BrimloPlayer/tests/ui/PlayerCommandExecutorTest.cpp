// The window's command executor with the engine's roles and the window as
// callbacks, on virtual time: the relative-seek memory (2 s, a forward press
// past the playhead, forgotten by a scrub, ended bursts), the commands a turbo
// gesture blocks, which commands go back to the window and which show the
// control bar, the volume range locked by another audio track, and
// interpolation never on without a session with video.
#include "doubles/FakeMediaStatus.hpp"
#include "doubles/FakePicture.hpp"
#include "doubles/FakePlayerTracks.hpp"
#include "doubles/FakeTransport.hpp"
#include "ui/PlayerCommandExecutor.hpp"

#include "platform/VirtualClock.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono_literals;
namespace pc = player_command;
using Seek = FakeTransport::Seek;

class PlayerCommandExecutorTest : public ::testing::Test {
protected:
    // The scheduler also serves as the uptime clock, so the two-second seek memory ages only when
    // a test calls advance().
    PlayerCommandExecutorTest() : scheduler(1'000'000'000) {
        scheduler.installAsUptimeClock();
        // The first relative seeks are worked out from these: 10 + 5 gives 15, well inside the
        // duration of 100.
        transport.durationValue = 100;
        transport.positionValue = 10;
        PlayerCommandExecutor::Environment environment;
        // The callbacks return pointers into this fixture and are asked again when needed, so a
        // test can change a fake between two commands.
        environment.transport = [this]() -> PlayerTransport* { return &transport; };
        environment.tracks = [this]() -> PlayerTracks* { return &tracks; };
        environment.picture = [this]() -> PlayerPicture* { return &picture; };
        environment.media = [this]() -> PlayerMediaStatus* { return &media; };
        // A session in a folder of several files.
        environment.facts = [this] { return PlayerCommandWindowFacts{session, false, true}; };
        // Reads the flag at each call, so a test can switch turbo on after the executor has been
        // built.
        environment.turboIdle = [this] { return !turbo; };
        environment.interaction = [this] { interactions += 1; };
        environment.setVolume = [this](double percent) { volumes.push_back(percent); };
        environment.audioTrackChanging = [this] { volumeLocks += 1; };
        environment.changed = [this](PlayerCommandEffect effect) { effects.push_back(effect); };
        environment.windowCommand = [this](PlayerSimpleCommand command) { windowCommands.push_back(command); };
        environment.showControls = [this] { controlsShown += 1; };
        executor = std::make_unique<PlayerCommandExecutor>(std::move(environment));
    }

    // Positions only, in the order they were sent. The flags of a seek are checked separately by
    // comparing a whole Seek.
    std::vector<double> seekTargets() const {
        std::vector<double> targets;
        for (const Seek& seek : transport.seeks) targets.push_back(seek.position);
        return targets;
    }

    platform::ManualScheduler scheduler;
    // Each role of the engine on its own.
    FakeTransport transport;
    FakePlayerTracks tracks;
    FakePicture picture;
    FakeMediaStatus media;
    bool session = true;
    bool turbo = false;
    int interactions = 0;
    int volumeLocks = 0;
    int controlsShown = 0;
    std::vector<double> volumes;
    std::vector<PlayerCommandEffect> effects;
    std::vector<PlayerSimpleCommand> windowCommands;
    // Declared last and so destroyed first, before the fakes and counters its callbacks point to.
    std::unique_ptr<PlayerCommandExecutor> executor;
};

TEST_F(PlayerCommandExecutorTest, RelativeSeeksWithinTwoSecondsBuildOnTheLastTarget) {
    // Nothing is remembered yet, so this one starts from the playhead: 10 + 5 = 15.
    executor->perform(pc::SeekBy{5});
    scheduler.advance(1s);
    executor->perform(pc::SeekBy{5});  // the position has not caught up: from the target
    EXPECT_EQ(seekTargets(), (std::vector<double>{15, 20}));
    EXPECT_EQ(transport.seeks.back(), (Seek{20, false, true})) << "a coarse forward seek";
    EXPECT_EQ(executor->lastRelativeSeekTarget(), 20);

    // A forward press starts from whichever is further on, target or playhead: 30 + 5 = 35, not 20
    // + 5 = 25. The back step then takes 35 - 5 = 30, where the playhead would have given 25.
    transport.positionValue = 30;  // the playhead overtook the target
    executor->perform(pc::SeekBy{5});
    executor->perform(pc::SeekBy{-5});  // a back step builds on the target all the same
    EXPECT_EQ(seekTargets(), (std::vector<double>{15, 20, 35, 30}));

    // Exactly two seconds are already enough. The next step gives 50 - 5 = 45 from the playhead;
    // the remembered 30 would have given 25.
    scheduler.advance(2s);  // the memory lapses
    transport.positionValue = 50;
    executor->perform(pc::SeekBy{-5});
    EXPECT_EQ(seekTargets().back(), 45);

    executor->forgetRelativeSeek();  // a scrub moved the playhead elsewhere
    transport.positionValue = 70;
    executor->perform(pc::SeekBy{5});
    EXPECT_EQ(seekTargets().back(), 75);

    // The end of a burst stores its target as if a relative seek had gone there: 90 - 10 = 80,
    // although the playhead stands at 70.
    executor->burstEnded(90);  // a key's burst ended there
    executor->perform(pc::SeekBy{-10});
    EXPECT_EQ(seekTargets().back(), 80);

    executor->perform(pc::SeekTo{40});
    // The second flag marks the seek as exact, and the third, forward direction, is off even
    // though a target was remembered.
    EXPECT_EQ(transport.seeks.back(), (Seek{40, true, false}));
    // -1 means that no target is remembered, so the next relative seek would start from the
    // playhead.
    EXPECT_EQ(executor->lastRelativeSeekTarget(), -1) << "a precise seek ends the run";
    // Seven relative seeks and one precise one. forgetRelativeSeek() and burstEnded() change the
    // memory without counting as an interaction.
    EXPECT_EQ(interactions, 8) << "every seek defers background work";
}

TEST_F(PlayerCommandExecutorTest, ARunningTurboDropsTheCommandsItWouldFight) {
    turbo = true;
    const std::vector<PlayerCommand> blocked = {pc::SeekBy{5},
                                                pc::SeekTo{20},
                                                pc::SetRate{2},
                                                pc::StepFrame{1},
                                                pc::Simple{PlayerSimpleCommand::playPause},
                                                pc::Simple{PlayerSimpleCommand::nextFile}};
    // The commands are dropped whole, so every way out is checked below: the engine's roles, the
    // window (nextFile would normally go there) and the control bar (playPause would normally show
    // it).
    for (const PlayerCommand& command : blocked) executor->perform(command);
    EXPECT_TRUE(transport.seeks.empty());
    EXPECT_TRUE(transport.calls.empty());
    EXPECT_TRUE(tracks.calls.empty());
    EXPECT_TRUE(picture.calls.empty());
    EXPECT_TRUE(media.calls.empty());
    EXPECT_TRUE(windowCommands.empty());
    EXPECT_EQ(controlsShown, 0);

    // Turbo is still on here. Volume and screenshots do not touch the playback position or rate,
    // so they pass.
    executor->perform(pc::SetVolume{50});
    executor->perform(pc::Simple{PlayerSimpleCommand::screenshot});
    EXPECT_EQ(volumes, (std::vector<double>{50}));
    EXPECT_EQ(windowCommands, (std::vector<PlayerSimpleCommand>{PlayerSimpleCommand::screenshot}));
}

TEST_F(PlayerCommandExecutorTest, WindowCommandsGoBackToTheWindowAndPlaybackResultsShowTheControls) {
    struct Case {
        PlayerSimpleCommand command;
        bool toWindow;
        bool shows;
    };
    // In each row exactly one of the two flags is set: a command either goes back to the window
    // untouched, or is carried out on the engine and shows the controls.
    const Case cases[] = {
        {PlayerSimpleCommand::toggleFullScreen, true, false}, {PlayerSimpleCommand::screenshot, true, false},
        {PlayerSimpleCommand::openPanel, true, false},        {PlayerSimpleCommand::subtitlePanel, true, false},
        {PlayerSimpleCommand::mediaInfo, true, false},        {PlayerSimpleCommand::previousFile, true, false},
        {PlayerSimpleCommand::nextFile, true, false},         {PlayerSimpleCommand::playPause, false, true},
        {PlayerSimpleCommand::toggleMute, false, true},       {PlayerSimpleCommand::setLoopA, false, true},
        {PlayerSimpleCommand::setLoopB, false, true},         {PlayerSimpleCommand::clearLoop, false, true},
    };
    for (const Case& c : cases) {
        windowCommands.clear();
        // The counter keeps growing over the rows, so each row compares the difference, while the
        // command list is emptied instead.
        const int shownBefore = controlsShown;
        executor->perform(pc::Simple{c.command});
        EXPECT_EQ(windowCommands.size(), c.toWindow ? 1u : 0u) << static_cast<int>(c.command);
        EXPECT_EQ(controlsShown - shownBefore, c.shows ? 1 : 0) << static_cast<int>(c.command);
    }
    // Left behind by the toggleMute row, which runs once on an engine that starts unmuted.
    EXPECT_TRUE(transport.mutedValue);
    // Collected over all rows: only toggleMute reports an effect; play/pause and the loop commands
    // report none.
    EXPECT_EQ(effects, (std::vector<PlayerCommandEffect>{PlayerCommandEffect::sound}));
}

TEST_F(PlayerCommandExecutorTest, AnotherAudioTrackLocksTheVolumeRangeAndInterpolationNeedsVideo) {
    executor->perform(pc::SelectAudioTrack{0});  // the track playing
    EXPECT_EQ(volumeLocks, 0);
    // The callback fires only when the chosen track differs from the one playing, so choosing
    // track 0 above left the count at zero.
    executor->perform(pc::SelectAudioTrack{1});
    EXPECT_EQ(volumeLocks, 1);

    executor->setFrameInterpolation(true);
    EXPECT_EQ(picture.interpolationModeValue, 1);
    media.audioOnlyValue = true;
    // The request is still "on", but the executor writes mode 0 and does not merely leave the
    // earlier 1 in place.
    executor->setFrameInterpolation(true);
    EXPECT_EQ(picture.interpolationModeValue, 0) << "an audio-only session";
    // Put back so that the next check depends on the missing session alone.
    media.audioOnlyValue = false;
    session = false;
    executor->setFrameInterpolation(true);
    EXPECT_EQ(picture.interpolationModeValue, 0) << "no session";

    session = false;
    executor->perform(pc::SeekBy{5});
    // Without a session the track choice is dropped before the lock callback, so the count stays
    // at 1.
    executor->perform(pc::SelectAudioTrack{2});
    EXPECT_TRUE(transport.seeks.empty()) << "nothing to seek without a session";
    EXPECT_EQ(volumeLocks, 1);
}

}  // namespace
