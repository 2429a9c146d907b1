// Frame interpolation's hand-off in the core: the motion-frame queue's size,
// and with fake components, a mode change while a file plays moves the
// decoded pictures to the generator and its frames into the motion-frame
// queue, and back.
#include "CoreTestFixture.hpp"

#include "output/InterpolationStatusTexts.hpp"
#include "platform/PixelFormat.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace coretest {
namespace {

using namespace std::chrono_literals;

// A hand-off without a core: its links point at this object's own values, and
// it counts the change notices it sends.
struct LoneHandoff {
    explicit LoneHandoff(std::int64_t seekGeneration = 0) : generation(seekGeneration) {
        qx::InterpolationHandoff::Links links;
        links.running = &running;
        links.catchUpTargetUs = &catchUp;
        links.frames = &frames;
        links.seekGeneration = &generation;
        links.changed = [this] { changes.fetch_add(1); };
        handoff = std::make_shared<qx::InterpolationHandoff>(links);
    }
    std::atomic<bool> running{true};
    std::atomic<std::int64_t> catchUp{-1}, generation;
    qx::BoundedQueue<qx::DecodedFrame> frames{6};
    std::atomic<int> changes{0};
    std::shared_ptr<qx::InterpolationHandoff> handoff;
};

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

// The generator and the decode thread's policy both set the status: a
// reader's snapshot holds one call's code, flag and text, never a mix.
TEST(InterpolationHandoffStatus, CodeFlagAndTextComeFromOneCall) {
    LoneHandoff lone;
    const auto& handoff = lone.handoff;
    std::atomic<bool> stop{false};
    auto setter = [&](char tag, int code, bool active) {
        for (int i = 0; i < 3000; ++i) handoff->setWorkerStatus(std::string(1, tag) + std::to_string(i), active, code);
    };
    int mixed = 0, seen = 0;
    std::thread reader([&] {
        while (!stop.load()) {
            const auto status = handoff->workerStatusSnapshot();
            if (status.code < 0) continue;
            ++seen;
            const bool fromA = status.text.front() == 'A';
            if (status.code != (fromA ? 1 : 2) || status.active != fromA) ++mixed;
        }
    });
    std::thread a(setter, 'A', 1, true), b(setter, 'B', 2, false);
    a.join();
    b.join();
    stop = true;
    reader.join();
    EXPECT_EQ(mixed, 0) << "of " << seen;
}

// The generator withdraws its status at engine teardown (code -1): its own
// text gives way to the session start's, flag and code with it; a text the
// mode control set after resetting the status (a refusal) stays.
TEST(InterpolationHandoffStatus, WithdrawalReplacesOnlyTheGeneratorsOwnText) {
    struct Case {
        const char* name;
        bool workerStatusStands;
        const char* coreText;  // set by the core after the generator's status (null: none)
        const char* expectedText;
        int changes;
    };
    const Case cases[] = {
        {"the generator's active status", true, nullptr, "withdrawn", 2},
        {"the mode control's refusal", false, "refused", "refused", 0},
        // The core's text over a status the generator published (a turn-off
        // because the computer could not keep up) outlives the engine.
        {"the core's text over the generator's", true, "cannot keep up", "cannot keep up", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoneHandoff lone;
        const auto& handoff = lone.handoff;
        if (c.workerStatusStands) handoff->setWorkerStatus("on", true, qx::kStatusActive);
        if (c.coreText) handoff->setStatusText(c.coreText);
        handoff->setWorkerStatus("withdrawn", false, qx::kStatusNone);
        const auto status = handoff->workerStatusSnapshot();
        EXPECT_EQ(status.text, c.expectedText);
        EXPECT_EQ(status.code, qx::kStatusNone);
        EXPECT_FALSE(status.active);
        EXPECT_EQ(lone.changes.load(), c.changes);
    }
}

// Every current picture the decode thread routes tells whether the video is
// above interpolation's size limit; a change is announced, a picture of an
// old seek generation says nothing.
TEST(InterpolationHandoffSize, EachCurrentPictureTellsWhetherItIsAboveTheSizeLimit) {
    LoneHandoff lone(5);
    const auto& handoff = lone.handoff;
    struct Case {
        int width, height;
        std::int64_t generation;
        bool limited;
        int changes;
    };
    const Case cases[] = {
        {4096, 2160, 5, false, 0},  // at the limit
        {4096, 2304, 5, true, 1},   // short side above 2160
        {4096, 2304, 5, true, 1},   // no change, no notice
        {1920, 1080, 4, true, 1},   // an old generation's picture
        {2160, 4096, 5, false, 2},  // portrait at the limit
        {4097, 1000, 5, true, 3},   // long side above 4096
    };
    for (const auto& c : cases) {
        qx::DecodedFrame frame;
        platform::PixelBuffer::create(c.width, c.height, platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange,
                                      nullptr, &frame.buffer);
        ASSERT_TRUE(frame.buffer);
        frame.generation = c.generation;
        // Without a generator every picture goes on to the frame queue.
        EXPECT_FALSE(handoff->route(frame, 1, true));
        EXPECT_EQ(handoff->decodedResolutionLimited(), c.limited) << c.width << "x" << c.height;
        EXPECT_EQ(lone.changes.load(), c.changes) << c.width << "x" << c.height;
    }
    handoff->clearDecodedResolutionLimited();
    EXPECT_FALSE(handoff->decodedResolutionLimited());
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
    // The video packets' times of a file, in file order.
    static std::vector<std::int64_t> videoPacketTimes(const std::filesystem::path& path) {
        std::vector<std::int64_t> times;
        AVFormatContext* ctx = nullptr;
        if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return times;
        if (avformat_find_stream_info(ctx, nullptr) >= 0) {
            const int video = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
            AVPacket* packet = av_packet_alloc();
            while (video >= 0 && packet && av_read_frame(ctx, packet) >= 0) {
                if (packet->stream_index == video) times.push_back(packet->pts);
                av_packet_unref(packet);
            }
            av_packet_free(&packet);
        }
        avformat_close_input(&ctx);
        return times;
    }
    static const std::filesystem::path& clip() {
        static const auto path = brimlo::testing::fixturePath("h264_aac.mp4");
        return path;
    }
    // Source frames the generator passed on, with or without a pair.
    static std::uint64_t passedOn(QXPlayerCore& core) {
        return qx::frameGeneratorForTesting(core)->counters().forwarded.load();
    }
};

TEST_F(InterpolationCoreTest, SwitchingOnAndOffWhilePlayingMovesThePicturesBetweenTheQueues) {
    auto core = makeInterpolatingCore(true);
    auto& interpolation = qx::interpolationForTesting(*core);
    auto& videoPipeline = qx::videoPipelineForTesting(*core);
    ASSERT_TRUE(openAndSettle(*core, clip()));
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    EXPECT_EQ(interpolation->committedMode(), 0);
    EXPECT_EQ(interpolation->motionFrames(), nullptr);
    // The frame queue fills (no display link runs here).
    ASSERT_TRUE(loop.runUntil([&] { return videoPipeline.frames().size() >= 4; }, 20s));
    const std::uint64_t epoch = interpolation->policyEpoch();

    // Stands in for the render tick: takes a queued picture off the queue
    // the core presents from; none may come twice.
    std::set<std::int64_t> taken;
    bool twice = false;
    auto takeQueued = [&] {
        const auto motion = interpolation->motionSource();
        auto& source = motion ? *motion : videoPipeline.frames();
        qx::DecodedFrame frame;
        if (source.popFor(frame, 0)) twice |= !taken.insert(frame.ptsUs).second;
    };

    core->picture().setFrameInterpolationMode(1);
    EXPECT_EQ(core->picture().frameInterpolationMode(), 1);
    EXPECT_EQ(interpolation->policyEpoch(), epoch + 1);
    // The decode thread applies the change, the main thread commits it: the
    // queued pictures move into the motion-frame queue, and the generator's
    // frames follow them there.
    ASSERT_TRUE(loop.runUntil([&] { return interpolation->committedMode() == 1; }, 20s));
    ASSERT_NE(interpolation->motionFrames(), nullptr);
    EXPECT_EQ(videoPipeline.frames().size(), 0u);
    EXPECT_GT(interpolation->motionFrames()->size(), 0u);
    EXPECT_TRUE(loop.runUntil(
        [&] {
            takeQueued();
            return passedOn(*core) >= 10;
        },
        20s));
    // The generator's frames fill the motion-frame queue again.
    EXPECT_TRUE(loop.runUntil([&] { return interpolation->motionFrames()->size() >= 4; }, 20s));
    EXPECT_FALSE(twice);
    // The same request again changes nothing.
    core->picture().setFrameInterpolationMode(1);
    EXPECT_EQ(interpolation->policyEpoch(), epoch + 1);

    // Off: the motion-frame queue goes, its pictures and the later ones come
    // through the frame queue.
    core->picture().setFrameInterpolationMode(2);
    EXPECT_EQ(core->picture().frameInterpolationMode(), 0);
    ASSERT_TRUE(loop.runUntil([&] { return interpolation->committedMode() == 0; }, 20s));
    EXPECT_EQ(interpolation->motionFrames(), nullptr);
    EXPECT_GE(videoPipeline.frames().size(), 4u);
    const std::size_t before = taken.size();
    const std::uint64_t passed = passedOn(*core);
    EXPECT_TRUE(loop.runUntil(
        [&] {
            takeQueued();
            return taken.size() >= before + 4;
        },
        20s));
    EXPECT_FALSE(twice);
    EXPECT_EQ(passedOn(*core), passed);

    // A stop with interpolation on ends the session at once; the next file
    // starts with it off (every open turns it off), and it turns on again.
    core->picture().setFrameInterpolationMode(1);
    ASSERT_TRUE(loop.runUntil([&] { return interpolation->committedMode() == 1; }, 20s));
    core->stop();
    EXPECT_EQ(core->state(), S::QXPlayerStateIdle);
    EXPECT_EQ(interpolation->motionFrames(), nullptr);
    EXPECT_EQ(interpolation->committedMode(), 0);
    ASSERT_TRUE(openAndSettle(*core, clip()));
    EXPECT_EQ(core->picture().frameInterpolationMode(), 0);
    EXPECT_TRUE(loop.runUntil([&] { return videoPipeline.frames().size() > 0; }, 20s));
    EXPECT_EQ(interpolation->motionFrames(), nullptr);
    core->picture().setFrameInterpolationMode(1);
    ASSERT_TRUE(loop.runUntil([&] { return interpolation->committedMode() == 1; }, 20s));
    EXPECT_TRUE(loop.runUntil([&] { return interpolation->motionFrames()->size() > 0; }, 20s));
    EXPECT_EQ(delegate->failures(), 0);
}

namespace {

std::vector<std::int64_t> queuedTimes(const qx::BoundedQueue<qx::DecodedFrame>& queue, bool synthetic) {
    std::vector<std::int64_t> out;
    const auto frames = queue.peekFirst<std::pair<std::int64_t, bool>>(
        1000, [](const qx::DecodedFrame& f) { return std::make_pair(f.ptsUs, f.synthetic); });
    for (const auto& [pts, isSynthetic] : frames)
        if (isSynthetic == synthetic) out.push_back(pts);
    return out;
}

// Waits for a state the decode thread reaches without the main loop's help.
bool waitWithoutLoop(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace

// Turning interpolation on moves the full frame queue (six pictures or more)
// into the motion-frame queue in order, and the picture the decode thread
// was blocked pushing follows them (it is not lost). Turning it off lets the synthetic pictures
// go (counted as dropped) and puts the real ones back, in order.
TEST_F(InterpolationCoreTest, TheCommitMovesEveryQueuedPictureInOrder) {
    // The pictures' times in the order the decode thread routes them: the
    // fake decoder's times are its packets', in file order.
    const std::vector<std::int64_t> reference = videoPacketTimes(clip());
    ASSERT_GE(reference.size(), 16u);
    auto core = makeInterpolatingCore(true);
    auto& videoPipeline = qx::videoPipelineForTesting(*core);
    auto& interpolation = qx::interpolationForTesting(*core);
    auto& generator = qx::frameGeneratorForTesting(*core);
    ASSERT_TRUE(openAndSettle(*core, clip()));
    auto& frames = videoPipeline.frames();
    ASSERT_TRUE(loop.runUntil([&] { return frames.size() >= frames.capacity(); }, 20s));
    const auto queued = queuedTimes(frames, false);
    ASSERT_EQ(queued.size(), frames.capacity());
    ASSERT_GE(queued.size(), 2u);

    core->picture().setFrameInterpolationMode(1);
    ASSERT_TRUE(loop.runUntil([&] { return interpolation->committedMode() == 1; }, 20s));
    const auto motion = interpolation->motionFrames();
    ASSERT_NE(motion, nullptr);
    EXPECT_EQ(frames.size(), 0u);
    // The generator passes the later pictures on behind them (no engine
    // here); taking pictures off makes room for them.
    std::vector<std::int64_t> moved;
    ASSERT_TRUE(loop.runUntil(
        [&] {
            qx::DecodedFrame frame;
            if (motion->popFor(frame, 0)) moved.push_back(frame.ptsUs);
            return moved.size() >= queued.size() + 3;
        },
        20s));
    // The queued pictures lead, in order; the render tick may have shown the
    // first of them while the request was on its way.
    const auto shownUpTo = std::find(queued.begin(), queued.end(), moved.front());
    ASSERT_NE(shownUpTo, queued.end());
    EXPECT_LE(shownUpTo - queued.begin(), 1);
    EXPECT_TRUE(std::equal(shownUpTo, queued.end(), moved.begin()));
    // The picture blocked at the request came next: none is missing.
    const auto from = std::find(reference.begin(), reference.end(), moved.front());
    ASSERT_NE(from, reference.end());
    ASSERT_LE(moved.size(), static_cast<std::size_t>(reference.end() - from));
    EXPECT_TRUE(std::equal(moved.begin(), moved.end(), from));
    const std::int64_t interval = 1000;
    ASSERT_TRUE(loop.runUntil([&] { return motion->size() >= 3; }, 20s));
    const auto waiting = queuedTimes(*motion, false);

    // Synthetic pictures waiting behind the real ones.
    const std::int64_t generation =
        motion->peekFirst<std::int64_t>(1, [](const qx::DecodedFrame& f) { return f.generation; }).at(0);
    for (std::size_t i = 0; i < 3; ++i) {
        platform::PixelBufferRef buffer;
        platform::PixelBuffer::create(16, 16, platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, nullptr,
                                      &buffer);
        motion->pushControl(qx::DecodedFrame{buffer, waiting[i] + interval / 2, generation, true,
                                             interpolation->policyEpoch()});
    }
    const auto real = queuedTimes(*motion, false);
    const std::uint64_t dropped = generator->counters().dropped.load();
    core->picture().setFrameInterpolationMode(0);
    ASSERT_TRUE(loop.runUntil([&] { return interpolation->committedMode() == 0; }, 20s));
    EXPECT_EQ(interpolation->motionFrames(), nullptr);
    EXPECT_EQ(generator->counters().dropped.load(), dropped + 3);
    EXPECT_TRUE(queuedTimes(frames, true).empty());
    const auto back = queuedTimes(frames, false);
    ASSERT_GE(back.size(), real.size());
    EXPECT_TRUE(std::equal(real.begin(), real.end(), back.begin()));
    EXPECT_EQ(delegate->failures(), 0);
}

// Two requests before the main thread commits the first: the first commit
// is stale and changes nothing; the last request is what holds.
TEST_F(InterpolationCoreTest, OnlyTheLastOfTwoQuickRequestsIsCommitted) {
    for (const int last : {0, 1}) {
        SCOPED_TRACE(last);
        auto core = makeInterpolatingCore(true);
        auto& videoPipeline = qx::videoPipelineForTesting(*core);
        auto& interpolation = qx::interpolationForTesting(*core);
        ASSERT_TRUE(openAndSettle(*core, clip()));
        auto& frames = videoPipeline.frames();
        ASSERT_TRUE(loop.runUntil([&] { return frames.size() >= frames.capacity(); }, 20s));
        const auto queued = queuedTimes(frames, false);
        const std::uint64_t epoch = interpolation->policyEpoch();

        core->picture().setFrameInterpolationMode(1);
        // The decode thread has made the motion-frame queue and asked the
        // main thread to commit; the main loop has not run yet.
        ASSERT_TRUE(waitWithoutLoop([&] { return interpolation->motionFrames() != nullptr; }, 20s));
        core->picture().setFrameInterpolationMode(0);
        if (last == 1) core->picture().setFrameInterpolationMode(1);
        EXPECT_EQ(interpolation->policyEpoch(), epoch + (last == 1 ? 3 : 2));
        ASSERT_TRUE(loop.runUntil(
            [&] {
                return interpolation->committedMode() == last && !interpolation->resetPending() &&
                       (last == 1) == (interpolation->motionFrames() != nullptr);
            },
            20s));
        // The queued pictures are where the last request wants them, in order;
        // the render tick may have shown the first of them meanwhile.
        const auto& holder = last == 1 ? *interpolation->motionFrames() : frames;
        ASSERT_TRUE(loop.runUntil([&] { return holder.size() >= queued.size() - 1; }, 20s));
        const auto now = queuedTimes(holder, false);
        ASSERT_FALSE(now.empty());
        const auto shownUpTo = std::find(queued.begin(), queued.end(), now.front());
        ASSERT_NE(shownUpTo, queued.end());
        EXPECT_LE(shownUpTo - queued.begin(), 1);
        ASSERT_GE(now.size(), static_cast<std::size_t>(queued.end() - shownUpTo));
        EXPECT_TRUE(std::equal(shownUpTo, queued.end(), now.begin()));
        core->stop();
    }
}

// A picture the hardware decoder's scan calls coded interlaced: the scan is
// switched off for the rest of the session and the picture goes to the
// generator again as interlaced (which turns interpolation away for it). The
// software decoder's verdict needs no switching.
TEST_F(InterpolationCoreTest, ACodedInterlacedPictureSwitchesTheScanOffAndIsSubmittedAsInterlaced) {
    for (const bool hardware : {true, false}) {
        SCOPED_TRACE(hardware ? "hardware decoder" : "software decoder");
        FakeBehaviour behaviour;
        behaviour.videoDecoderMakesFrames = true;
        behaviour.hasHardwareDecoder = hardware;
        behaviour.videoScanVerdict = 2;
        components = std::make_shared<FakeComponents>(behaviour);
        components->interpolationAvailable = true;
        view = std::make_shared<QXHeadlessHostView>();
        auto core = qx::makePlayerCoreForTesting(view, false, components);
        core->setDelegate(delegate);
        auto& videoPipeline = qx::videoPipelineForTesting(*core);
        auto& interpolation = qx::interpolationForTesting(*core);
        auto& counters = *components->counters;
        ASSERT_TRUE(openAndSettle(*core, clip()));
        ASSERT_TRUE(loop.runUntil([&] { return videoPipeline.frames().size() > 0; }, 20s));
        // Interpolation off: the scan is off.
        EXPECT_EQ(counters.scanEnables.load(), 0);
        const int disables = counters.scanDisables.load();
        core->picture().setFrameInterpolationMode(1);
        ASSERT_TRUE(loop.runUntil([&] { return interpolation->committedMode() == 1; }, 20s));
        // The generator turns each picture away as interlaced.
        ASSERT_TRUE(loop.runUntil([&] { return interpolation->workerStatusCode() == 4; }, 20s));
        EXPECT_TRUE(core->picture().frameInterpolationContentBypassed());
        EXPECT_EQ(core->picture().frameInterpolationUnavailableDescription(), "chrome.memc.tooltip.unsupportedVideo");
        EXPECT_GE(counters.scanEnables.load(), 1);
        if (hardware) {
            EXPECT_EQ(counters.scanDisables.load(), disables + 1);
            // On again: the scan stays off for this session.
            const int enables = counters.scanEnables.load();
            core->picture().setFrameInterpolationMode(0);
            ASSERT_TRUE(loop.runUntil([&] { return interpolation->committedMode() == 0; }, 20s));
            core->picture().setFrameInterpolationMode(1);
            ASSERT_TRUE(loop.runUntil([&] { return interpolation->committedMode() == 1; }, 20s));
            EXPECT_EQ(counters.scanEnables.load(), enables);
        } else {
            EXPECT_EQ(counters.scanDisables.load(), disables);
        }
        core->stop();
    }
}

// Without an engine on this system the mode stays off and the pictures keep
// to the frame queue.
// The generator's "could not keep up" turns interpolation off with that
// status; it stays off (later statuses of the generator change nothing)
// until the person turns it on again.
TEST_F(InterpolationCoreTest, CannotKeepUpTurnsItOffUntilTurnedOnAgain) {
    auto core = makeInterpolatingCore(true);
    auto& interpolation = qx::interpolationForTesting(*core);
    auto& videoPipeline = qx::videoPipelineForTesting(*core);
    ASSERT_TRUE(openAndSettle(*core, clip()));
    core->picture().setFrameInterpolationMode(1);
    ASSERT_EQ(core->picture().frameInterpolationMode(), 1);
    interpolation->setWorkerStatus(qx::cannotKeepUpStatusText(), false, qx::kStatusCannotKeepUp);
    ASSERT_TRUE(loop.runUntil([&] { return core->picture().frameInterpolationMode() == 0; }, 20s));
    EXPECT_EQ(interpolation->workerStatus(), qx::cannotKeepUpStatusText());
    // The pictures go to the frame queue again, and the mode stays off.
    EXPECT_TRUE(loop.runUntil([&] { return videoPipeline.frames().size() > 0; }, 20s));
    EXPECT_EQ(core->picture().frameInterpolationMode(), 0);
    EXPECT_EQ(interpolation->workerStatus(), qx::cannotKeepUpStatusText());
    core->picture().setFrameInterpolationMode(1);
    EXPECT_EQ(core->picture().frameInterpolationMode(), 1);
    EXPECT_NE(interpolation->workerStatus(), qx::cannotKeepUpStatusText());
}

TEST_F(InterpolationCoreTest, AnUnavailableEngineKeepsInterpolationOff) {
    auto core = makeInterpolatingCore(false);
    auto& videoPipeline = qx::videoPipelineForTesting(*core);
    auto& interpolation = qx::interpolationForTesting(*core);
    EXPECT_FALSE(core->picture().frameInterpolationAvailable());
    ASSERT_TRUE(openAndSettle(*core, clip()));
    core->picture().setFrameInterpolationMode(1);
    EXPECT_EQ(core->picture().frameInterpolationMode(), 0);
    EXPECT_TRUE(loop.runUntil([&] { return videoPipeline.frames().size() > 0; }, 20s));
    EXPECT_EQ(interpolation->motionFrames(), nullptr);
    EXPECT_EQ(passedOn(*core), 0u);
}

}  // namespace
}  // namespace coretest
