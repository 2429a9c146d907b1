// The window-drag depth effect through the core: the strengths reach the
// renderer, a picture that is not playing is drawn again at once so the
// effect follows the pointer, a playing one waits for the next tick, and a
// core without a renderer takes the calls without effect.
#include "CoreTestFixture.hpp"

namespace coretest {
namespace {

class WindowDragEffectCoreTest : public CoreTest {};

TEST_F(WindowDragEffectCoreTest, PausedPictureIsRedrawnAtOnceAPlayingOneWaitsForTheTick) {
    FakeBehaviour b;
    b.videoDecoderMakesFrames = true;
    auto core = makeCore(b);
    view->setBoundsSize({320, 180});
    const auto counters = components->counters;
    ASSERT_TRUE(core->openMediaAtURL(platform::Url::fileURL(brimlo::testing::fixturePath("h264_aac_30s.mp4").string()),
                                     0, nullptr));
    ASSERT_TRUE(loop.runUntil([&] { return counters->presentedFrames.load() >= 1; }, std::chrono::seconds(20)));

    core->picture().prewarmWindowDragEffect();
    EXPECT_EQ(counters->dragPrewarms.load(), 1);

    // Playing: the values go to the renderer; the next tick shows them.
    ASSERT_TRUE(loop.runUntil([&] { return core->state() == S::QXPlayerStatePlaying; }, std::chrono::seconds(20)));
    int before = counters->presentedFrames.load();
    core->picture().setWindowDragEffectStrength(0.75, 0.5, 100, 50);
    EXPECT_EQ(counters->presentedFrames.load(), before);
    EXPECT_EQ(counters->dragStrengthCalls.load(), 1);
    EXPECT_EQ(counters->lastDragStrength.load(), 0.75);
    EXPECT_EQ(counters->lastDragColorStrength.load(), 0.5);

    // Paused: the picture on screen is drawn again at once, each time.
    core->transport().pause();
    ASSERT_TRUE(loop.runUntil([&] { return core->state() == S::QXPlayerStatePaused; }, std::chrono::seconds(20)));
    loop.runFor(std::chrono::milliseconds(20));
    before = counters->presentedFrames.load();
    core->picture().setWindowDragEffectStrength(0.25, 0.0, 10, 20);
    EXPECT_EQ(counters->presentedFrames.load(), before + 1);
    core->picture().setWindowDragEffectStrength(0.0, 0.0, 10, 20);
    EXPECT_EQ(counters->presentedFrames.load(), before + 2);
    EXPECT_EQ(counters->lastDragStrength.load(), 0.0);
    core->stop();
}

TEST_F(WindowDragEffectCoreTest, WithoutARendererTheCallsDoNothing) {
    auto core = makeCore({.hasRenderer = false});
    core->picture().prewarmWindowDragEffect();
    core->picture().setWindowDragEffectStrength(1.0, 1.0, 0, 0);
    EXPECT_EQ(components->counters->dragPrewarms.load(), 0);
    EXPECT_EQ(components->counters->dragStrengthCalls.load(), 0);
    EXPECT_EQ(components->counters->presentedFrames.load(), 0);
}

}  // namespace
}  // namespace coretest
