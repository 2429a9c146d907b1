// The window's state through the core: hiding and showing, the redraw of a
// picture that stands still when the layout changes, the surface cleared
// between files, whether a picture of the session was presented, and whether
// playback is settled enough for the window's background work.
#include "SeekTestSupport.hpp"
#include "core/playback/PictureOutput.hpp"
#include "core/session/PlayerCoreAccess.hpp"

#include "core/policies/DemuxPrefetchPolicy.hpp"

namespace coretest {
namespace {

// Adds a way to show a picture without the display link: it is queued, popped and presented within
// one call, so a test knows exactly which picture was handed over and when.
class VisibilityCoreTest : public SeekCoreTest {
protected:
    // Hands a picture of the current seek generation to the renderer, as the tick would.
    static bool presentPicture(QXPlayerCore& core, std::int64_t ptsUs) {
        auto& signals = qx::sharedSignalsForTesting(core);
        auto& videoPipeline = qx::videoPipelineForTesting(core);
        queueFrame(core, ptsUs, signals.seekGeneration.load());
        qx::DecodedFrame frame;
        // True only if the queue gave a picture and the picture output accepted it; with an empty
        // queue nothing is presented.
        return videoPipeline.frames().popFor(frame, 0) && qx::pictureOutputForTesting(core).present(frame);
    }
};

// Hiding must suspend the drawing without starting one, and showing must resume it with exactly
// one kick. The same visibility also has to reach the inputs of the index prefetch, which are read
// in both states.
TEST_F(VisibilityCoreTest, HidingSuspendsDrawingAndShowingDrawsTheWaitingPictureAtOnce) {
    auto core = playingCore();
    auto& signals = qx::sharedSignalsForTesting(*core);
    auto& c = *components->counters;
    ASSERT_TRUE(presentPicture(*core, 0));

    core->picture().setWindowVisibleForRendering(false);
    EXPECT_TRUE(c.submitsSuspended.load());
    EXPECT_EQ(c.submitKicks.load(), 0);
    EXPECT_FALSE(core->picture().windowVisibleForRendering());
    EXPECT_FALSE(qx::indexPrefetchInputsForTesting(*core, signals.openGeneration.load()).visibleForRendering);
    // Pictures keep being handed over while hidden (the renderer keeps the newest).
    EXPECT_TRUE(presentPicture(*core, 40'000));

    core->picture().setWindowVisibleForRendering(true);
    EXPECT_FALSE(c.submitsSuspended.load());
    EXPECT_EQ(c.submitKicks.load(), 1) << "the waiting picture is drawn without waiting for a tick";
    EXPECT_TRUE(qx::indexPrefetchInputsForTesting(*core, signals.openGeneration.load()).visibleForRendering);
    core->stop();
}

// The rows build on each other, since each compares its size with the one the renderer was last
// told. Going from 320 to 640 redraws once, and 640 again does nothing. Empty bounds are ignored,
// so the renderer keeps 640. While playing, this call changes neither the picture nor the size.
TEST_F(VisibilityCoreTest, ALayoutChangeRedrawsAStillPictureOnlyAtANewPixelSize) {
    auto core = playingCore();
    auto& c = *components->counters;
    // At a scale of 1.0 points and pixels are the same number, so the widths in the table can be
    // compared directly with the bounds.
    view->setWindowBackingScaleFactor(1.0);
    ASSERT_TRUE(presentPicture(*core, 0));
    core->transport().pause();
    ASSERT_EQ(core->state(), S::QXPlayerStatePaused);
    // Tells the renderer the view's size before the table starts. Otherwise the first row could
    // count as a new size and redraw.
    qx::pictureOutputForTesting(*core).fitRendererToView();

    struct Row {
        const char* what;
        QXSize bounds;
        bool play;
        int redraws;  // pictures handed over by the layout change
        int width;    // the drawable width the renderer knows afterwards
    } rows[] = {
        {"same pixel size", {320, 240}, false, 0, 320},
        {"wider", {640, 360}, false, 1, 640},
        {"same again", {640, 360}, false, 0, 640},
        {"empty", {0, 360}, false, 0, 640},
        {"playing: the tick follows the size", {800, 450}, true, 0, 640},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // Playing is not undone afterwards, so this row has to stay the last one.
        if (r.play) core->transport().play();
        view->setBoundsSize(r.bounds);
        // The count runs over the whole session and includes the picture shown before the pause,
        // so only the difference belongs to this row.
        const int before = c.presentedFrames.load();
        core->picture().notePausedLayoutChange();
        EXPECT_EQ(c.presentedFrames.load() - before, r.redraws);
        EXPECT_EQ(c.viewportWidth.load(), r.width);
    }
    core->stop();
}

// Paused and resized to 640 by 360, the change that redraws once in the test before; the only
// thing lacking is a picture to draw again.
TEST_F(VisibilityCoreTest, ALayoutChangeWithoutAPictureDrawsNothing) {
    auto core = playingCore();
    auto& c = *components->counters;
    core->transport().pause();
    view->setBoundsSize({640, 360});
    const int before = c.presentedFrames.load();
    core->picture().notePausedLayoutChange();
    EXPECT_EQ(c.presentedFrames.load(), before);
    core->stop();
}

// The flag belongs to the session: a seek keeps it, and the next open resets it even though that
// session is already playing.
TEST_F(VisibilityCoreTest, APresentedPictureCountsUntilTheNextOpenAndTheSurfaceClearsToBlack) {
    auto core = playingCore();
    EXPECT_FALSE(core->mediaStatus().hasEverPresentedThisSession());
    ASSERT_TRUE(presentPicture(*core, 0));
    EXPECT_TRUE(core->mediaStatus().hasEverPresentedThisSession());
    core->transport().seekTo(1.0);
    ASSERT_TRUE(waitDemuxServed(*core));
    EXPECT_TRUE(core->mediaStatus().hasEverPresentedThisSession()) << "a seek forgets the picture, not that one was shown";

    core->closeMediaSession();
    core->picture().clearVideoSurface();
    // A total of one means that the explicit call did the clearing; the open, the seek and the
    // close before it added none.
    EXPECT_EQ(components->counters->clearsToBlack.load(), 1);
    ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath("h264_aac.mp4")));
    EXPECT_FALSE(core->mediaStatus().hasEverPresentedThisSession());
    core->stop();
}

// Stricter than the background-idle query of the transport tests: an idle or stopped core counts
// as idle there but is not ready here, because the scan wants a session that is open and settled.
TEST_F(VisibilityCoreTest, BackgroundScanWaitsForASettledSession) {
    auto core = makeRecordingCore();
    auto& signals = qx::sharedSignalsForTesting(*core);
    auto& demuxPump = qx::demuxPumpForTesting(*core);
    auto& sig = signals.decode;
    EXPECT_FALSE(core->mediaStatus().backgroundDirectoryScanReady()) << "idle";

    ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath("h264_aac.mp4")));
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    EXPECT_FALSE(core->mediaStatus().backgroundDirectoryScanReady()) << "first picture pending";
    ASSERT_TRUE(presentPicture(*core, 0));
    // The picture was handed over without the tick, so the test also clears the pending flag
    // itself.
    sig.firstFramePending.store(false);
    // The short clip is read to its end at once: the thin queue no longer matters.
    ASSERT_TRUE(loop.runUntil([&] { return demuxPump.atEof(); }, std::chrono::seconds(20)));
    EXPECT_TRUE(core->mediaStatus().backgroundDirectoryScanReady()) << "read to the end";
    // Any target of 0 or more would stand for a catch-up in progress, here to 0.5 s; -1 means
    // none. It is put back before the pause so that the paused check is not held up by it.
    sig.catchUpTargetUs.store(500'000);
    EXPECT_FALSE(core->mediaStatus().backgroundDirectoryScanReady()) << "catching up";
    sig.catchUpTargetUs.store(-1);

    core->transport().pause();
    EXPECT_TRUE(core->mediaStatus().backgroundDirectoryScanReady()) << "paused";
    core->stop();
    EXPECT_FALSE(core->mediaStatus().backgroundDirectoryScanReady()) << "stopped";

    // Without video there is no first picture to wait for, so the session is ready as soon as it
    // plays, with no picture presented and no flag cleared by hand.
    ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath("aac.aac")));
    ASSERT_TRUE(core->mediaStatus().audioOnlySession());
    EXPECT_TRUE(core->mediaStatus().backgroundDirectoryScanReady()) << "audio-only, playing";
    core->stop();
}

}  // namespace
}  // namespace coretest
