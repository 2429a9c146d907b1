#include "FakeComponents.hpp"

#include "BrimloPlayerZovudArod/QXPlayerErrors.hpp"
#include "platform/MainExecutor.hpp"

namespace coretest {
namespace {

class FakeRenderer : public qx::CoreRenderer {
public:
    FakeRenderer(std::shared_ptr<FakeCounters> c, bool configures) : c_(std::move(c)), configures_(configures) {}
    void configureOutput(const qx::RendererOutputConfig&) override { ++c_->rendererConfigs; }
    void synchronizeOutputMode(std::function<void(bool)> completion) override { completion(configures_); }
    bool isReady() const override { return true; }
    void warmUpGPU() override { ++c_->gpuWarmUps; }

private:
    std::shared_ptr<FakeCounters> c_;
    bool configures_;
};

class FakeVideoDecoder : public qx::CoreVideoDecoder {
public:
    FakeVideoDecoder(std::shared_ptr<FakeCounters> c, bool works) : c_(std::move(c)), works_(works) { ++c_->videoDecodersMade; }
    ~FakeVideoDecoder() override { ++c_->videoDecodersDestroyed; }
    void setQxLogId(std::uint32_t) override {}
    int setup(const AVCodecParameters*, std::int64_t, std::int64_t) override {
        ++c_->videoSetups;
        return works_ ? 0 : -22;
    }
    qx::DecodedVideoOutput decodePacket(const AVPacket*) override { return {}; }
    void flush() override {}
    void shutdown() override {
        if (!shutDown_) ++c_->videoShutdowns;
        shutDown_ = true;
    }
    bool isHardwareDecoding() const override { return false; }
    std::uint8_t decodingBackend() const override { return 0; }
    std::string decoderName() const override { return "fake"; }
    int lastError() const override { return 0; }

private:
    std::shared_ptr<FakeCounters> c_;
    bool works_;
    bool shutDown_ = false;
};

class FakeAudioDecoder : public qx::CoreAudioDecoder {
public:
    FakeAudioDecoder(std::shared_ptr<FakeCounters> c, bool works) : c_(std::move(c)), works_(works) {}
    void setQxLogId(std::uint32_t) override {}
    int setup(const AVCodecParameters*, std::uint64_t) override {
        ++c_->audioSetups;
        return works_ ? 0 : -1;
    }
    void shutdown() override { ++c_->audioShutdowns; }

private:
    std::shared_ptr<FakeCounters> c_;
    bool works_;
};

class FakeAudioOutput : public qx::CoreAudioOutput {
public:
    explicit FakeAudioOutput(std::shared_ptr<FakeCounters> c) : c_(std::move(c)) {}
    bool setup() override { return true; }
    void markSetupFailed() override {}
    std::uint64_t outputChannelMask() const override { return 3; }
    bool outputLayoutChangePending() const override { return false; }
    void setVolume(float) override {}
    void start() override { ++c_->outputStarts; }
    void stop() override { ++c_->outputStops; }
    void abortWrites() override {}
    void reset() override {}
    void releaseSessionScratch() override { ++c_->scratchReleases; }

private:
    std::shared_ptr<FakeCounters> c_;
};

}  // namespace

std::shared_ptr<qx::CoreRenderer> FakeComponents::makeRenderer(const std::shared_ptr<platform::gpu::Layer>&,
                                                               std::uint32_t) {
    if (!behaviour_.hasRenderer) return nullptr;
    return std::make_shared<FakeRenderer>(counters, behaviour_.rendererConfigures);
}
std::unique_ptr<qx::CoreVideoDecoder> FakeComponents::makeSoftwareVideoDecoder() {
    return std::make_unique<FakeVideoDecoder>(counters, behaviour_.softwareDecoderWorks);
}
std::unique_ptr<qx::CoreAudioDecoder> FakeComponents::makeAudioDecoder() {
    return std::make_unique<FakeAudioDecoder>(counters, behaviour_.audioDecoderWorks);
}
std::shared_ptr<qx::CoreAudioOutput> FakeComponents::makeAudioOutput() {
    if (!behaviour_.hasAudioOutput) return nullptr;
    ++counters->outputsMade;
    return std::make_shared<FakeAudioOutput>(counters);
}

void RecordingDelegate::playerCoreDidChangeState(QXPlayerCore& core, QXPlayerState state) {
    events.push_back({Event::state, state, {}, 0, platform::isMainThread()});
    if (onState) onState(core, state);
}

void RecordingDelegate::playerCoreDidFailWithError(QXPlayerCore& core, const platform::Error& error) {
    events.push_back({Event::failure, {}, error.stringInfo(QXPlayerErrorDiagnosisKey), error.code, platform::isMainThread()});
    if (onFailure) onFailure(core, error);
}

std::vector<QXPlayerState> RecordingDelegate::states() const {
    std::vector<QXPlayerState> out;
    for (const auto& e : events)
        if (e.kind == Event::state) out.push_back(e.stateValue);
    return out;
}

bool RecordingDelegate::allOnMainThread() const {
    for (const auto& e : events)
        if (!e.onMainThread) return false;
    return true;
}

int RecordingDelegate::failures() const {
    int n = 0;
    for (const auto& e : events) n += e.kind == Event::failure;
    return n;
}

}  // namespace coretest
