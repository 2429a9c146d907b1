// A file played end to end by the engine's real components: the decoder, the
// audio output on the paced null unit, the renderer on the GPU layer
// (EGL/llvmpipe without a GPU) and a real 60 Hz display link.
#include "CoreTestFixture.hpp"

#include "core/session/RealCoreComponents.hpp"

#include "brimlo/testing/GpuDrain.hpp"
#include "platform/AudioHardware.hpp"
#include "platform/GpuCommandBuffer.hpp"
#include "platform/GpuDevice.hpp"
#include "platform/GpuLayer.hpp"

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/mathematics.h>
}

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace coretest {
namespace {

using namespace std::chrono_literals;

// A headless view whose display link ticks in real time.
class RealTimeHostView : public QXHeadlessHostView {
public:
    std::shared_ptr<platform::DisplayLink> makeDisplayLink(platform::DisplayLink::Callback onTick) override {
        return platform::makeGridDisplayLink(60.0, std::move(onTick));
    }
};

// A real-time view over an SDR layer, with the sound going to the null output.
std::shared_ptr<RealTimeHostView> realTimeSdrHost() {
    platform::AudioHardware::shared().forceNullOutput();
    auto host = std::make_shared<RealTimeHostView>();
    auto layer = std::make_shared<platform::gpu::Layer>();
    layer->setEdrHeadroom(1.0, 1.0);
    host->setLayer(layer);
    return host;
}

// The real renderer, counting the pictures it accepted (main thread).
class CountingRenderer : public qx::CoreRenderer {
public:
    explicit CountingRenderer(std::shared_ptr<qx::CoreRenderer> real) : real_(std::move(real)) {}
    void configureOutput(const qx::RendererOutputConfig& config) override { real_->configureOutput(config); }
    void synchronizeOutputMode(std::function<void(bool)> completion) override {
        real_->synchronizeOutputMode(std::move(completion));
    }
    bool isReady() const override { return real_->isReady(); }
    void resetPictureTransform() override { real_->resetPictureTransform(); }
    void discardPendingSubmits() override { real_->discardPendingSubmits(); }
    void warmUpGPU() override { real_->warmUpGPU(); }
    bool renderSpeculativeFirstFrame(const platform::PixelBufferRef& frame) override {
        return real_->renderSpeculativeFirstFrame(frame);
    }
    std::string outputModeDescription() const override { return real_->outputModeDescription(); }
    std::string doviProcessingDescription() const override { return real_->doviProcessingDescription(); }
    bool renderPixelBuffer(const platform::PixelBufferRef& frame) override {
        const bool accepted = real_->renderPixelBuffer(frame);
        if (accepted) ++accepted_;
        return accepted;
    }
    void setCompareBuffer(const platform::PixelBufferRef& frame) override { real_->setCompareBuffer(frame); }
    void setCompareSplitEnabled(bool enabled) override { real_->setCompareSplitEnabled(enabled); }
    void setViewportPixelSize(double width, double height) override { real_->setViewportPixelSize(width, height); }
    bool trySetDisplayEDRHeadroom(double headroom) override { return real_->trySetDisplayEDRHeadroom(headroom); }
    std::uint64_t committedFrameCount() const override { return real_->committedFrameCount(); }
    std::uint64_t hardRenderFailureCount() const override { return real_->hardRenderFailureCount(); }

    std::int64_t accepted() const { return accepted_; }

private:
    std::shared_ptr<qx::CoreRenderer> real_;
    std::int64_t accepted_ = 0;
};

class CountingRendererComponents : public qx::CoreComponents {
public:
    std::shared_ptr<qx::CoreRenderer> makeRenderer(const std::shared_ptr<platform::gpu::Layer>& layer,
                                                   std::uint32_t logId) override {
        auto made = real_->makeRenderer(layer, logId);
        if (!made) return nullptr;
        renderer = std::make_shared<CountingRenderer>(std::move(made));
        return renderer;
    }
    std::unique_ptr<qx::CoreVideoDecoder> makeHardwareVideoDecoder() override {
        return real_->makeHardwareVideoDecoder();
    }
    std::unique_ptr<qx::CoreVideoDecoder> makeSoftwareVideoDecoder() override {
        return real_->makeSoftwareVideoDecoder();
    }
    std::unique_ptr<qx::CoreVideoDecoder> makeSpeculativeVideoDecoder() override {
        return real_->makeSpeculativeVideoDecoder();
    }
    std::unique_ptr<qx::CoreAudioDecoder> makeAudioDecoder() override { return real_->makeAudioDecoder(); }
    std::shared_ptr<qx::CoreAudioOutput> makeAudioOutput() override { return real_->makeAudioOutput(); }
    void warmUpDecoder(int codecId) override { real_->warmUpDecoder(codecId); }
    // The real generator; with interpolationAvailable its engine is asked
    // for whatever this system answers (a failed build passes the source
    // frames on without synthetic ones).
    std::shared_ptr<qx::QXFrameBudgetGenerator> makeFrameGenerator(std::uint32_t logId,
                                                                   const qx::QXFrameGeneratorLiveState& live,
                                                                   qx::QXFrameBudgetGenerator::Blocks blocks) override {
        if (!interpolationAvailable) return real_->makeFrameGenerator(logId, live, std::move(blocks));
        qx::QXFrameBudgetGenerator::Engines engines;
        engines.available = [] { return true; };
        return qx::QXFrameBudgetGenerator::create(nullptr, logId, live, std::move(blocks), std::move(engines));
    }

    std::shared_ptr<CountingRenderer> renderer;
    bool interpolationAvailable = false;

private:
    std::shared_ptr<qx::CoreComponents> real_ = qx::makeRealCoreComponents();
};

// A video decoder that notes the latest presentation time of the packets
// handed to it.
class TimeNotingVideoDecoder : public qx::CoreVideoDecoder {
public:
    TimeNotingVideoDecoder(std::unique_ptr<qx::CoreVideoDecoder> real,
                           std::shared_ptr<std::atomic<std::int64_t>> latestUs)
        : real_(std::move(real)), latestUs_(std::move(latestUs)) {}
    void setQxLogId(std::uint32_t logId) override { real_->setQxLogId(logId); }
    void setPreviewMode(bool on) override { real_->setPreviewMode(on); }
    void setPlanarOutputEnabled(bool on) override { real_->setPlanarOutputEnabled(on); }
    void setRgbSourceMatrix(int colorSpace) override { real_->setRgbSourceMatrix(colorSpace); }
    void setSingleFrameMode(bool on) override { real_->setSingleFrameMode(on); }
    void setDecoderThreads(int count) override { real_->setDecoderThreads(count); }
    void setFirstPacketHint(std::optional<std::vector<std::uint8_t>> packet) override {
        real_->setFirstPacketHint(std::move(packet));
    }
    void adoptDoviEnhancement(std::shared_ptr<QXDoviEnhancementPreparation> prepared) override {
        real_->adoptDoviEnhancement(std::move(prepared));
    }
    int setup(const AVCodecParameters* par, std::int64_t timeBaseNum, std::int64_t timeBaseDen) override {
        timeBase_ = {static_cast<int>(timeBaseNum), static_cast<int>(timeBaseDen)};
        return real_->setup(par, timeBaseNum, timeBaseDen);
    }
    qx::DecodedVideoOutput decodePacket(const AVPacket* pkt) override {
        if (pkt && pkt->pts != AV_NOPTS_VALUE && timeBase_.num > 0 && timeBase_.den > 0) {
            const std::int64_t us = av_rescale_q(pkt->pts, timeBase_, AVRational{1, 1000000});
            if (us > latestUs_->load()) latestUs_->store(us);
        }
        return real_->decodePacket(pkt);
    }
    void flush() override { real_->flush(); }
    void setCatchUpTargetUs(std::int64_t targetUs) override { real_->setCatchUpTargetUs(targetUs); }
    void setInterpolationScanEnabled(bool enabled, const AVCodecParameters* par) override {
        real_->setInterpolationScanEnabled(enabled, par);
    }
    void requestFrameLocalDeinterlacingForKnownCodedContent() override {
        real_->requestFrameLocalDeinterlacingForKnownCodedContent();
    }
    void shutdown() override { real_->shutdown(); }
    bool isHardwareDecoding() const override { return real_->isHardwareDecoding(); }
    std::uint8_t decodingBackend() const override { return real_->decodingBackend(); }
    std::string decoderName() const override { return real_->decoderName(); }
    int lastError() const override { return real_->lastError(); }
    bool consumeDecoderChange() override { return real_->consumeDecoderChange(); }

private:
    std::unique_ptr<qx::CoreVideoDecoder> real_;
    std::shared_ptr<std::atomic<std::int64_t>> latestUs_;
    AVRational timeBase_{0, 1};
};

// The counting components with every video decoder noting its packets' times.
class TimeNotingComponents : public CountingRendererComponents {
public:
    std::unique_ptr<qx::CoreVideoDecoder> makeHardwareVideoDecoder() override {
        return noting(CountingRendererComponents::makeHardwareVideoDecoder());
    }
    std::unique_ptr<qx::CoreVideoDecoder> makeSoftwareVideoDecoder() override {
        return noting(CountingRendererComponents::makeSoftwareVideoDecoder());
    }
    std::unique_ptr<qx::CoreVideoDecoder> makeSpeculativeVideoDecoder() override {
        return noting(CountingRendererComponents::makeSpeculativeVideoDecoder());
    }
    std::shared_ptr<std::atomic<std::int64_t>> latestPacketUs = std::make_shared<std::atomic<std::int64_t>>(-1);

private:
    std::unique_ptr<qx::CoreVideoDecoder> noting(std::unique_ptr<qx::CoreVideoDecoder> real) {
        if (!real) return nullptr;
        return std::make_unique<TimeNotingVideoDecoder>(std::move(real), latestPacketUs);
    }
};

class PositionRecorder : public RecordingDelegate {
public:
    void playerCoreDidUpdatePosition(QXPlayerCore&, double position, double duration) override {
        // (A presented picture may set the position a little behind the clock
        // it followed meanwhile, so it is not checked for going backwards here.)
        if (duration > 0 && position > duration + 1e-9) ++pastEnd;
        last = position;
        ++updates;
    }
    int updates = 0, pastEnd = 0;
    double last = -1;
};

// Real time on a machine of any speed: what is asserted holds however often
// the main thread gets to run (a sanitizer's slowdown, other builds beside the
// test). A tick that comes late finds several pictures due and shows the
// newest, so how many are shown depends on the machine; that every picture is
// presented or replaced, and that the pictures and the sound both reach the
// end, does not. (The measured frame rate is no check here: on a busy machine
// no one-second window without a long gap may complete in a 2 s clip;
// PresentedFrameRateTest checks the measurement on its own clock.)
TEST_F(CoreTest, H264AndAacPlayToTheEndWithPicturesAndSound) {
    auto host = realTimeSdrHost();
    auto recorder = std::make_shared<PositionRecorder>();
    auto components = std::make_shared<CountingRendererComponents>();
    auto core = qx::makePlayerCoreForTesting(host, true, components);
    if (!qx::rendererForTesting(*core)) GTEST_SKIP() << "no GPU device";
    core->setDelegate(recorder);
    ASSERT_TRUE(core->openMediaAtURL(platform::Url::fileURL(brimlo::testing::fixturePath("h264_aac.mp4").string()),
                                     0, nullptr));
    ASSERT_TRUE(loop.runUntil([&] { return core->state() != S::QXPlayerStateOpening; }, 60s));
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    // A 2 s clip; the guard only stops a hang.
    ASSERT_TRUE(loop.runUntil([&] { return core->state() != S::QXPlayerStatePlaying; }, 90s));
    EXPECT_EQ(core->state(), S::QXPlayerStateEnded);
    EXPECT_GT(core->duration(), 1.5);
    EXPECT_DOUBLE_EQ(core->position(), core->duration());
    // Sound: every audio packet of the clip was decoded for the output.
    EXPECT_GT(qx::audioPipelineForTesting(*core).decodedPackets(), 50);

    // Pictures: the clip's 50 were decoded, and each was handed to the renderer
    // or replaced by a later one due by the same refresh; none was lost on the
    // way. (The renderer itself keeps only the newest of the pictures handed to
    // it while it draws, so what it drew is no count of what was presented.)
    auto& videoPipeline = qx::videoPipelineForTesting(*core);
    auto& renderer = qx::rendererForTesting(*core);
    const std::int64_t decoded = videoPipeline.decodedFrames();
    const std::int64_t presented = components->renderer->accepted();
    const std::int64_t replaced = videoPipeline.lateDroppedFrames();
    EXPECT_GT(decoded, 40);
    EXPECT_GE(presented + replaced, decoded) << presented << " presented, " << replaced << " replaced";
    // Pictures after the first reached the screen, the last one among them:
    // the pictures followed the sound's clock to the end of the clip.
    EXPECT_GE(presented, 2);
    // The renderer draws on its own thread, behind the presentation: at least
    // one picture is drawn, however late.
    EXPECT_TRUE(loop.runUntil([&] { return renderer->committedFrameCount() >= 1; }, 60s));
    const double framePeriod = 1.0 / 25;
    EXPECT_GE(static_cast<double>(qx::lastPresentedFrameForTesting(*core).ptsUs) / 1e6, core->duration() - 2 * framePeriod);

    // The position was reported along the way and last at the end, never past it.
    EXPECT_GE(recorder->updates, 2);
    EXPECT_DOUBLE_EQ(recorder->last, core->duration());
    EXPECT_EQ(recorder->pastEnd, 0);
    EXPECT_EQ(recorder->failures(), 0);
    core.reset();
    brimlo::testing::drainSharedDevice();
}

// h264_aac.mp4 with bit 20 of its second ctts entry flipped: the first P
// picture's composition time 16 s late, which the open's check finds and its
// private trial decode proves.
std::filesystem::path cttsDamagedCopy(const brimlo::testing::ScratchDir& scratch) {
    const std::filesystem::path path = scratch.copyOf("h264_aac.mp4");
    std::vector<std::uint8_t> bytes = brimlo::testing::readFile(path);
    const char* type = "ctts";
    const auto box = std::search(bytes.begin(), bytes.end(), type, type + 4);
    // type, version and flags, entry count, the first entry, the second's count.
    const auto field = static_cast<std::size_t>(box - bytes.begin()) + 4 + 4 + 4 + 8 + 4;
    if (box == bytes.end() || field + 4 > bytes.size()) return {};
    bytes[field + 1] ^= 0x10;
    brimlo::testing::writeFile(path, bytes);
    return path;
}

// The damaged copy played from its open, while the trial decodes beside it:
// the pictures the trial judges wait for its verdict, so all 50 of the intact
// clip are decoded, once, with the repaired times (none reaches the decoder
// with the damaged time, 80 s past the end, which would hold the queue while
// the clock runs on and have the pictures behind it replaced), and each is
// presented or replaced by a later one due at the same refresh; the position
// never passes the end.
TEST_F(CoreTest, ADamagedCompositionOffsetIsRepairedBeforeItsPicturesAreDelivered) {
    const std::filesystem::path path = cttsDamagedCopy(scratch);
    ASSERT_FALSE(path.empty());
    auto host = realTimeSdrHost();
    auto recorder = std::make_shared<PositionRecorder>();
    auto components = std::make_shared<TimeNotingComponents>();
    auto core = qx::makePlayerCoreForTesting(host, true, components);
    auto& renderer = qx::rendererForTesting(*core);
    auto& videoPipeline = qx::videoPipelineForTesting(*core);
    if (!renderer) GTEST_SKIP() << "no GPU device";
    core->setDelegate(recorder);
    ASSERT_TRUE(core->openMediaAtURL(platform::Url::fileURL(path.string()), 0, nullptr));
    ASSERT_TRUE(loop.runUntil([&] { return core->state() != S::QXPlayerStateOpening; }, 60s));
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    ASSERT_TRUE(loop.runUntil([&] { return core->state() != S::QXPlayerStatePlaying; }, 90s));
    EXPECT_EQ(core->state(), S::QXPlayerStateEnded);

    const std::int64_t decoded = videoPipeline.decodedFrames();
    const std::int64_t presented = components->renderer->accepted();
    const std::int64_t replaced = videoPipeline.lateDroppedFrames();
    EXPECT_EQ(decoded, 50);
    EXPECT_LE(static_cast<double>(components->latestPacketUs->load()) / 1e6, core->duration());
    EXPECT_GE(presented + replaced, decoded) << presented << " presented, " << replaced << " replaced";
    EXPECT_GE(static_cast<double>(qx::lastPresentedFrameForTesting(*core).ptsUs) / 1e6, core->duration() - 2.0 / 25);
    EXPECT_EQ(recorder->pastEnd, 0);
    EXPECT_EQ(recorder->failures(), 0);
    core.reset();
    brimlo::testing::drainSharedDevice();
}

// With frame interpolation on from the start, every decoded picture goes
// through the generator and the motion-frame queue, and the clip still plays
// to its end with pictures: the source frames come back in order.
TEST_F(CoreTest, H264PlaysToTheEndThroughTheInterpolationPath) {
    auto host = realTimeSdrHost();
    auto recorder = std::make_shared<PositionRecorder>();
    auto components = std::make_shared<CountingRendererComponents>();
    components->interpolationAvailable = true;
    auto core = qx::makePlayerCoreForTesting(host, true, components);
    auto& renderer = qx::rendererForTesting(*core);
    auto& interpolation = qx::interpolationForTesting(*core);
    auto& generator = qx::frameGeneratorForTesting(*core);
    if (!renderer) GTEST_SKIP() << "no GPU device";
    core->setDelegate(recorder);
    ASSERT_TRUE(core->openMediaAtURL(platform::Url::fileURL(brimlo::testing::fixturePath("h264_aac.mp4").string()),
                                     0, nullptr));
    // An open starts with interpolation off; turned on while the file opens,
    // it is in place before the first picture.
    core->picture().setFrameInterpolationMode(1);
    ASSERT_EQ(core->picture().frameInterpolationMode(), 1);
    ASSERT_TRUE(loop.runUntil([&] { return core->state() != S::QXPlayerStateOpening; }, 60s));
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    ASSERT_TRUE(loop.runUntil([&] { return core->state() != S::QXPlayerStatePlaying; }, 90s));
    EXPECT_EQ(core->state(), S::QXPlayerStateEnded);
    EXPECT_EQ(interpolation->committedMode(), 1);
    // The pictures went the interpolation path, and reached the end of the clip.
    const auto& counters = generator->counters();
    EXPECT_GT(counters.forwarded.load(), 40u);
    EXPECT_GE(components->renderer->accepted(), 2);
    const double framePeriod = 1.0 / 25;
    EXPECT_GE(static_cast<double>(qx::lastPresentedFrameForTesting(*core).ptsUs) / 1e6, core->duration() - 2 * framePeriod);
    EXPECT_DOUBLE_EQ(core->position(), core->duration());
    EXPECT_EQ(recorder->failures(), 0);
    core.reset();
    brimlo::testing::drainSharedDevice();
}

// The real frame interpolation engine in the player, on the tests' software
// rasterizer (BRIMLO_FRC_SOFTWARE_RENDERER=1 allows it there), with the small
// 30 s clip. Its kernels take seconds to build there and a pair may take
// longer than a frame on a busy machine, so the pictures are counted only
// once the engine is ready and has made pictures ahead, paused at the start
// of the clip: then about 8 s are played. Synthetic pictures are shown, every picture's time is later
// than the one shown before it, and a synthetic picture lies between the
// source pictures shown around it. (The pictures are read at every turn of
// the main loop, where they are presented; one turn may present more than
// one on a busy machine, which only leaves a picture out of the checks.)
TEST_F(CoreTest, TheRealEngineShowsSyntheticPicturesBetweenTheirSources) {
    ASSERT_EQ(::setenv("BRIMLO_FRC_SOFTWARE_RENDERER", "1", 1), 0);
    struct Unset {
        ~Unset() { ::unsetenv("BRIMLO_FRC_SOFTWARE_RENDERER"); }
    } unset;
    // The engine's kernels, from the build tree's resources into the test
    // program's bundle (which holds a string table only).
    const auto built = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() /
                       "share/BrimloPlayer";
    for (const char* library : {"FrameBudget.glsl", "FrameRateConversion.glsl"}) {
        std::error_code ec;
        std::filesystem::copy_file(built / library, platform::gpu::bundleShareDirectory() + "/" + library,
                                   std::filesystem::copy_options::overwrite_existing, ec);
        ASSERT_FALSE(ec) << library << ": " << ec.message();
    }
    auto host = realTimeSdrHost();
    auto recorder = std::make_shared<PositionRecorder>();
    auto components = std::make_shared<CountingRendererComponents>();
    auto core = qx::makePlayerCoreForTesting(host, true, components);
    auto& renderer = qx::rendererForTesting(*core);
    if (!renderer) GTEST_SKIP() << "no GPU device";
    core->setDelegate(recorder);
    ASSERT_TRUE(core->openMediaAtURL(
        platform::Url::fileURL(brimlo::testing::fixturePath("h264_aac_30s.mp4").string()), 0, nullptr));
    core->picture().setFrameInterpolationMode(1);
    ASSERT_TRUE(loop.runUntil([&] { return core->state() != S::QXPlayerStateOpening; }, 60s));
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    const auto& generator = qx::frameGeneratorForTesting(*core);
    ASSERT_TRUE(generator);
    ASSERT_TRUE(loop.runUntil([&] { return generator->engineState() >= 2 || core->state() != S::QXPlayerStatePlaying; },
                              100s))
        << "engine state " << generator->engineState();
    ASSERT_EQ(generator->engineState(), 2) << core->picture().frameInterpolationStatus();
    // Counted from the start again, the engine ready: the pictures shown
    // before it are no part of the figures. Paused there until the engine
    // made pictures for the look-ahead, since on a busy machine a pair may
    // take longer than its frame's display time.
    core->transport().pause();
    core->transport().seekTo(0.0);
    ASSERT_TRUE(loop.runUntil([&] { return core->transport().seekSettled(); }, 60s));
    ASSERT_TRUE(loop.runUntil([&] { return generator->counters().generated.load() >= 8; }, 100s))
        << generator->counters().generated.load() << " made; " << core->picture().frameInterpolationStatus();
    core->transport().play();

    struct Shown {
        std::int64_t ptsUs;
        bool synthetic;
    };
    std::vector<Shown> shown;
    const platform::PixelBuffer* lastBuffer = qx::lastPresentedFrameForTesting(*core).buffer.get();
    ASSERT_TRUE(loop.runUntil(
        [&] {
            const auto& last = qx::lastPresentedFrameForTesting(*core);
            if (last.buffer && last.buffer.get() != lastBuffer) {
                lastBuffer = last.buffer.get();
                shown.push_back({last.ptsUs, last.synthetic});
            }
            return core->state() != S::QXPlayerStatePlaying || core->position() >= 8.0;
        },
        60s));
    core->transport().pause();
    const auto synthetic = std::count_if(shown.begin(), shown.end(), [](const Shown& p) { return p.synthetic; });
    EXPECT_GT(synthetic, 0) << shown.size() << " pictures; " << core->picture().frameInterpolationStatus();
    for (std::size_t i = 1; i < shown.size(); ++i) {
        EXPECT_GT(shown[i].ptsUs, shown[i - 1].ptsUs) << "picture " << i;
    }
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (!shown[i].synthetic) continue;
        // Its sources: the nearest source pictures shown before and after it.
        std::optional<std::int64_t> before, after;
        for (std::size_t j = i; j-- > 0;) {
            if (!shown[j].synthetic) {
                before = shown[j].ptsUs;
                break;
            }
        }
        for (std::size_t j = i + 1; j < shown.size(); ++j) {
            if (!shown[j].synthetic) {
                after = shown[j].ptsUs;
                break;
            }
        }
        if (before) {
            EXPECT_GT(shown[i].ptsUs, *before) << "synthetic picture " << i;
        }
        if (after) {
            EXPECT_LT(shown[i].ptsUs, *after) << "synthetic picture " << i;
        }
    }
    EXPECT_EQ(recorder->failures(), 0);
    core.reset();
    brimlo::testing::drainSharedDevice();
}

}  // namespace
}  // namespace coretest
