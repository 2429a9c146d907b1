/*
 * Fake renderer, decoders and audio output that do no real work but count what the player core
 * asks of them. FakeComponents hands them out according to a FakeBehaviour, and each fake shares
 * the same FakeCounters, so a test can still read the numbers after the core has dropped the
 * component. Phase hooks run inside the set-up calls, which lets a test act in the middle of an
 * open. RecordingDelegate takes the other direction: it logs state changes and failures in order,
 * checks each transition, and then calls the test's own callbacks.
 */
#include "FakeComponents.hpp"

#include "BrimloPlayerZovudArod/QXPlayerErrors.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/PixelFormat.hpp"

extern "C" {
#include <libavcodec/packet.h>
}

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>

namespace coretest {
namespace {

// Holds no picture and draws nothing. The values that its getters report come from the shared
// counters, so a test can read or set them from outside.
class FakeRenderer : public qx::CoreRenderer {
public:
    FakeRenderer(std::shared_ptr<FakeCounters> c, const FakeBehaviour& b) : c_(std::move(c)), configures_(b.rendererConfigures), onPhase_(b.onPhase) {}
    void configureOutput(const qx::RendererOutputConfig&) override {
        ++c_->rendererConfigs;
        if (onPhase_) onPhase_(PreparePhase::rendererConfigure);
    }
    // Completes before returning, on the caller's thread, so no wait is needed to learn the
    // configured result.
    void synchronizeOutputMode(std::function<void(bool)> completion) override { completion(configures_); }
    bool isReady() const override { return true; }
    bool renderSpeculativeFirstFrame(const platform::PixelBufferRef& frame) override {
        if (frame) ++c_->speculativeFrames;
        return frame != nullptr;
    }
    void warmUpGPU() override { ++c_->gpuWarmUps; }
    // An empty picture is refused before anything is counted, so presentedFrames holds accepted
    // pictures only.
    bool renderPixelBuffer(const platform::PixelBufferRef& frame) override {
        if (!frame) return false;
        ++c_->presentedFrames;
        if (platform::isMainThread()) ++c_->presentedOnMainThread;
        if (c_->viewportWidth.load() <= 0) ++c_->presentedWithoutViewport;
        // Keeps the bare address for comparison and does not hold the picture alive, so it must
        // not be dereferenced.
        c_->lastRendered = frame.get();
        return true;
    }
    void setViewportPixelSize(double width, double height) override {
        // The fraction is cut off: a width of 0.5 is stored as 0 and still counts as no viewport
        // in renderPixelBuffer.
        c_->viewportWidth = static_cast<int>(width);
        c_->viewportHeight = static_cast<int>(height);
    }
    // Picture and display controls.
    void setAspectMode(std::int32_t mode) override { setInt(c_->lastAspectMode, mode); }
    void setRotation(std::int32_t degrees) override { setInt(c_->lastRotation, degrees); }
    void setMirror(std::int32_t mirror) override { setInt(c_->lastMirror, mirror); }
    void setForcedAspect(float aspect) override { setFloat(aspect); }
    void setCropAspect(float aspect) override { setFloat(aspect); }
    void setBrightness(float value) override { setFloat(value); }
    void setContrast(float value) override { setFloat(value); }
    void setSaturation(float value) override { setFloat(value); }
    void setGamma(float value) override { setFloat(value); }
    void setSDRBoostEnabled(bool enabled) override {
        // exchange gives back the previous value, so setting the same value again is no switch.
        // The first call with false counts nothing, as the counter starts at false.
        if (c_->sdrBoost.exchange(enabled) != enabled) ++c_->boostSwitches;
    }
    bool sdrBoostEnabled() const override { return c_->sdrBoost; }
    void updateOutputModeWithMaxEDR(double current, double potential) override {
        ++c_->edrUpdates;
        // A potential of exactly 1.01 is not capable. The headroom never falls below 1.0: current
        // 0.8 with potential 2.0 gives a capable display with headroom 1.0.
        c_->edrCapable = potential > 1.01;
        c_->edrHeadroom = std::max(current, 1.0);
    }
    bool displayEdrCapable() const override { return c_->edrCapable; }
    double displayEDRHeadroom() const override { return c_->edrHeadroom; }
    // Window visibility and the surface between files; every accepted
    // picture counts as committed.
    void clearToBlack() override { ++c_->clearsToBlack; }
    void setSubmitsSuspended(bool suspended) override {
        c_->submitsSuspended = suspended;
        ++c_->suspendSwitches;
    }
    void kickSubmitDrain() override { ++c_->submitKicks; }
    std::uint64_t committedFrameCount() const override {
        return static_cast<std::uint64_t>(c_->presentedFrames.load());
    }
    // Window-drag depth effect.
    void prewarmDragEffectPipelines() override { ++c_->dragPrewarms; }
    void setDragEffectStrength(double strength, double colorStrength, double, double) override {
        ++c_->dragStrengthCalls;
        c_->lastDragStrength = strength;
        c_->lastDragColorStrength = colorStrength;
    }

private:
    void setInt(std::atomic<int>& slot, std::int32_t value) {
        ++c_->pictureSets;
        slot = value;
    }
    void setFloat(float value) {
        ++c_->pictureSets;
        // The value is still stored below, so lastPictureValue may be NaN or infinite after this
        // count goes up.
        if (!std::isfinite(value)) ++c_->nonFinitePictureValues;
        c_->lastPictureValue = value;
    }

    std::shared_ptr<FakeCounters> c_;
    bool configures_;
    std::function<void(PreparePhase)> onPhase_;
};

// Serves as both the software and the hardware decoder. Options given through the setters are only
// remembered, and setup turns them into counts.
class FakeVideoDecoder : public qx::CoreVideoDecoder {
public:
    // The hardware variant works even when softwareDecoderWorks is false, so a test can make just
    // the software path fail.
    FakeVideoDecoder(std::shared_ptr<FakeCounters> c, const FakeBehaviour& b, bool hardware = false)
        : c_(std::move(c)), works_(hardware || b.softwareDecoderWorks), frames_(b.videoDecoderMakesFrames),
          hardware_(hardware), frameWidth_(b.videoFrameWidth), frameHeight_(b.videoFrameHeight), onPhase_(b.onPhase),
          scanVerdict_(b.videoScanVerdict) {
        // Goes through the member because the parameter c has been moved from by now.
        ++c_->videoDecodersMade;
    }
    ~FakeVideoDecoder() override { ++c_->videoDecodersDestroyed; }
    void setQxLogId(std::uint32_t) override {}
    void setPreviewMode(bool on) override { preview_ = on; }
    void setPlanarOutputEnabled(bool on) override { planar_ = on; }
    void setRgbSourceMatrix(int colorSpace) override { rgbMatrix_ = colorSpace; }
    void setSingleFrameMode(bool on) override { singleFrame_ = on; }
    void setFirstPacketHint(std::optional<std::vector<std::uint8_t>> packet) override { hinted_ = packet.has_value(); }
    // Samples the options as they stand at this call, so one set after setup is not counted. The
    // hook runs before the result is returned, and failing set-ups are counted as well.
    int setup(const AVCodecParameters*, std::int64_t, std::int64_t) override {
        ++c_->videoSetups;
        if (singleFrame_) ++c_->singleFrameSetups;
        if (preview_) ++c_->previewSetups;
        if (planar_) ++c_->planarSetups;
        if (hinted_) ++c_->hintedSetups;
        c_->lastRgbSourceMatrix.store(rgbMatrix_);
        if (onPhase_) onPhase_(PreparePhase::videoSetup);
        return works_ ? 0 : -22;
    }
    qx::DecodedVideoOutput decodePacket(const AVPacket* pkt) override {
        // A null packet asks for a drain. It gives an output without a picture, as the fake holds
        // no frames back.
        if (!pkt) {
            ++c_->videoDrains;
            return {};
        }
        ++c_->videoPacketsDecoded;
        qx::DecodedVideoOutput out;
        if (frames_)
            platform::PixelBuffer::create(frameWidth_, frameHeight_,
                                          platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, nullptr,
                                          &out.buffer);
        // Copied without rescaling: a packet with pts 40000 gives a picture at 40000 microseconds.
        out.ptsUs = pkt->pts;
        out.scanVerdict = scanVerdict_;
        // Verdict 0 means unknown, so only a verdict of 1 or 2 is reported as covered.
        out.scanCovered = scanVerdict_ != 0;
        return out;
    }
    void setInterpolationScanEnabled(bool enabled, const AVCodecParameters* par) override {
        if (!enabled) {
            ++c_->scanDisables;
            return;
        }
        ++c_->scanEnables;
        if (par) ++c_->scanEnablesWithParameters;
    }
    void flush() override {}
    void shutdown() override {
        // Repeated shutdowns of one decoder count once, which lets a test match videoShutdowns
        // against the decoders made.
        if (!shutDown_) ++c_->videoShutdowns;
        shutDown_ = true;
    }
    bool isHardwareDecoding() const override { return hardware_; }
    std::uint8_t decodingBackend() const override { return 0; }
    std::string decoderName() const override { return "fake"; }
    int lastError() const override { return 0; }

private:
    std::shared_ptr<FakeCounters> c_;
    bool works_, frames_, hardware_;
    int frameWidth_ = 16, frameHeight_ = 16;
    std::function<void(PreparePhase)> onPhase_;
    std::uint8_t scanVerdict_ = 0;
    bool shutDown_ = false;
    bool preview_ = false, planar_ = false, singleFrame_ = false, hinted_ = false;
    int rgbMatrix_ = -1;
};

class FakeAudioDecoder : public qx::CoreAudioDecoder {
public:
    FakeAudioDecoder(std::shared_ptr<FakeCounters> c, const FakeBehaviour& b)
        : c_(std::move(c)), works_(b.audioDecoderWorks), accepts_(b.audioSetupAccepts), onPhase_(b.onPhase) {}
    void setQxLogId(std::uint32_t) override {}
    int setup(const AVCodecParameters* par, std::uint64_t) override {
        ++c_->audioSetups;
        if (onPhase_) onPhase_(PreparePhase::audioSetup);
        // With an acceptance function set, missing parameters are refused without calling it.
        // Accepted ones still need works_. The attempt has already been counted and the hook run,
        // so refused set-ups show in audioSetups.
        if (accepts_ && (!par || !accepts_(*par))) return -1;
        return works_ ? 0 : -1;
    }
    void setNativeMd5Enabled(bool on) override {
        md5_ = on;
        if (on) ++c_->nativeMd5Requests;
    }
    bool nativeMd5Enabled() const override { return md5_; }
    void shutdown() override { ++c_->audioShutdowns; }
    int decodePacket(const AVPacket* pkt, std::vector<float>& out) override {
        if (!pkt) {
            ++c_->audioDrains;
            return 0;
        }
        ++c_->audioPacketsDecoded;
        // Replaces whatever the buffer held with 128 zero samples, so each packet yields silence
        // of the same length. A drain leaves the buffer as it was.
        out.assign(2 * 64, 0.0f);
        return 0;
    }

private:
    std::shared_ptr<FakeCounters> c_;
    bool works_;
    std::function<bool(const AVCodecParameters&)> accepts_;
    std::function<void(PreparePhase)> onPhase_;
    bool md5_ = false;
};

// With block_ set, a writer waits in writePCM until abortWrites. The abort stays in force until
// reset, so later writes pass straight through in between.
class FakeAudioOutput : public qx::CoreAudioOutput {
public:
    FakeAudioOutput(std::shared_ptr<FakeCounters> c, bool writesBlock) : c_(std::move(c)), block_(writesBlock) {}
    bool setup() override { return true; }
    void markSetupFailed() override {}
    std::uint64_t outputChannelMask() const override { return 3; }
    bool outputLayoutChangePending() const override { return false; }
    void setVolume(float) override {}
    void start() override { ++c_->outputStarts; }
    void stop() override { ++c_->outputStops; }
    void abortWrites() override {
        ++c_->writeAborts;
        {
            // The flag changes under the mutex that the waiting writer uses. Otherwise the change
            // could fall between its check and its sleep, and the wake-up would be lost.
            std::lock_guard lock(m_);
            aborted_ = true;
        }
        cv_.notify_all();
    }
    void reset() override {
        std::lock_guard lock(m_);
        aborted_ = false;
    }
    void releaseSessionScratch() override { ++c_->scratchReleases; }
    bool writePCM(const float*, int, int, double) override {
        // Counted before the wait, so a test can see that a writer has entered while it is still
        // blocked.
        ++c_->pcmWrites;
        if (!block_) return true;
        std::unique_lock lock(m_);
        // The predicate covers spurious wake-ups and an abort that came before this write.
        cv_.wait(lock, [&] { return aborted_; });
        return true;
    }

private:
    std::shared_ptr<FakeCounters> c_;
    const bool block_;
    std::mutex m_;
    std::condition_variable cv_;
    bool aborted_ = false;
};

}  // namespace

std::shared_ptr<qx::CoreRenderer> FakeComponents::makeRenderer(const std::shared_ptr<platform::gpu::Layer>&,
                                                               std::uint32_t) {
    // A null renderer stands for a core that has nothing to draw with.
    if (!behaviour_.hasRenderer) return nullptr;
    return std::make_shared<FakeRenderer>(counters, behaviour_);
}
std::unique_ptr<qx::CoreVideoDecoder> FakeComponents::makeHardwareVideoDecoder() {
    if (!behaviour_.hasHardwareDecoder) return nullptr;
    return std::make_unique<FakeVideoDecoder>(counters, behaviour_, true);
}
std::unique_ptr<qx::CoreVideoDecoder> FakeComponents::makeSoftwareVideoDecoder() {
    return std::make_unique<FakeVideoDecoder>(counters, behaviour_);
}
std::unique_ptr<qx::CoreVideoDecoder> FakeComponents::makeSpeculativeVideoDecoder() {
    ++counters->speculativeDecodersMade;
    // The decoder is also counted in videoDecodersMade by its constructor, so one speculative
    // decoder raises both counters.
    return makeSoftwareVideoDecoder();
}
std::unique_ptr<qx::CoreAudioDecoder> FakeComponents::makeAudioDecoder() {
    return std::make_unique<FakeAudioDecoder>(counters, behaviour_);
}
std::shared_ptr<qx::CoreAudioOutput> FakeComponents::makeAudioOutput() {
    if (!behaviour_.hasAudioOutput) return nullptr;
    // Counted after the check, so a refused request does not show as an output made.
    ++counters->outputsMade;
    return std::make_shared<FakeAudioOutput>(counters, behaviour_.audioWritesBlock);
}

// Takes the earlier states before recording the new one, since the check needs the state being
// left. With nothing recorded the start is idle, which also keeps back() off an empty list.
void RecordingDelegate::playerCoreDidChangeState(QXPlayerCore& core, QXPlayerState state) {
    const std::vector<QXPlayerState> before = states();
    if (!QXPlayerStateTransitionAllowed(before.empty() ? QXPlayerState::QXPlayerStateIdle : before.back(), state))
        ++strayTransitions;
    events.push_back({Event::state, state, {}, 0, platform::isMainThread()});
    // Runs after the event is stored. The callback may call into the core and cause further
    // events, which would otherwise land ahead of this one.
    if (onState) onState(core, state);
}

void RecordingDelegate::playerCoreDidFailWithError(QXPlayerCore& core, const platform::Error& error) {
    // The state field is only a filler here, so readers have to look at kind first, as states()
    // does.
    events.push_back({Event::failure, {}, error.stringInfo(QXPlayerErrorDiagnosisKey), error.code, platform::isMainThread()});
    if (onFailure) onFailure(core, error);
}

// These notices are not put into events, so allOnMainThread does not cover them and the off-main
// ones need their own count.
void RecordingDelegate::playerCoreDidChangeFrameInterpolation(QXPlayerCore&) {
    ++interpolationChanges;
    if (!platform::isMainThread()) ++interpolationChangesOffMain;
}

std::vector<QXPlayerState> RecordingDelegate::states() const {
    std::vector<QXPlayerState> out;
    for (const auto& e : events)
        if (e.kind == Event::state) out.push_back(e.stateValue);
    return out;
}

// True when nothing was recorded, so a test that relies on it should also check that events
// arrived.
bool RecordingDelegate::allOnMainThread() const {
    for (const auto& e : events)
        if (!e.onMainThread) return false;
    return true;
}

int RecordingDelegate::failures() const {
    int n = 0;
    // The comparison adds 1 for a failure and 0 for a state change.
    for (const auto& e : events) n += e.kind == Event::failure;
    return n;
}

}  // namespace coretest
