// Frame interpolation's hand-off in the core: the motion-frame queue's size,
// and with fake components, a mode change while a file plays moves the
// decoded pictures to the generator and its frames into the motion-frame
// queue, and back.
#include "CoreTestFixture.hpp"

#include <chrono>
#include <set>

namespace coretest {
namespace {

using namespace std::chrono_literals;

TEST(InterpolationHandoffSize, MotionQueueHoldsAboutAnEighthOfASecondAtTwiceTheRate) {
    struct Case {
        int width, height;
        double fps;
        int preferred, minimum;
    };
    // bytes per frame w*h*3; display frames ceil(2 * fps * 0.125), 8 without a rate.
    const Case cases[] = {
        {1920, 1080, 24.0, 8, 6},   // 75 MiB would hold 12 frames: capped at 8
        {3840, 2160, 60.0, 6, 8},   // 150 MiB holds 6 of the 15 wanted
        {7680, 4320, 30.0, 2, 8},   // one frame fits 75 MiB: never below 2
        {0, 0, 0.0, 8, 8},          // nothing known
        {640, 360, 4.0, 8, 2},      // a slow stream's minimum
    };
    for (const auto& c : cases) {
        const auto size = qx::InterpolationHandoff::motionQueueSize(c.width, c.height, c.fps);
        EXPECT_EQ(size.preferred, c.preferred) << c.width << "x" << c.height << " at " << c.fps;
        EXPECT_EQ(size.minimum, c.minimum) << c.width << "x" << c.height << " at " << c.fps;
        EXPECT_EQ(size.bytesPerFrame, static_cast<std::int64_t>(std::max(c.width, 1)) * std::max(c.height, 1) * 3);
    }
}

class InterpolationCoreTest : public CoreTest {
protected:
    std::unique_ptr<QXPlayerCore> makeInterpolatingCore(bool available) {
        FakeBehaviour behaviour;
        behaviour.videoDecoderMakesFrames = true;
        components = std::make_shared<FakeComponents>(behaviour);
        components->interpolationAvailable = available;
        view = std::make_shared<QXHeadlessHostView>();
        auto core = qx::makePlayerCoreForTesting(view, false, components);
        core->setDelegate(delegate);
        return core;
    }
    static const std::filesystem::path& clip() {
        static const auto path = brimlo::testing::fixturePath("h264_aac.mp4");
        return path;
    }
    // Source frames the generator passed on, with or without a pair.
    static std::uint64_t passedOn(qx::PlayerCoreInner& inner) {
        auto& counters = inner.frameGenerator()->counters();
        return counters.bypassed.load() + counters.generated.load();
    }
};

TEST_F(InterpolationCoreTest, SwitchingOnAndOffWhilePlayingMovesThePicturesBetweenTheQueues) {
    auto core = makeInterpolatingCore(true);
    auto& inner = qx::innerForTesting(*core);
    ASSERT_TRUE(openAndSettle(*core, clip()));
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    EXPECT_EQ(inner.interpolation()->committedMode(), 0);
    EXPECT_EQ(inner.interpolation()->motionFrames(), nullptr);
    // The frame queue fills (no display link runs here).
    ASSERT_TRUE(loop.runUntil([&] { return inner.video().frames().size() >= 4; }, 20s));
    const std::uint64_t epoch = inner.interpolation()->policyEpoch();

    // Stands in for the render tick: takes a queued picture off the queue
    // the core presents from; none may come twice.
    std::set<std::int64_t> taken;
    bool twice = false;
    auto takeQueued = [&] {
        const auto motion = inner.motionSource();
        auto& source = motion ? *motion : inner.video().frames();
        qx::DecodedFrame frame;
        if (source.popFor(frame, 0)) twice |= !taken.insert(frame.ptsUs).second;
    };

    inner.setFrameInterpolationMode(1);
    EXPECT_EQ(inner.frameInterpolationMode(), 1);
    EXPECT_EQ(inner.interpolation()->policyEpoch(), epoch + 1);
    // The decode thread applies the change, the main thread commits it: the
    // queued pictures move into the motion-frame queue, and the generator's
    // frames follow them there.
    ASSERT_TRUE(loop.runUntil([&] { return inner.interpolation()->committedMode() == 1; }, 20s));
    ASSERT_NE(inner.interpolation()->motionFrames(), nullptr);
    EXPECT_EQ(inner.video().frames().size(), 0u);
    EXPECT_GT(inner.interpolation()->motionFrames()->size(), 0u);
    EXPECT_TRUE(loop.runUntil(
        [&] {
            takeQueued();
            return passedOn(inner) >= 10;
        },
        20s));
    // The generator's frames fill the motion-frame queue again.
    EXPECT_TRUE(loop.runUntil([&] { return inner.interpolation()->motionFrames()->size() >= 4; }, 20s));
    EXPECT_FALSE(twice);
    // The same request again changes nothing.
    inner.setFrameInterpolationMode(1);
    EXPECT_EQ(inner.interpolation()->policyEpoch(), epoch + 1);

    // Off: the motion-frame queue goes, its pictures and the later ones come
    // through the frame queue.
    inner.setFrameInterpolationMode(2);
    EXPECT_EQ(inner.frameInterpolationMode(), 0);
    ASSERT_TRUE(loop.runUntil([&] { return inner.interpolation()->committedMode() == 0; }, 20s));
    EXPECT_EQ(inner.interpolation()->motionFrames(), nullptr);
    EXPECT_GE(inner.video().frames().size(), 4u);
    const std::size_t before = taken.size();
    const std::uint64_t passed = passedOn(inner);
    EXPECT_TRUE(loop.runUntil(
        [&] {
            takeQueued();
            return taken.size() >= before + 4;
        },
        20s));
    EXPECT_FALSE(twice);
    EXPECT_EQ(passedOn(inner), passed);

    // A stop with interpolation on ends the session at once; the next file
    // starts with it on again.
    inner.setFrameInterpolationMode(1);
    ASSERT_TRUE(loop.runUntil([&] { return inner.interpolation()->committedMode() == 1; }, 20s));
    core->stop();
    EXPECT_EQ(core->state(), S::QXPlayerStateIdle);
    EXPECT_EQ(inner.interpolation()->motionFrames(), nullptr);
    EXPECT_EQ(inner.interpolation()->committedMode(), 0);
    ASSERT_TRUE(openAndSettle(*core, clip()));
    ASSERT_TRUE(loop.runUntil([&] { return inner.interpolation()->committedMode() == 1; }, 20s));
    EXPECT_TRUE(loop.runUntil([&] { return inner.interpolation()->motionFrames()->size() > 0; }, 20s));
    EXPECT_EQ(delegate->failures(), 0);
}

// Without an engine on this system the mode stays off and the pictures keep
// to the frame queue.
TEST_F(InterpolationCoreTest, AnUnavailableEngineKeepsInterpolationOff) {
    auto core = makeInterpolatingCore(false);
    auto& inner = qx::innerForTesting(*core);
    EXPECT_FALSE(inner.frameInterpolationAvailable());
    ASSERT_TRUE(openAndSettle(*core, clip()));
    inner.setFrameInterpolationMode(1);
    EXPECT_EQ(inner.frameInterpolationMode(), 0);
    EXPECT_TRUE(loop.runUntil([&] { return inner.video().frames().size() > 0; }, 20s));
    EXPECT_EQ(inner.interpolation()->motionFrames(), nullptr);
    EXPECT_EQ(passedOn(inner), 0u);
}

}  // namespace
}  // namespace coretest
