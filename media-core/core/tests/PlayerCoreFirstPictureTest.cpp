// The first picture of a session through the whole core: the decode thread
// queues it and the main thread puts it on screen at once, with no render tick,
// at the view's size.
#include "CoreTestFixture.hpp"

namespace coretest {
namespace {

class FirstPictureCoreTest : public CoreTest {};

TEST_F(FirstPictureCoreTest, TheFirstDecodedPictureIsPresentedOnceFromTheMainThreadWithoutARenderTick) {
    FakeBehaviour b;
    b.videoDecoderMakesFrames = true;
    auto core = makeCore(b);
    view->setBoundsSize({320, 180});
    view->setWindowBackingScaleFactor(2.0);
    const auto counters = components->counters;
    ASSERT_TRUE(core->openMediaAtURL(platform::Url::fileURL(brimlo::testing::fixturePath("h264_aac.mp4").string()),
                                     0, nullptr));
    ASSERT_TRUE(loop.runUntil([&] { return counters->presentedFrames.load() >= 1; }, std::chrono::seconds(20)));
    // Let the decode thread fill the frame queue: only the first picture is presented here.
    ASSERT_TRUE(loop.runUntil([&] { return qx::videoPipelineForTesting(*core).frames().size() > 0; }, std::chrono::seconds(20)));
    loop.runFor(std::chrono::milliseconds(20));
    EXPECT_EQ(counters->presentedFrames.load(), 1);
    EXPECT_EQ(counters->presentedOnMainThread.load(), 1);
    // Drawn at the view's size although no tick ever brought it.
    EXPECT_EQ(counters->presentedWithoutViewport.load(), 0);
    EXPECT_EQ(counters->viewportWidth.load(), 640);
    EXPECT_EQ(counters->viewportHeight.load(), 360);
    EXPECT_FALSE(qx::sharedSignalsForTesting(*core).decode.firstFramePending.load());
    const auto& last = qx::lastPresentedFrameForTesting(*core);
    EXPECT_NE(last.buffer, nullptr);
    EXPECT_EQ(last.generation, 0);
    core->stop();
    EXPECT_EQ(core->state(), S::QXPlayerStateIdle);
}

TEST_F(FirstPictureCoreTest, WithoutPicturesFromTheDecoderNothingIsPresentedAndTheSessionStillStops) {
    auto core = makeCore();
    const auto counters = components->counters;
    ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath("h264_aac.mp4")));
    ASSERT_TRUE(loop.runUntil([&] { return counters->videoPacketsDecoded.load() > 0; }, std::chrono::seconds(20)));
    EXPECT_EQ(counters->presentedFrames.load(), 0);
    EXPECT_TRUE(qx::sharedSignalsForTesting(*core).decode.firstFramePending.load());
    core->stop();
    EXPECT_EQ(core->state(), S::QXPlayerStateIdle);
}

}  // namespace
}  // namespace coretest
