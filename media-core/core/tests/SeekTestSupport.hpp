// Support for the seek, stepping and transport tests: fake components whose
// audio output records what the core asks of it, a session running on the
// small corpus with a decoder that makes no pictures (the tests put frames in
// the frame queue themselves), and helpers to wait for the demux thread.
#pragma once

#include "CoreTestFixture.hpp"
#include "platform/PixelFormat.hpp"

#include <atomic>

namespace coretest {

// Forwards to the fake output and records volume and rate requests.
class RecordingAudioOutput : public qx::CoreAudioOutput {
public:
    explicit RecordingAudioOutput(std::shared_ptr<qx::CoreAudioOutput> inner) : inner_(std::move(inner)) {}
    bool setup() override { return inner_->setup(); }
    void markSetupFailed() override { inner_->markSetupFailed(); }
    std::uint64_t outputChannelMask() const override { return inner_->outputChannelMask(); }
    bool outputLayoutChangePending() const override { return inner_->outputLayoutChangePending(); }
    void setVolume(float gain) override {
        lastVolume.store(gain);
        ++volumeCalls;
    }
    void start() override { inner_->start(); }
    void stop() override { inner_->stop(); }
    void abortWrites() override { inner_->abortWrites(); }
    void reset() override {
        ++resets;
        inner_->reset();
    }
    void releaseSessionScratch() override { inner_->releaseSessionScratch(); }
    bool writePCM(const float* p, int frames, int channels, double rate) override {
        return inner_->writePCM(p, frames, channels, rate);
    }
    void requestRate(double rate) override {
        requestedRate.store(rate);
        ++rateRequests;
    }

    std::atomic<float> lastVolume{-1.0f};
    std::atomic<int> volumeCalls{0}, rateRequests{0}, resets{0};
    std::atomic<double> requestedRate{0.0};

private:
    std::shared_ptr<qx::CoreAudioOutput> inner_;
};

class RecordingComponents : public FakeComponents {
public:
    using FakeComponents::FakeComponents;
    std::shared_ptr<qx::CoreAudioOutput> makeAudioOutput() override {
        output = std::make_shared<RecordingAudioOutput>(FakeComponents::makeAudioOutput());
        return output;
    }
    std::shared_ptr<RecordingAudioOutput> output;
};

class SeekCoreTest : public CoreTest {
protected:
    std::unique_ptr<QXPlayerCore> makeRecordingCore(FakeBehaviour behaviour = {}) {
        recording = std::make_shared<RecordingComponents>(behaviour);
        components = recording;
        view = std::make_shared<QXHeadlessHostView>();
        auto core = qx::makePlayerCoreForTesting(view, true, recording);
        core->setDelegate(delegate);
        return core;
    }
    // A playing session of the 2 s, 25 fps clip (pictures come only from the test).
    std::unique_ptr<QXPlayerCore> playingCore(const char* file = "h264_aac.mp4") {
        auto core = makeRecordingCore();
        EXPECT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath(file)));
        EXPECT_EQ(core->state(), S::QXPlayerStatePlaying);
        return core;
    }
    // Waits until the demux thread repositioned for the current seek generation.
    bool waitDemuxServed(QXPlayerCore& core) {
        auto& signals = qx::sharedSignalsForTesting(core);
        return loop.runUntil(
            [&] { return signals.decode.seekDemuxDoneGen.load() == signals.seekGeneration.load(); },
            std::chrono::seconds(20));
    }
    // Puts a picture into the frame queue.
    static void queueFrame(QXPlayerCore& core, std::int64_t ptsUs, std::int64_t generation) {
        qx::DecodedFrame frame;
        platform::PixelBuffer::create(16, 16, platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, nullptr,
                                      &frame.buffer);
        frame.ptsUs = ptsUs;
        frame.generation = generation;
        qx::videoPipelineForTesting(core).frames().push(frame);
    }
    std::shared_ptr<RecordingComponents> recording;
};

}  // namespace coretest
