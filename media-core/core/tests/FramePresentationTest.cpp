// Frame routing into the frame queue and the presentation of queued frames
// through a renderer that records what it was given.
#include "core/threads/FramePresentation.hpp"
#include "core/threads/FrameRouting.hpp"
#include "platform/PixelFormat.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Each call makes a new buffer, so comparing the references tells which frame was drawn.
platform::PixelBufferRef makePicture() {
    platform::PixelBufferRef buffer;
    platform::PixelBuffer::create(16, 16, platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, nullptr, &buffer);
    return buffer;
}

// Keeps references to the pictures it is given, refused ones included, so they stay alive and can
// be compared by identity after the presenter has let go.
class RecordingRenderer : public qx::CoreRenderer {
public:
    void configureOutput(const qx::RendererOutputConfig&) override {}
    void synchronizeOutputMode(std::function<void(bool)> completion) override { completion(true); }
    bool isReady() const override { return true; }
    bool renderPixelBuffer(const platform::PixelBufferRef& frame) override {
        // Recorded before the answer is given, so rendered counts attempts and not accepted
        // pictures.
        rendered.push_back(frame);
        return accepts;
    }
    void setCompareBuffer(const platform::PixelBufferRef& frame) override { compareBuffers.push_back(frame); }
    void setCompareSplitEnabled(bool enabled) override { split = enabled; }

    bool accepts = true;
    bool split = false;
    std::vector<platform::PixelBufferRef> rendered, compareBuffers;
};

qx::DecodedFrame frameAt(std::int64_t ptsUs, std::int64_t gen, bool synthetic = false) {
    // The last field is the interpolation epoch. It is 0 here, and syntheticAt below is the
    // variant for tests that depend on it.
    return qx::DecodedFrame{makePicture(), ptsUs, gen, synthetic, 0};
}

// With generation 1 and a target of 10 s, the frame at 10 s of generation 0 fails on generation
// and the one at 9.96 s on time. The fourth frame is the first to pass both.
TEST(FirstPictureTest, OnlyAFrameOfTheCurrentGenerationAtOrAfterTheTargetReachesTheRenderer) {
    auto renderer = std::make_shared<RecordingRenderer>();
    qx::FramePresenter presenter(renderer);
    qx::BoundedQueue<qx::DecodedFrame> queue(6);
    std::vector<platform::PixelBufferRef> buffers;
    // Before a seek to 10 s: an old-generation frame, one just before the target, then two on target.
    for (auto [pts, gen] : {std::pair<std::int64_t, std::int64_t>{5'000'000, 0}, {10'000'000, 0}, {9'960'000, 1},
                            {10'000'000, 1}, {10'040'000, 1}}) {
        auto f = frameAt(pts, gen);
        // A second reference for the test. Once the presenter has dropped a skipped frame, this is
        // the only one left, which the use counts below rely on.
        buffers.push_back(f.buffer);
        queue.push(f);
    }
    ASSERT_TRUE(presenter.presentFirstQualifyingFrame(queue, {1, 10'000'000}));
    ASSERT_EQ(renderer->rendered.size(), 1u);
    EXPECT_EQ(renderer->rendered[0], buffers[3]);
    EXPECT_EQ(queue.size(), 1u);  // the next frame stays for the render tick
    // The skipped frames were released (only the test still holds them).
    for (int i : {0, 1, 2}) EXPECT_EQ(buffers[i].use_count(), 1) << i;
    const auto& last = presenter.lastFrame();
    EXPECT_EQ(last.buffer, buffers[3]);
    EXPECT_EQ(last.generation, 1);
    EXPECT_EQ(last.ptsUs, 10'000'000);
    EXPECT_TRUE(presenter.sessionEverPresented());
    EXPECT_EQ(presenter.lastSubmittedVideoGeneration(), 1);
}

TEST(FirstPictureTest, NothingIsShownWhenNoQueuedFrameQualifies) {
    auto renderer = std::make_shared<RecordingRenderer>();
    qx::FramePresenter presenter(renderer);
    qx::BoundedQueue<qx::DecodedFrame> queue(6);
    // An empty queue gives false at once. The target time of -1 lets any frame from 0 on pass, so
    // only the generation can rule one out below.
    EXPECT_FALSE(presenter.presentFirstQualifyingFrame(queue, {0, -1}));
    queue.push(frameAt(0, 0));
    EXPECT_FALSE(presenter.presentFirstQualifyingFrame(queue, {1, -1}));
    EXPECT_TRUE(renderer->rendered.empty());
    // The frame of the wrong generation was taken out and not put back, so a failed search still
    // uses up stale frames.
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_EQ(presenter.lastFrame().buffer, nullptr);
}

TEST(FramePresentationTest, ARefusedFrameIsStillRecordedForTheRetryAndRedraws) {
    auto renderer = std::make_shared<RecordingRenderer>();
    renderer->accepts = false;
    qx::FramePresenter presenter(renderer);
    const auto f = frameAt(40'000, 3);
    EXPECT_FALSE(presenter.presentDecodedFrame(f));
    // The refusal is remembered together with the picture, while sessionEverPresented waits for a
    // frame that the renderer accepts.
    EXPECT_TRUE(presenter.presentRetryPending());
    EXPECT_FALSE(presenter.sessionEverPresented());
    EXPECT_EQ(presenter.lastFrame().buffer, f.buffer);
    renderer->accepts = true;
    EXPECT_TRUE(presenter.presentDecodedFrame(f));
    EXPECT_FALSE(presenter.presentRetryPending());
    presenter.resetForSession();
    EXPECT_EQ(presenter.lastFrame().buffer, nullptr);
    // -1 stands for no submission, as generation 0 is a valid one.
    EXPECT_EQ(presenter.lastSubmittedVideoGeneration(), -1);
}

// Follows one presenter through generations 2 and 3. A real frame becomes the comparison source,
// generated frames of the same generation are shown against it, and a change of generation or
// turning interpolation off must clear what the renderer holds.
TEST(FramePresentationTest, TheLastRealFrameIsTheComparisonSourceOfGeneratedFramesOfItsGeneration) {
    auto renderer = std::make_shared<RecordingRenderer>();
    qx::FramePresenter presenter(renderer);
    presenter.setMotionCompareEnabled(true, false);
    EXPECT_TRUE(renderer->split);
    const auto real = frameAt(0, 2);
    presenter.presentDecodedFrame(real, /*interpolationCommitted=*/true);
    EXPECT_EQ(presenter.compareRealFrame(), real.buffer);
    presenter.presentDecodedFrame(frameAt(20'000, 2, true), true);
    ASSERT_EQ(renderer->compareBuffers.size(), 1u);
    EXPECT_EQ(renderer->compareBuffers[0], real.buffer);
    // A generated frame of another generation, then a real one: the comparison is taken away once.
    presenter.presentDecodedFrame(frameAt(60'000, 3, true), true);
    // This real frame also becomes the source for generation 3, which the generated frame at 100
    // ms is compared with further down.
    presenter.presentDecodedFrame(frameAt(80'000, 3), true);
    ASSERT_EQ(renderer->compareBuffers.size(), 2u);
    EXPECT_EQ(renderer->compareBuffers[1], nullptr);
    // Turned on while paused: the last frame is drawn again at once.
    const std::size_t drawn = renderer->rendered.size();
    // The second argument asks for the redraw. It was false in the first call, when there was no
    // frame to draw yet.
    presenter.setMotionCompareEnabled(true, true);
    EXPECT_EQ(renderer->rendered.size(), drawn + 1);
    // Interpolation turned off: the comparison source goes, and the renderer's comparison with it.
    presenter.presentDecodedFrame(frameAt(100'000, 3, true), true);
    // Makes sure the renderer holds a comparison again, so that the release below has something to
    // clear.
    ASSERT_EQ(renderer->compareBuffers.back(), presenter.compareRealFrame());
    const std::size_t compares = renderer->compareBuffers.size();
    presenter.releaseCompareFrame();
    EXPECT_EQ(presenter.compareRealFrame(), nullptr);
    ASSERT_EQ(renderer->compareBuffers.size(), compares + 1);
    EXPECT_EQ(renderer->compareBuffers.back(), nullptr);
    presenter.releaseCompareFrame();
    EXPECT_EQ(renderer->compareBuffers.size(), compares + 1) << "cleared once";
}

// Like frameAt, but marked synthetic and stamped with the policy epoch it was made under.
qx::DecodedFrame syntheticAt(std::int64_t ptsUs, std::int64_t gen, std::uint64_t epoch) {
    return qx::DecodedFrame{makePicture(), ptsUs, gen, true, epoch};
}

// From the motion-frame queue the first picture skips synthetic frames made
// under another policy (counted as dropped); real frames and those of the
// current epoch qualify.
TEST(FirstPictureTest, FromTheMotionQueueSyntheticFramesMustBeOfTheCurrentPolicy) {
    // The target asks for epoch 5. A head of epoch 4 is skipped, and so is one of epoch 5 once
    // interpolation is off, so both conditions have to hold. The real frame behind it is the
    // fallback.
    struct Case {
        const char* name;
        bool interpolationOn;
        std::uint64_t headEpoch;
        bool headShown;
    };
    const Case cases[] = {
        {"current epoch", true, 5, true},
        {"older epoch", true, 4, false},
        {"interpolation no longer requested", false, 5, false},
    };
    for (const Case& c : cases) {
        auto renderer = std::make_shared<RecordingRenderer>();
        qx::QXFrameGeneratorCounters counters;
        qx::FramePresenter presenter(renderer);
        presenter.setGeneratorCounters(&counters);
        qx::BoundedQueue<qx::DecodedFrame> motion(6);
        auto head = syntheticAt(0, 1, c.headEpoch);
        motion.push(head);
        auto real = frameAt(20'000, 1);
        motion.push(real);
        // Generation 1 from any time on, so both queued frames pass these two tests and the policy
        // alone decides about the head.
        const qx::FirstFrameTarget target{1, -1, true, c.interpolationOn, 5};
        ASSERT_TRUE(presenter.presentFirstQualifyingFrame(motion, target)) << c.name;
        EXPECT_EQ(presenter.lastFrame().synthetic, c.headShown) << c.name;
        EXPECT_EQ(presenter.lastFrame().ptsUs, c.headShown ? 0 : 20'000) << c.name;
        EXPECT_EQ(counters.dropped.load(), c.headShown ? 0u : 1u) << c.name;
        // Only synthetic frames enter this count: when the real frame is shown instead, it stays
        // at 0.
        EXPECT_EQ(counters.presented.load(), c.headShown ? 1u : 0u) << c.name;
    }
}

// A refused synthetic frame is retried by the tick unless something else
// takes its place (a newer frame, a seek, interpolation turned off, a new
// policy): then it counts as dropped, once.
TEST(FramePresentationTest, ARefusedSyntheticFrameThatIsNeverRetriedCountsAsDropped) {
    enum class Then { newerFrame, seek, leftBehind, turnedOff, newPolicy, samePolicy };
    struct Case {
        const char* name;
        Then then;
        std::uint64_t dropped;
        bool retryPending;
    };
    const Case cases[] = {
        {"a newer frame is presented", Then::newerFrame, 1, false},
        {"a seek forgets it", Then::seek, 1, false},
        {"a seek left its generation behind", Then::leftBehind, 1, false},
        {"interpolation turned off", Then::turnedOff, 1, false},
        {"the policy epoch moved", Then::newPolicy, 1, false},
        {"the policy holds", Then::samePolicy, 0, true},
    };
    for (const Case& c : cases) {
        auto renderer = std::make_shared<RecordingRenderer>();
        qx::QXFrameGeneratorCounters counters;
        qx::FramePresenter presenter(renderer);
        presenter.setGeneratorCounters(&counters);
        renderer->accepts = false;
        // A refusal alone counts as neither presented nor dropped, because the frame may still be
        // retried.
        EXPECT_FALSE(presenter.presentDecodedFrame(syntheticAt(20'000, 1, 3), true)) << c.name;
        ASSERT_TRUE(presenter.presentRetryPending()) << c.name;
        // Accepting again, so a later presentation fails or succeeds by the presenter's own
        // decision and not by another refusal.
        renderer->accepts = true;
        switch (c.then) {
        case Then::newerFrame: presenter.presentDecodedFrame(frameAt(40'000, 1), true); break;
        case Then::seek: presenter.forgetLastFrame(); break;
        case Then::leftBehind:
            presenter.giveUpRetry();
            EXPECT_EQ(presenter.lastFrame().ptsUs, 20'000) << c.name;  // still there for redraws
            break;
        case Then::turnedOff:
            // True reports that a pending retry was given up. The test after this one gets false,
            // as nothing was pending there.
            EXPECT_TRUE(presenter.interpolationTurnedOff()) << c.name;
            EXPECT_FALSE(presenter.lastFrame().synthetic) << c.name;
            EXPECT_EQ(presenter.lastFrame().interpolationEpoch, 0u) << c.name;
            EXPECT_EQ(presenter.lastFrame().ptsUs, 20'000) << c.name;
            break;
        // The refused frame was made under epoch 3, so epoch 4 makes it stale, while epoch 3 in
        // the next case leaves the retry standing.
        case Then::newPolicy: EXPECT_TRUE(presenter.abandonStaleSyntheticRetry(true, 4)) << c.name; break;
        case Then::samePolicy: EXPECT_FALSE(presenter.abandonStaleSyntheticRetry(true, 3)) << c.name; break;
        }
        EXPECT_EQ(counters.dropped.load(), c.dropped) << c.name;
        EXPECT_EQ(presenter.presentRetryPending(), c.retryPending) << c.name;
        // Stays at 0 even where the newer frame is accepted, since that one is real.
        EXPECT_EQ(counters.presented.load(), 0u) << c.name;
    }
    // A retried synthetic frame that is accepted at last counts as presented.
    auto renderer = std::make_shared<RecordingRenderer>();
    qx::QXFrameGeneratorCounters counters;
    qx::FramePresenter presenter(renderer);
    presenter.setGeneratorCounters(&counters);
    renderer->accepts = false;
    presenter.presentDecodedFrame(syntheticAt(20'000, 1, 3), true);
    renderer->accepts = true;
    EXPECT_TRUE(presenter.retryLastFrame());
    EXPECT_EQ(counters.presented.load(), 1u);
    EXPECT_EQ(counters.dropped.load(), 0u);
}

// Turning interpolation off with no retry pending still makes the picture on
// screen a real one; nothing is counted.
TEST(FramePresentationTest, TurningInterpolationOffMakesTheShownFrameReal) {
    auto renderer = std::make_shared<RecordingRenderer>();
    qx::QXFrameGeneratorCounters counters;
    qx::FramePresenter presenter(renderer);
    presenter.setGeneratorCounters(&counters);
    EXPECT_TRUE(presenter.presentDecodedFrame(syntheticAt(20'000, 1, 3), true));
    // The return value says whether a retry was given up, not whether the frame changed: the shown
    // frame turns real all the same.
    EXPECT_FALSE(presenter.interpolationTurnedOff());
    EXPECT_FALSE(presenter.lastFrame().synthetic);
    EXPECT_EQ(presenter.lastFrame().interpolationEpoch, 0u);
    EXPECT_EQ(counters.dropped.load(), 0u);
    EXPECT_EQ(counters.presented.load(), 1u);
}

// Sends frames through one environment whose interpolation hook can be switched. Declined frames
// must reach the queue with generation 4 and epoch 7, and taken ones must stay out of it.
TEST(FrameRoutingTest, FramesGoToTheQueueWithTheirGenerationOrToTheInterpolationPath) {
    std::atomic<bool> running{true};
    qx::BoundedQueue<qx::DecodedFrame> frames(6);
    int wakes = 0;
    std::vector<qx::DecodedFrame> interpolated;
    bool interpolationOn = false;
    qx::FrameRoutingEnv env{running, frames, 7,
                            [&](qx::DecodedFrame& f, std::uint8_t, bool) {
                                // Declining leaves the frame untouched so it can still be queued.
                                // It is moved from only when the hook answers true.
                                if (!interpolationOn) return false;
                                interpolated.push_back(std::move(f));
                                return true;
                            },
                            [&] { ++wakes; },
                            {},
                            nullptr};
    EXPECT_EQ(qx::routeDecodedFrame(env, {makePicture(), 40'000}, 4), qx::RouteResult::queued);
    qx::DecodedFrame out;
    // With a wait of 0 the frame has to be in the queue already.
    ASSERT_TRUE(frames.popFor(out, 0));
    EXPECT_EQ(out.ptsUs, 40'000);
    EXPECT_EQ(out.generation, 4);
    EXPECT_EQ(out.interpolationEpoch, 7u);
    EXPECT_FALSE(out.synthetic);
    EXPECT_EQ(wakes, 1);

    interpolationOn = true;
    EXPECT_EQ(qx::routeDecodedFrame(env, {makePicture(), 80'000}, 4), qx::RouteResult::interpolated);
    // A frame taken by the interpolation path must not be queued as well, or it would be shown
    // twice.
    EXPECT_EQ(frames.size(), 0u);
    ASSERT_EQ(interpolated.size(), 1u);

    // No picture, a stopped session or a closed queue: released, nobody woken.
    interpolationOn = false;
    EXPECT_EQ(qx::routeDecodedFrame(env, {nullptr, 0}, 4), qx::RouteResult::dropped);
    // The session still runs here, so the closed queue alone causes the next drop.
    frames.close();
    EXPECT_EQ(qx::routeDecodedFrame(env, {makePicture(), 120'000}, 4), qx::RouteResult::dropped);
    running.store(false);
    // Open again while running is already false, so the last drop can come only from the stopped
    // session.
    frames.reopen();
    EXPECT_EQ(qx::routeDecodedFrame(env, {makePicture(), 160'000}, 4), qx::RouteResult::dropped);
    EXPECT_EQ(frames.size(), 0u);
    // Still the one wake of the first queued frame: neither the interpolated frame nor the dropped
    // ones added to it.
    EXPECT_EQ(wakes, 1);
}

}  // namespace
