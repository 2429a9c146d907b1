// Adapters from the core's component interfaces to the engine's components.
// Each adapter owns its component and forwards; the threads are the
// interfaces' (see CoreComponents.hpp).
#include "core/session/RealCoreComponents.hpp"

#include "audio-out/QXAudioOutput.hpp"
#include "decode/QXAudioDecoder.hpp"
#include "decode/QXDoviDecoder.hpp"
#include "decode/QXDoviWrapping.hpp"
#include "decode/QXFFmpegDecoder.hpp"
#include "decode/QXVideoDecoder.hpp"
#include "io/DoviConfigRecord.hpp"
#include "output/QXMetalRenderer.hpp"

namespace qx {
namespace {

// Each method dereferences r_ without a check, so an adapter must never be built around a null
// renderer. makeRenderer keeps that rule by returning null instead of an adapter when the renderer
// cannot be created.
class MetalRendererAdapter : public CoreRenderer {
public:
    explicit MetalRendererAdapter(std::shared_ptr<QXMetalRenderer> r) : r_(std::move(r)) {}
    // One configuration struct is spread over separate setters. A field added to
    // RendererOutputConfig has no effect until it is forwarded here as well.
    void configureOutput(const RendererOutputConfig& c) override {
        r_->setColorimetryWithPrimaries(c.colorPrimaries, c.colorTrc, c.colorSpace, c.colorRange, c.peakNits);
        r_->setSampleAspect(c.sampleAspect);
        r_->setStreamOrientationTurns(c.quarterTurns, c.mirrored);
        // Mapping and IPT are passed on as two independent flags; neither is derived from the
        // other here, so a caller fills in both for each configuration.
        r_->setDoviMappingEnabled(c.doviMapping);
        r_->setDoviIPT(c.doviIPT);
    }
    // The completion is moved on and not kept, so when and on which thread it runs is up to the
    // renderer.
    void synchronizeOutputMode(std::function<void(bool)> completion) override {
        r_->synchronizeOutputModeWithCompletion(std::move(completion));
    }
    bool isReady() const override { return r_->isReady(); }
    void resetPictureTransform() override { r_->resetPictureTransform(); }
    void discardPendingSubmits() override { r_->discardPendingSubmits(); }
    bool renderSpeculativeFirstFrame(const platform::PixelBufferRef& frame) override {
        return r_->renderSpeculativeFirstFrame(frame);
    }
    void warmUpGPU() override { r_->warmUpGPU(); }
    bool renderPixelBuffer(const platform::PixelBufferRef& frame) override { return r_->renderPixelBuffer(frame); }
    void setCompareBuffer(const platform::PixelBufferRef& frame) override { r_->setCompareBuffer(frame); }
    void setCompareSplitEnabled(bool enabled) override { r_->setCompareSplitEnabled(enabled); }
    void setViewportPixelSize(double width, double height) override { r_->setViewportPixelSize(width, height); }
    void setSubtitleTexture(std::shared_ptr<platform::gpu::Texture> texture) override {
        r_->setSubtitleTexture(std::move(texture));
    }
    // Asks the renderer instead of remembering the last setSubtitleTexture call, so there is no
    // second copy of that state to fall out of step.
    bool hasSubtitleTexture() const override { return r_->subtitleTexture() != nullptr; }
    void setSubtitleRect(PixelRect rect) override { r_->setSubtitleRect(rect); }
    bool trySetDisplayEDRHeadroom(double headroom) override { return r_->trySetDisplayEDRHeadroom(headroom); }
    std::uint64_t committedFrameCount() const override { return r_->committedFrameCount(); }
    std::uint64_t hardRenderFailureCount() const override { return r_->hardRenderFailureCount(); }
    std::string outputModeDescription() const override { return r_->outputModeDescription(); }
    // A renderer without a description gives an empty string, so callers of the interface cannot
    // tell a missing description from an empty one.
    std::string doviProcessingDescription() const override { return r_->doviProcessingDescription().value_or(""); }
    // Picture and display controls.
    void setAspectMode(std::int32_t mode) override { r_->setAspectMode(mode); }
    void setForcedAspect(float aspect) override { r_->setForcedAspect(aspect); }
    void setCropAspect(float aspect) override { r_->setCropAspect(aspect); }
    void setRotation(std::int32_t degrees) override { r_->setRotation(degrees); }
    void setMirror(std::int32_t mirror) override { r_->setMirror(mirror); }
    void setBrightness(float value) override { r_->setBrightness(value); }
    void setContrast(float value) override { r_->setContrast(value); }
    void setSaturation(float value) override { r_->setSaturation(value); }
    void setGamma(float value) override { r_->setGamma(value); }
    void setSDRBoostEnabled(bool enabled) override { r_->setSDRBoostEnabled(enabled); }
    bool sdrBoostEnabled() const override { return r_->sdrBoostEnabled(); }
    void updateOutputModeWithMaxEDR(double current, double potential) override {
        r_->updateOutputModeWithMaxEDR(current, potential);
    }
    bool displayEdrCapable() const override { return r_->displayEdrCapable(); }
    double displayEDRHeadroom() const override { return r_->displayEDRHeadroom(); }
    // Window visibility and the surface between files.
    void clearToBlack() override { r_->clearToBlack(); }
    void setSubmitsSuspended(bool suspended) override { r_->setSubmitsSuspended(suspended); }
    void kickSubmitDrain() override { r_->kickSubmitDrain(); }

    // Window-drag depth effect.
    void prewarmDragEffectPipelines() override { r_->prewarmDragEffectPipelines(); }
    void setDragEffectStrength(double strength, double colorStrength, double anchorX, double anchorY) override {
        r_->setDragEffectStrength(strength, colorStrength, anchorX, anchorY);
    }
    void requestRenderDumpToPath(const std::string& path) override { r_->requestRenderDumpToPath(path); }

private:
    std::shared_ptr<QXMetalRenderer> r_;
};

// How a Dolby Vision stream's decoder is wrapped: for a session, or for the
// first-frame race's single picture (which never waits for the enhancement
// layer and drops a picture whose enhancement picture is missing).
enum class DoviWrap { session, speculative };

// d_ starts as a plain decoder, and setup() may replace it with a Dolby Vision wrapper around that
// decoder. Calls about the stream (packets, flush, catch-up target, shutdown) go to d_, so that a
// wrapper sees them. Options that belong to one concrete decoder class go through inner(), which
// looks beneath the wrapper. A new method has to choose the right one of these two routes.
class VideoDecoderAdapter : public CoreVideoDecoder {
public:
    // Takes sole ownership. The decoder must not be null, because even the destructor calls into
    // it.
    explicit VideoDecoderAdapter(std::unique_ptr<QXVideoDecoding> d, DoviWrap wrap = DoviWrap::session)
        : d_(std::move(d)), wrap_(wrap) {}
    // The concrete decoder's own options (before setup).
    void setPreviewMode(bool on) override {
        // On a hardware decoder software() is null and the option is dropped without a sign. The
        // same holds for the next three setters, so a caller can set options without asking which
        // kind of decoder it has.
        if (auto* sw = software()) sw->previewMode = on;
    }
    void setPlanarOutputEnabled(bool on) override {
        if (auto* sw = software()) sw->planarOutputEnabled = on;
    }
    void setRgbSourceMatrix(int colorSpace) override {
        if (auto* sw = software()) sw->rgbSourceMatrix = colorSpace;
    }
    void setSingleFrameMode(bool on) override {
        if (auto* sw = software()) sw->singleFrameMode = on;
    }
    void setDecoderThreads(int count) override {
        // The opposite case: only a QXVideoDecoder takes a thread count here, and a software
        // decoder ignores the call.
        if (auto* hw = dynamic_cast<QXVideoDecoder*>(inner())) hw->setDecoderThreads(count);
    }
    void setFirstPacketHint(std::optional<std::vector<std::uint8_t>> packet) override {
        // The packet bytes are moved, not copied, and only if the decoder can take them; otherwise
        // they are freed with the parameter.
        if (auto* hw = dynamic_cast<QXVideoDecoder*>(inner())) hw->setFirstPacketHint(std::move(packet));
    }
    void adoptDoviEnhancement(std::shared_ptr<QXDoviEnhancementPreparation> prepared) override {
        // Casts d_ and not inner(), because the wrapper itself adopts the prepared enhancement.
        // The factories below hand out unwrapped decoders and setup() does the wrapping, so a call
        // before setup() finds no wrapper and does nothing. Null preparation is ignored too.
        if (auto* dovi = dynamic_cast<QXDoviDecoder*>(d_.get()); dovi && prepared) dovi->adoptPrepared(*prepared);
    }
    // An owner that called shutdown() earlier causes a second call here, so shutdown() on a
    // decoder has to be repeatable.
    ~VideoDecoderAdapter() override { d_->shutdown(); }
    void setQxLogId(std::uint32_t logId) override { d_->setQxLogId(logId); }
    // Wrapping comes first because the set-up call must reach the wrapper, which then stands
    // between the caller and the concrete decoder. If wrapping fails, the decoder is not set up at
    // all and the caller gets the metadata error, which it can tell apart from the decoder's own
    // result codes by comparing with that constant.
    int setup(const AVCodecParameters* par, std::int64_t num, std::int64_t den) override {
        if (!wrapForDolbyVision(par, num, den)) return QXDoviDecoder::kErrorMetadataUnsupported;
        return d_->setupWithCodecParameters(par, num, den);
    }
    DecodedVideoOutput decodePacket(const AVPacket* pkt) override {
        QXDecodedVideoOutput o = d_->decodePacketOutput(pkt);
        // The fields are matched by position, so their order has to follow the declaration of
        // DecodedVideoOutput. The picture reference is moved out of the decoder's result, so no
        // extra reference to the buffer is left behind.
        return {std::move(o.pixelBuffer), o.ptsUs, o.scanVerdict, o.scanCovered};
    }
    void flush() override { d_->flush(); }
    void setCatchUpTargetUs(std::int64_t targetUs) override { d_->setCatchUpTargetUs(targetUs); }
    void setInterpolationScanEnabled(bool enabled, const AVCodecParameters* par) override {
        d_->setInterpolationScanEnabled(enabled, par);
    }
    void requestFrameLocalDeinterlacingForKnownCodedContent() override {
        // Only the hardware-path decoder has this request; for a software decoder it is a no-op,
        // with or without a wrapper.
        if (auto* hw = dynamic_cast<QXVideoDecoder*>(inner())) hw->requestFrameLocalDeinterlacingForKnownCodedContent();
    }
    void shutdown() override { d_->shutdown(); }
    bool isHardwareDecoding() const override { return d_->isHardwareDecoding(); }
    std::uint8_t decodingBackend() const override { return d_->decodingBackend(); }
    std::string decoderName() const override { return d_->decoderName(); }
    int lastError() const override { return d_->lastError(); }
    // Passes d_ itself, so the function sees the wrapper if there is one and the plain decoder
    // otherwise.
    bool consumeDecoderChange() override { return QXConsumeDoviDecoderChange(d_.get()); }

private:
    // A Dolby Vision stream's pictures leave with their metadata: the
    // decoder is wrapped once, before its set-up. False when the stream
    // cannot be shown at all (the decoder stays as it was).
    bool wrapForDolbyVision(const AVCodecParameters* par, std::int64_t num, std::int64_t den) {
        // Two cases keep the decoder as it is and still count as success. One is a decoder wrapped
        // by an earlier setup(): without this test a second setup() would put a wrapper around the
        // wrapper, and inner(), which removes a single layer, would return the inner wrapper
        // instead of the concrete decoder. The other is a stream whose configuration record
        // describes an enhancement layer only.
        if (dynamic_cast<QXDoviDecoder*>(d_.get()) || doviEnhancementOnly(doviConfigRecord(par))) return true;
        // wrap_ was fixed at construction and picks the wrapper here, the first point where the
        // codec parameters and time base are known.
        auto wrapped = wrap_ == DoviWrap::speculative ? QXWrapDoviSpeculativeDecoder(std::move(d_), par, num, den)
                                                      : QXWrapDoviDecoder(std::move(d_), par, num, den, nullptr);
        if (!wrapped) return false;
        // From here on d_ is the returned object, which owns the former decoder. A raw pointer
        // taken from d_ earlier may now name the decoder underneath, which is why inner() is
        // worked out afresh on each call.
        d_ = std::move(wrapped);
        return true;
    }
    // Returns the concrete decoder without giving up ownership: the wrapper's base when d_ is a
    // QXDoviDecoder, d_ itself otherwise. The pointer is for immediate use and must not be stored.
    QXVideoDecoding* inner() const {
        auto* dovi = dynamic_cast<QXDoviDecoder*>(d_.get());
        return dovi ? dovi->base() : d_.get();
    }
    // Null when the concrete decoder is not a QXFFmpegDecoder, so test the result before use.
    QXFFmpegDecoder* software() { return dynamic_cast<QXFFmpegDecoder*>(inner()); }
    std::unique_ptr<QXVideoDecoding> d_;
    const DoviWrap wrap_;
};

// The decoder is a direct member, so it is created and destroyed with the adapter. Unlike the
// video adapter, this one makes no shutdown() call of its own when destroyed.
class AudioDecoderAdapter : public CoreAudioDecoder {
public:
    void setQxLogId(std::uint32_t logId) override { d_.setQxLogId(logId); }
    int setup(const AVCodecParameters* par, std::uint64_t channelMask) override {
        return d_.setupWithCodecParameters(par, channelMask);
    }
    void shutdown() override { d_.shutdown(); }
    void setNativeMd5Enabled(bool on) override { d_.setNativeMd5Enabled(on); }
    bool nativeMd5Enabled() const override { return d_.nativeMd5Enabled(); }
    int decodePacket(const AVPacket* pkt, std::vector<float>& out) override { return d_.decodePacket(pkt, out); }
    void flush() override { d_.flush(); }
    int outputChannels() const override { return d_.outputChannels(); }
    // The decoder converts to the output's rate.
    double sampleRate() const override { return QXAudioOutput::kSampleRate; }
    int lastCleanFrames() const override { return d_.lastCleanFrames(); }
    int lastErrorFlaggedFrames() const override { return d_.lastErrorFlaggedFrames(); }
    int codecIdValue() const override { return d_.codecIdValue(); }
    // The rate before conversion. Frames from decodePacket() are at sampleRate() instead, so
    // turning their count into time with this value goes wrong whenever the two rates differ.
    int inputSampleRate() const override { return d_.inputSampleRate(); }
    bool nativeMd5Active() const override { return d_.nativeMd5Active(); }
    void stopNativeMd5() override { d_.stopNativeMd5(); }
    // An array parameter is only a pointer in C++, so the 16 is not enforced: the caller has to
    // provide at least 16 writable bytes.
    bool nativeMd5Digest(std::uint8_t out[16], std::uint64_t* samples) const override {
        return d_.nativeMd5Digest(out, samples);
    }

private:
    QXAudioDecoder d_;
};

// The output is created with the adapter and the pointer is const, so one adapter stands for the
// same output throughout its life, across stop, reset and start.
class AudioOutputAdapter : public CoreAudioOutput {
public:
    AudioOutputAdapter() : o_(QXAudioOutput::create()) {}
    bool setup() override { return o_->setup(); }
    void markSetupFailed() override { o_->markSetupFailed(); }
    std::uint64_t outputChannelMask() const override { return o_->outputChannelMask(); }
    bool outputLayoutChangePending() const override { return o_->outputLayoutChangePending(); }
    void applyPendingOutputLayout() override { o_->applyPendingOutputLayout(); }
    void setOutputLayoutChangeHandler(std::function<void()> handler) override {
        o_->setOutputLayoutChangeHandler(std::move(handler));
    }
    void setVolume(float gain) override { o_->setVolume(gain); }
    void start() override { o_->start(); }
    void stop() override { o_->stop(); }
    void abortWrites() override { o_->abortWrites(); }
    void reset() override { o_->reset(); }
    void releaseSessionScratch() override { o_->releaseSessionScratch(); }
    bool writePCM(const float* interleaved, int frames, int channels, double rate) override {
        // Reads the epoch at the moment of the write, so it cannot notice that the epoch moved on
        // while the samples were being prepared. If a caller began at epoch 3 and the output is
        // now at 4, this overload passes 4, while the one below passes the caller's 3 and lets the
        // output see the mismatch.
        return o_->writePCM(interleaved, frames, channels, rate, o_->currentEpoch());
    }
    bool writePCM(const float* interleaved, int frames, int channels, double rate, int expectedEpoch) override {
        return o_->writePCM(interleaved, frames, channels, rate, expectedEpoch);
    }
    int currentEpoch() const override { return o_->currentEpoch(); }
    int outputChannels() const override { return o_->outputChannels(); }
    std::int64_t clockFrames() const override { return o_->clockFrames(); }
    std::int64_t bufferedFrames() const override { return o_->bufferedFrames(); }
    bool isRunning() const override { return o_->isRunning(); }
    void requestRate(double rate) override { o_->requestRate(rate); }
    bool rateSwitchPending() const override { return o_->rateSwitchPending(); }
    std::int64_t rateSwitchPlayedFrame() const override { return o_->rateSwitchPlayedFrame(); }
    // The epoch is the caller's, as in the longer writePCM; it is not refreshed here.
    void servicePendingRateSwitchWithEpoch(int epoch) override { o_->servicePendingRateSwitchWithEpoch(epoch); }
    void drainStretchAtEOFWithEpoch(int epoch) override { o_->drainStretchAtEOFWithEpoch(epoch); }

private:
    const std::shared_ptr<QXAudioOutput> o_;
};

// Holds no data, so one instance can serve several cores and every product is independent of the
// others.
class RealCoreComponents : public CoreComponents {
public:
    std::shared_ptr<CoreRenderer> makeRenderer(const std::shared_ptr<platform::gpu::Layer>& layer,
                                               std::uint32_t logId) override {
        // A missing layer and a failed renderer set-up both end in null, so the caller has to be
        // ready to run without a renderer.
        if (!layer) return nullptr;
        auto renderer = QXMetalRenderer::initWithLayer(layer, logId);
        return renderer ? std::make_shared<MetalRendererAdapter>(std::move(renderer)) : nullptr;
    }
    // Handed out unwrapped, since no codec parameters are known yet; the adapter decides about
    // Dolby Vision in setup().
    std::unique_ptr<CoreVideoDecoder> makeHardwareVideoDecoder() override {
        return std::make_unique<VideoDecoderAdapter>(std::make_unique<QXVideoDecoder>());
    }
    std::unique_ptr<CoreVideoDecoder> makeSoftwareVideoDecoder() override {
        return std::make_unique<VideoDecoderAdapter>(std::make_unique<QXFFmpegDecoder>());
    }
    // The same software decoder class as above; just the choice of wrapper differs. Single-frame
    // mode is not switched on here, so a caller that wants it sets it before setup().
    std::unique_ptr<CoreVideoDecoder> makeSpeculativeVideoDecoder() override {
        return std::make_unique<VideoDecoderAdapter>(std::make_unique<QXFFmpegDecoder>(), DoviWrap::speculative);
    }
    std::unique_ptr<CoreAudioDecoder> makeAudioDecoder() override { return std::make_unique<AudioDecoderAdapter>(); }
    std::shared_ptr<CoreAudioOutput> makeAudioOutput() override { return std::make_shared<AudioOutputAdapter>(); }
    // Makes the enhancement preparation apart from any decoder. It joins one later through
    // adoptDoviEnhancement(), once setup() has wrapped that decoder.
    std::shared_ptr<QXDoviEnhancementPreparation> prepareDoviEnhancement(const AVCodecParameters* par,
                                                                         const AVPacket* firstPacket,
                                                                         std::int64_t num, std::int64_t den,
                                                                         std::uint32_t logId) override {
        return QXPrepareDoviEnhancement(par, firstPacket, num, den, logId);
    }
    void warmUpDecoder(int codecId) override { QXVideoDecoder::warmUpDecoderForCodecID(codecId); }
    // The GPU device is asked for when the first engine is built.
    std::shared_ptr<QXFrameBudgetGenerator> makeFrameGenerator(std::uint32_t logId,
                                                               const QXFrameGeneratorLiveState& live,
                                                               QXFrameBudgetGenerator::Blocks blocks) override {
        return QXFrameBudgetGenerator::create(nullptr, logId, live, std::move(blocks));
    }
};

}  // namespace

// Each call makes a new factory; as it has no state, sharing one or making several comes to the
// same.
std::shared_ptr<CoreComponents> makeRealCoreComponents() { return std::make_shared<RealCoreComponents>(); }

}  // namespace qx
