/*
 * Takes whole player cores through opening, stopping, reopening and release, with components that
 * count what is made, started and shut down. A typical test makes a core, opens a fixture, runs
 * the loop until the session settles, and then compares the delegate's recorded events and the
 * counters with what is expected. Several tests call back into the core from inside a delegate
 * callback, so their handlers keep a flag or count to act once. Tests that check a release take
 * the counters out of the components first and read them after the core is gone. The warm-up flags
 * outlive a single core, so the tests that use them reset them before and after.
 */
#include "CoreTestFixture.hpp"
#include "core/session/PlayerCoreInner.hpp"

#include "core/playback/PictureOutput.hpp"
#include "decode/QXVideoDecoderLaunch.hpp"
#include "platform/Env.hpp"

#include <cstdlib>
#include <tuple>

namespace coretest {
namespace {

// The path is built on the first call and lives until the program ends, so returning a reference
// to it is sound.
const std::filesystem::path& clip() {
    static const auto path = brimlo::testing::fixturePath("h264_aac.mp4");
    return path;
}

TEST_F(CoreTest, StopFromADelegateCallbackThatReopensDoesNotDeadlock) {
    auto core = makeCore();
    int reopened = 0;
    // By the idle that follows the stop, opening, playing and idle have been recorded, which is
    // what the size check asks for. Both calls into the core are made while it is still delivering
    // a callback; a lock held across the delivery would hang here.
    delegate->onState = [&](QXPlayerCore& c, QXPlayerState state) {
        // Playing: stop at once; idle after that stop: open again, once.
        if (state == S::QXPlayerStatePlaying && reopened == 0) c.stop();
        else if (state == S::QXPlayerStateIdle && reopened == 0 && delegate->states().size() > 2) {
            ++reopened;
            c.openMediaAtURL(platform::Url::fileURL(clip().string()), nullptr);
        }
    };
    ASSERT_TRUE(core->openMediaAtURL(platform::Url::fileURL(clip().string()), nullptr));
    // The first session also reaches playing, so the state alone would not do; reopened == 1 ties
    // the wait to the second session.
    ASSERT_TRUE(loop.runUntil([&] { return reopened == 1 && core->state() == S::QXPlayerStatePlaying; },
                              std::chrono::seconds(20)));
    EXPECT_TRUE(delegate->allOnMainThread());
}

TEST_F(CoreTest, ADelegateThatReopensFromTheErrorKeepsItsNewOpen) {
    auto core = makeCore();
    delegate->onFailure = [&](QXPlayerCore& c, const platform::Error&) {
        c.openMediaAtURL(platform::Url::fileURL(clip().string()), nullptr);
    };
    ASSERT_TRUE(openAndSettle(*core, scratch.path() / "missing.mkv"));
    ASSERT_TRUE(settle(*core));
    // The failed state of the first open is not sent over the second open.
    EXPECT_EQ(core->state(), S::QXPlayerStatePlaying);
    for (auto s : delegate->states()) EXPECT_NE(s, S::QXPlayerStateFailed);
}

TEST_F(CoreTest, ADelegateThatOpensFromTheOpeningCallbackWins) {
    auto core = makeCore();
    bool redirected = false;
    const auto second = brimlo::testing::fixturePath("aac.aac");
    delegate->onState = [&](QXPlayerCore& c, QXPlayerState state) {
        if (state == S::QXPlayerStateOpening && !redirected) {
            // Set before the nested open, whose own opening callback comes through this handler
            // too and would otherwise open again without end.
            redirected = true;
            c.openMediaAtURL(platform::Url::fileURL(second.string()), nullptr);
        }
    };
    ASSERT_TRUE(openAndSettle(*core, clip()));
    // Gives leftovers of the overtaken outer open a chance to surface before the checks.
    loop.runFor(std::chrono::milliseconds(50));
    EXPECT_EQ(core->state(), S::QXPlayerStatePlaying);
    EXPECT_EQ(core->currentFilePath(), second.string());
    // The second file has sound only, so a width of 0 shows that no video info of the clip got
    // through.
    EXPECT_EQ(core->mediaStatus().videoInfo().width, 0);
}

TEST_F(CoreTest, ACoreReleasedWhilePlayingStopsOnTheMainThread) {
    auto core = makeCore();
    ASSERT_TRUE(openAndSettle(*core, clip()));
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    auto counters = components->counters;
    EXPECT_EQ(counters->outputStarts, 1);
    std::weak_ptr<QXHostView> weakView = view;
    // The counts below are read without running the loop, so the release must finish its stop
    // before reset returns.
    core.reset();
    EXPECT_EQ(counters->outputStops, 1);
    EXPECT_EQ(counters->videoShutdowns, 1);
    EXPECT_EQ(counters->audioShutdowns, 1);
    EXPECT_EQ(delegate->states().back(), S::QXPlayerStateIdle);
    EXPECT_TRUE(delegate->allOnMainThread());
    // Drops the test's own reference; if the core or one of its blocks still held the view, the
    // weak pointer would not expire.
    view.reset();
    EXPECT_TRUE(weakView.expired());  // the view went with the handle
    // Runs blocks that may still be queued, now that both the core and the view are gone.
    loop.runFor(std::chrono::milliseconds(20));
}

// The core makes its interpolation generator once, through its components,
// over the core's own live values (not copies of them).
TEST_F(CoreTest, TheFrameGeneratorReadsTheCoresLiveValues) {
    auto core = makeCore();
    auto counters = components->counters;
    ASSERT_EQ(counters->generatorsMade, 1);
    // Copies the pointers, not the values behind them, so the loads below follow the core as it
    // starts and stops. They point into the core, so none may be read after core.reset().
    const qx::QXFrameGeneratorLiveState live = counters->generatorLive;
    for (const void* p : {static_cast<const void*>(live.generation), static_cast<const void*>(live.seekPending),
                          static_cast<const void*>(live.requestedMode), static_cast<const void*>(live.policyEpoch),
                          static_cast<const void*>(live.firstFramePending), static_cast<const void*>(live.running),
                          static_cast<const void*>(live.paused), static_cast<const void*>(live.displayMaximumFPS),
                          static_cast<const void*>(live.playbackRate), static_cast<const void*>(live.lateDrops)}) {
        EXPECT_NE(p, nullptr);
    }
    EXPECT_FALSE(live.running->load());
    ASSERT_TRUE(openAndSettle(*core, clip()));
    EXPECT_TRUE(live.running->load());
    EXPECT_EQ(live.requestedMode->load(), 0);
    EXPECT_DOUBLE_EQ(live.playbackRate->load(), 1.0);
    core->stop();
    EXPECT_FALSE(live.running->load());
    core.reset();
    EXPECT_EQ(counters->generatorsMade, 1);
}

TEST_F(CoreTest, ACoreReleasedWhilePreparingLeavesNothingBehind) {
    auto core = makeCore();
    ASSERT_TRUE(core->openMediaAtURL(platform::Url::fileURL(clip().string()), nullptr));
    // The loop has not run since the open, so the release meets a session that is still being
    // prepared.
    core.reset();
    // Counted after the release, so events sent by the release itself belong to the baseline and
    // only later ones fail the test.
    const auto eventsAfter = delegate->events.size();
    loop.runFor(std::chrono::milliseconds(100));
    EXPECT_EQ(delegate->events.size(), eventsAfter);
}

// The three remainders mix the cases: cycle 0 plays the clip and closes the session, cycle 1 stops
// the sound file early, cycle 3 plays the sound file and stops it, cycle 4 closes the clip early.
// Multiples of 4 are even, so closeMediaSession meets the clip only.
TEST_F(CoreTest, HundredOpenStopCyclesNeitherLeakNorHang) {
    auto core = makeCore();
    const auto audioOnly = brimlo::testing::fixturePath("flac.flac");
    for (int i = 0; i < 100; ++i) {
        const auto& path = i % 2 ? audioOnly : clip();
        ASSERT_TRUE(core->openMediaAtURL(platform::Url::fileURL(path.string()), nullptr));
        // Every third cycle plays before it stops; the others stop mid-preparation.
        if (i % 3 == 0) ASSERT_TRUE(settle(*core)) << "cycle " << i;
        else loop.runOnce();
        i % 4 == 0 ? core->closeMediaSession() : core->stop();
        // Checked straight after the call, so both ways of ending a session must reach idle before
        // they return.
        ASSERT_EQ(core->state(), S::QXPlayerStateIdle);
    }
    ASSERT_TRUE(openAndSettle(*core, clip()));
    EXPECT_EQ(core->state(), S::QXPlayerStatePlaying);
    EXPECT_TRUE(delegate->allOnMainThread());
    EXPECT_EQ(delegate->failures(), 0);
    // Every video decoder set up was shut down (the last one when the core goes),
    // and every one made is gone once the core's blocks have finished.
    core.reset();
    const auto counters = components->counters;
    EXPECT_EQ(counters->videoSetups.load(), counters->videoShutdowns.load());
    components.reset();
    // Decoders may be destroyed later than the release, by blocks still finishing, so this waits
    // instead of comparing at once.
    EXPECT_TRUE(loop.runUntil([&] { return counters->videoDecodersMade == counters->videoDecodersDestroyed; },
                              std::chrono::seconds(20)));
}

TEST_F(CoreTest, DisplayLinkIsPausedUntilPlaybackAndGoneAfterStop) {
    auto core = makeCore();
    ASSERT_TRUE(core->openMediaAtURL(platform::Url::fileURL(clip().string()), nullptr));
    // The link already exists when the open call returns, before the loop has run. The test keeps
    // its own reference, so it can still ask the link after the core has let go of it.
    auto link = view->lastDisplayLink();
    ASSERT_TRUE(link);
    EXPECT_TRUE(link->isPaused());
    ASSERT_TRUE(settle(*core));
    EXPECT_FALSE(link->isPaused());
    core->stop();
    EXPECT_FALSE(qx::displayLinkHeldForTesting(*core));
    EXPECT_FALSE(link->fire(1000000));  // invalidated
}

TEST_F(CoreTest, AViewWithoutDisplayLinksStillPlays) {
    auto core = makeCore();
    // Has to come before the open, since that is when the core asks the view for a link.
    view->setDisplayLinksAvailable(false);
    ASSERT_TRUE(openAndSettle(*core, clip()));
    EXPECT_EQ(core->state(), S::QXPlayerStatePlaying);
    EXPECT_FALSE(qx::displayLinkHeldForTesting(*core));
}

TEST_F(CoreTest, DelegatesHearOnlyWhatTheyImplementAndNoneIsFine) {
    // Overrides a single callback and leaves the rest to the base class, so a failed open must
    // cope with a delegate that ignores the error.
    struct StateOnly : QXPlayerCoreDelegate {
        int states = 0;
        void playerCoreDidChangeState(QXPlayerCore&, QXPlayerState) override { ++states; }
    };
    auto core = makeCore();
    auto stateOnly = std::make_shared<StateOnly>();
    core->setDelegate(stateOnly);
    ASSERT_TRUE(openAndSettle(*core, scratch.path() / "missing.mp4"));
    EXPECT_EQ(stateOnly->states, 2);  // opening, failed; the error went nowhere
    core->setDelegate({});
    ASSERT_TRUE(openAndSettle(*core, clip()));
    EXPECT_EQ(core->state(), S::QXPlayerStatePlaying);
    // A released delegate hears nothing.
    core->setDelegate(stateOnly);
    // Releases the test's reference while the delegate is still set on the core. The stop that
    // follows changes the state, so the core must notice that its delegate is gone.
    stateOnly.reset();
    core->stop();
}

TEST_F(CoreTest, WarmUpsRunOnceAndNeverInPreviewMode) {
    qx::resetWarmUpFlagsForTesting();
    // The second argument selects preview mode, in which making the core must leave both flags
    // unclaimed.
    auto preview = makeCore({}, true);
    EXPECT_FALSE(qx::warmUpFlags().gpu.load());
    EXPECT_FALSE(qx::warmUpFlags().audio.load());
    preview.reset();

    auto first = makeCore({}, false);
    auto counters = components->counters;
    // The warm-ups finish some time after the core is made, so the loop runs until their counts
    // arrive.
    ASSERT_TRUE(loop.runUntil([&] { return counters->gpuWarmUps == 1 && counters->outputsMade == 1; },
                              std::chrono::seconds(20)));
    EXPECT_TRUE(qx::warmUpFlags().gpu.load());
    EXPECT_TRUE(qx::warmUpFlags().audio.load());
    first.reset();
    qx::resetWarmUpFlagsForTesting();
}

// The launch warm-up and the core's share one claim and one open-begun mark:
// a launch warm-up that claimed first leaves the core's undone, and an open
// stops whichever runs.
TEST_F(CoreTest, TheCoreAndTheLaunchWarmUpShareOneVideoDecoderWarmUp) {
    qx::resetWarmUpFlagsForTesting();
    // Taking the claim before the core exists makes the core's own attempt come second; it must
    // then skip the decoder warm-up.
    ASSERT_TRUE(qx::claimVideoDecoderWarmup());  // as the application's launch does
    auto core = makeCore({}, false);
    auto counters = components->counters;
    // The other two warm-ups do not depend on this claim and still run, which shows that the core
    // did start its warm-up work.
    ASSERT_TRUE(loop.runUntil([&] { return counters->gpuWarmUps == 1 && counters->outputsMade == 1; },
                              std::chrono::seconds(20)));
    loop.runFor(std::chrono::milliseconds(500));  // past the core's 300 ms delay
    EXPECT_EQ(counters->decoderWarmUps.load(), 0);
    EXPECT_FALSE(qx::videoDecoderOpenBegun().load());
    ASSERT_TRUE(openAndSettle(*core, clip()));
    EXPECT_TRUE(qx::videoDecoderOpenBegun().load());
    core.reset();
    qx::resetWarmUpFlagsForTesting();
    EXPECT_FALSE(qx::videoDecoderWarmupClaimed().load());
}

// The release's stop still tells the delegate idle; an open asked for from
// that callback is refused, since nothing could ever stop its session.
TEST_F(CoreTest, AnOpenFromTheReleasesIdleCallbackIsRefused) {
    auto core = makeCore();
    ASSERT_TRUE(openAndSettle(*core, clip()));
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    auto counters = components->counters;
    int opens = 0;
    // Starts as true, so the check below also fails if the callback never runs.
    bool accepted = true;
    delegate->onState = [&](QXPlayerCore& c, QXPlayerState state) {
        // The count goes up on idle callbacks alone, because the first condition returns before
        // it. A second idle would open nothing but would make opens 2 and fail the test.
        if (state != S::QXPlayerStateIdle || opens++ > 0) return;
        accepted = c.openMediaAtURL(platform::Url::fileURL(clip().string()), nullptr);
    };
    // Taken while the clip plays, so a preparation started by the refused open would show as a
    // higher count.
    const int configs = counters->rendererConfigs.load();
    core.reset();
    EXPECT_EQ(opens, 1);
    EXPECT_FALSE(accepted);
    EXPECT_EQ(delegate->states().back(), S::QXPlayerStateIdle);
    loop.runFor(std::chrono::milliseconds(100));
    EXPECT_EQ(counters->rendererConfigs.load(), configs);  // no preparation ran
    EXPECT_EQ(counters->videoDecodersMade.load(), counters->videoDecodersDestroyed.load());
}

// The state machine of QXPlayerState.hpp, and a session's changes stay on it.
TEST_F(CoreTest, StateChangesFollowTheStateMachine) {
    using T = std::tuple<S, S, bool>;
    // Playing and failed may not go straight to opening, so a new open has to pass through idle
    // first. Ended may return to playing but not to paused.
    for (const auto& [from, to, allowed] : {
             T{S::QXPlayerStateIdle, S::QXPlayerStateOpening, true},
             T{S::QXPlayerStateIdle, S::QXPlayerStatePlaying, false},
             T{S::QXPlayerStateOpening, S::QXPlayerStatePlaying, true},
             T{S::QXPlayerStateOpening, S::QXPlayerStateFailed, true},
             T{S::QXPlayerStateOpening, S::QXPlayerStatePaused, false},
             T{S::QXPlayerStatePlaying, S::QXPlayerStateEnded, true},
             T{S::QXPlayerStatePaused, S::QXPlayerStatePlaying, true},
             T{S::QXPlayerStateEnded, S::QXPlayerStatePlaying, true},
             T{S::QXPlayerStateEnded, S::QXPlayerStatePaused, false},
             T{S::QXPlayerStateFailed, S::QXPlayerStateOpening, false},
             T{S::QXPlayerStateFailed, S::QXPlayerStateIdle, true},
             T{S::QXPlayerStatePlaying, S::QXPlayerStateOpening, false},
         }) {
        EXPECT_EQ(QXPlayerStateTransitionAllowed(from, to), allowed)
            << static_cast<int>(from) << " -> " << static_cast<int>(to);
    }
    auto core = makeCore();
    ASSERT_TRUE(openAndSettle(*core, clip()));
    core->transport().pause();
    core->transport().play();
    // Fails on purpose, which takes the session through failed, and the next open has to find its
    // way out of that state.
    ASSERT_TRUE(openAndSettle(*core, scratch.path() / "missing.mp4"));
    ASSERT_TRUE(openAndSettle(*core, clip()));
    core->stop();
    // The walk is opening, playing, paused, playing, idle, opening, failed, idle, opening,
    // playing, idle. That makes eleven states, so nine is a lower bound that shows the session
    // really moved.
    EXPECT_GE(delegate->states().size(), 9u);
    EXPECT_EQ(delegate->strayTransitions, 0);
}

TEST_F(CoreTest, LogIdsGrowPerCore) {
    auto a = makeCore();
    auto b = makeCore();
    // Holds because nothing else makes a core between the two calls.
    EXPECT_EQ(b->qxLogId(), a->qxLogId() + 1);
}

}  // namespace
}  // namespace coretest

namespace coretest {
namespace {

TEST_F(CoreTest, ViewportFollowsTheWindowScaleOrTwoWithoutAWindow) {
    auto core = makeCore();
    view->setBoundsSize({400, 300});
    // No window scale has been set yet, so the factor is 2 and a width of 400 gives 800. With a
    // scale of 1.0 below, the height of 300 stays 300.
    EXPECT_EQ(qx::pictureOutputForTesting(*core).viewportForTesting().width, 800);
    view->setWindowBackingScaleFactor(1.0);
    EXPECT_EQ(qx::pictureOutputForTesting(*core).viewportForTesting().height, 300);
}

TEST_F(CoreTest, VideoInfoOfTheOpenFileAndSameStateSendsNothing) {
    auto core = makeCore();
    ASSERT_TRUE(openAndSettle(*core, clip()));
    // Announcing a position leaves the state as it is, so the number of recorded events must not
    // move.
    const auto n = delegate->events.size();
    qx::playbackForTesting(*core).announcePositionForTesting();  // position callbacks are optional: the recorder ignores them
    EXPECT_EQ(delegate->events.size(), n);
    EXPECT_NEAR(core->duration(), 2.0, 0.1);
    // Compared exactly, unlike the line above: both must report the very same value, not two
    // separate estimates.
    EXPECT_EQ(core->mediaStatus().videoInfo().duration, core->duration());
}

}  // namespace
}  // namespace coretest

namespace coretest {
namespace {

TEST_F(CoreTest, AnOpenFromTheStopsIdleCallbackLeavesTheOuterOpenItsStart) {
    auto core = makeCore();
    ASSERT_TRUE(openAndSettle(*core, clip()));
    bool nested = false;
    // The outer open first stops the playing session, and that stop's idle callback opens another
    // file from position 0. The outer open then carries on and must replace the nested session
    // without taking over its start.
    delegate->onState = [&](QXPlayerCore& c, QXPlayerState state) {
        if (state == S::QXPlayerStateIdle && !nested) {
            // Set before the open, because replacing the nested session can send idle again.
            nested = true;
            c.openMediaAtURL(platform::Url::fileURL(brimlo::testing::fixturePath("aac.aac").string()), 0, nullptr);
        }
    };
    ASSERT_TRUE(core->openMediaAtURL(platform::Url::fileURL(clip().string()), 0.8, nullptr));
    EXPECT_TRUE(nested);
    // Read before the loop runs, so the start of 0.8 must already be in place when the open
    // returns; the nested open's 0 would show here.
    EXPECT_EQ(core->position(), 0.8);
    EXPECT_EQ(core->currentFilePath(), clip().string());
    ASSERT_TRUE(settle(*core));
    // Time for late work of the nested open, which must not bring its file back.
    loop.runFor(std::chrono::milliseconds(50));
    EXPECT_EQ(core->state(), S::QXPlayerStatePlaying);
    EXPECT_EQ(core->currentFilePath(), clip().string());
}

}  // namespace
}  // namespace coretest
