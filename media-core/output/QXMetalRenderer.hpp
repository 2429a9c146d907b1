// QXMetalRenderer: draws decoded video pictures into a player view's layer.
// One renderer belongs to each player core for the core's whole life.
//
// This unit holds the renderer object: the shared device, the layer set-up,
// the choice between SDR output (BGRA8, the layer tagged with the content's
// colour space, HDR tone-mapped by the program) and EDR output (RGBA16F,
// extended Display P3, HDR passed through or SDR boosted), the screen
// headroom, the barrier that makes the output mode ready before a session's
// first picture, the picture operations the core calls, the stream and frame
// colour descriptions and the generic and specialised pipelines. The draw
// pass and the submit mailbox plug in through cfgMtx_ (the draw pass, a
// friend, holds it), updateColorimetryFromFrame(), selectPipelineLocked() and
// the submit-drain handler; the draw pass fills the uniforms
// (VideoUniforms.hpp) from the state it reads under the configuration lock.
//
// Threads: output-mode application and the layer's pixel format and colour
// space run on the main thread (queued through the main executor); setters
// may be called from any thread. cfgMtx_ guards the configuration; specMtx_
// (taken inside cfgMtx_, never the other way) guards the two specialised
// slots; submitMtx_ guards the subtitle overlay and is never held together
// with cfgMtx_. Barrier completions run on the main thread, or inline on the
// caller's thread when nothing had to change.
#pragma once

#include "output/ColorDescription.hpp"
#include "output/DoviProcessingStatus.hpp"
#include "output/DrawOutcome.hpp"
#include "output/SubtitleOverlay.hpp"
#include "output/VideoOrientation.hpp"
#include "output/VideoUniforms.hpp"
#include "output/WindowDragEffect.hpp"

#include "platform/DispatchQueue.hpp"
#include "platform/GpuCommandBuffer.hpp"
#include "platform/GpuDevice.hpp"
#include "platform/GpuLayer.hpp"
#include "platform/GpuTextureCache.hpp"
#include "platform/PixelBuffer.hpp"
#include "platform/ThreadSafety.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qx {

class FrameDrawPass;
class PresentationStatistics;
class SubmitMailbox;

// Creates the shared device and the colour space of key 1 in the background,
// so the first renderer starts without that cost. Called once at program start.
void QXPrewarmMetalDevice();

class QXMetalRenderer : public std::enable_shared_from_this<QXMetalRenderer> {
public:
    enum OutputMode : std::int32_t { kOutputSDR = 0, kOutputEDR = 1 };

    // Null without a GPU device. The layer's host supplies the screen's EDR
    // values through Layer::setEdrHeadroom before the renderer is made.
    static std::shared_ptr<QXMetalRenderer> initWithLayer(std::shared_ptr<platform::gpu::Layer> layer,
                                                          std::uint32_t logId);
    ~QXMetalRenderer();
    QXMetalRenderer(const QXMetalRenderer&) = delete;
    QXMetalRenderer& operator=(const QXMetalRenderer&) = delete;

    std::shared_ptr<platform::gpu::Device> device() const { return device_; }
    const std::shared_ptr<platform::gpu::Layer>& layer() const { return layer_; }
    std::uint32_t qxLogId() const { return qxLogId_; }
    // The generic pipeline exists (any thread, lock-free).
    bool isReady() const;
    // Draws one triangle into an 8 x 8 target of the layer's format and waits.
    void warmUpGPU();

    // --- session set-up (the core, in this order, then the barrier)
    void setColorimetryWithPrimaries(std::int32_t primaries, std::int32_t transfer, std::int32_t colorspace,
                                     std::int32_t range, float peakNits);
    void setSampleAspect(float aspect);
    void setStreamOrientationTurns(std::int32_t turns, bool mirrored);
    void setDoviMappingEnabled(bool enabled);
    void setDoviIPT(bool ipt);
    // Makes the output mode ready; completion(ready) runs exactly once.
    void synchronizeOutputModeWithCompletion(std::function<void(bool)> completion);

    // --- screen
    void updateOutputModeWithMaxEDR(double current, double potential);
    void setDisplayEDRHeadroom(double headroom);
    // The same unless a draw holds the configuration now: then false, and
    // nothing changed.
    bool trySetDisplayEDRHeadroom(double headroom);
    void setSDRBoostEnabled(bool enabled);
    bool sdrBoostEnabled() const;
    bool displayEdrCapable() const;
    double displayEDRHeadroom() const;
    std::string outputModeDescription() const;
    // Dolby Vision processing text of the media information: what the last
    // committed frame of this session got; none while mapping is off.
    std::optional<std::string> doviProcessingDescription() const;

    // --- picture operations
    void setAspectMode(std::int32_t mode);
    void setRotation(std::int32_t degrees);
    void setMirror(std::int32_t mirror);
    void setForcedAspect(float aspect);
    void setCropAspect(float aspect);
    void resetPictureTransform();
    void setBrightness(float value);
    void setContrast(float value);
    void setSaturation(float value);
    void setGamma(float value);
    void setViewportPixelSize(double width, double height);
    void setSubtitleTexture(std::shared_ptr<platform::gpu::Texture> texture);
    std::shared_ptr<platform::gpu::Texture> subtitleTexture() const;
    void setSubtitleRect(PixelRect rect);
    PixelRect subtitleRect() const;
    void setCompareBuffer(platform::PixelBufferRef buffer);
    void setCompareSplitEnabled(bool enabled);

    // --- window-drag depth effect (WindowDragEffect.hpp; any thread)
    // Strengths become min(value, 1) when positive and finite, else 0; the
    // anchor is in drawable pixels. Ending an effect schedules the release of
    // its pyramid on the main queue once it stayed unused for about 3 s.
    void setDragEffectStrength(double strength, double colorStrength, double anchorX, double anchorY);
    // Builds the effect's pipelines for the layer's format in the background.
    void prewarmDragEffectPipelines();
    // For tests: the effect's parameters and pyramid.
    struct DragEffectState {
        float strength = 0, colorStrength = 0;
        double anchorX = 0, anchorY = 0;
        std::vector<std::array<int, 2>> levelSizes;  // empty without a pyramid
        std::int64_t lastUseUs = 0;
    };
    DragEffectState dragEffectState() const;

    // --- render dumps (any thread)
    // The next drawn picture (what the layer shows, after tone mapping,
    // subtitles and effects) is written to path as an sRGB PNG once the GPU
    // has drawn it (RenderDump.hpp); a later request before that draw
    // replaces the path. Nothing is drawn for it: a request while nothing
    // plays waits for the next draw (a redraw of the picture standing still,
    // for one). Drawables must be readable (QX_RENDERDUMP at initialisation);
    // otherwise the request costs only its log line.
    void requestRenderDumpToPath(const std::string& path);
    bool renderDumpPending() const { return dumpPending_.load(std::memory_order_acquire); }

    // --- frames (the submit mailbox and the draw pass; any thread)
    // Normal submit: the newest accepted frame is drawn on the submit queue.
    // False without a pipeline, a buffer or a texture cache.
    bool renderPixelBuffer(const platform::PixelBufferRef& buffer);
    // A speculative first frame: refused once a frame of the session was accepted.
    bool renderSpeculativeFirstFrame(const platform::PixelBufferRef& buffer);
    // Draws on the caller's thread, bypassing the mailbox; true when presented.
    bool renderPixelBufferInline(const platform::PixelBufferRef& buffer, bool speculative = false);
    void clearToBlack();
    bool clearToBlackInline();
    // Ends the session's frames: older frames are never presented.
    void discardPendingSubmits();
    void kickSubmitDrain();
    void setSubmitsSuspended(bool suspended);
    // One draw of the draw pass with the values captured at submission.
    DrawOutcome renderPixelBufferOutcome(const platform::PixelBufferRef& buffer, const SubtitleOverlay& subtitle,
                                         std::uint64_t taskEpoch, bool speculative);
    DrawOutcome clearToBlackOutcomeWithEpoch(std::uint64_t epoch);
    std::uint64_t submitSessionEpoch() const;
    // The subtitle texture and rectangle, read together.
    SubtitleOverlay subtitleOverlay() const;
    // For tests: the mailbox, and the uniforms and Dolby Vision block (fragment
    // buffer 1; the current frame's in a split) of the last draw.
    const std::shared_ptr<SubmitMailbox>& submitMailbox() const { return mailbox_; }
    Uniforms lastDrawUniforms() const;
    DoviUniforms lastDrawDoviBlock() const;

    std::uint64_t committedFrameCount() const { return committedFrames_.load(std::memory_order_relaxed); }
    std::uint64_t hardRenderFailureCount() const { return hardRenderFailures_.load(std::memory_order_relaxed); }
    std::uint64_t configurationGeneration() const { return cfgGeneration_.load(std::memory_order_acquire); }

    // --- what the draw pass and the submit mailbox use
    // For tests: the configuration lock the draw pass holds for its whole
    // length (the draw pass itself takes cfgMtx_ as a friend, where the
    // analysis sees it).
    std::unique_lock<platform::Mutex> lockConfiguration() const { return std::unique_lock(cfgMtx_); }
    // Caller holds cfgMtx_. Refines the colour description from a
    // frame's attachments; true when the frame must wait for an output-mode
    // transition (queued here) before it can be drawn.
    bool updateColorimetryFromFrame(const platform::PixelBuffer& frame) REQUIRES(cfgMtx_);
    // Caller holds cfgMtx_. The pipeline for a draw: a
    // specialised one when a slot holds the key (unless QX_NO_SPEC), else the
    // generic one, asking for the specialisation in the background.
    std::shared_ptr<platform::gpu::RenderPipelineState> selectPipelineLocked(std::uint32_t specKey, bool dovi)
        REQUIRES(cfgMtx_);
    // Caller holds cfgMtx_. The specialised pipeline of the key
    // when a slot holds it, else null, asking for it in the background (null
    // under QX_NO_SPEC).
    std::shared_ptr<platform::gpu::RenderPipelineState> specialisedPipelineLocked(std::uint32_t specKey)
        REQUIRES(cfgMtx_);
    // Caller holds cfgMtx_. The specialised pipeline of the key, built now
    // when no slot holds it, with cfgMtx_ let go meanwhile (and held again on
    // return); null under QX_NO_SPEC or when it does not build (that key is
    // not tried again).
    std::shared_ptr<platform::gpu::RenderPipelineState> specialisedPipelineNow(std::uint32_t specKey) REQUIRES(cfgMtx_);
    // Run on the submit queue after a frame-driven mode transition, so the
    // waiting frame is drawn in the new mode. Set by the submit mailbox.
    void setSubmitDrainHandler(std::function<void()> handler);
    const std::shared_ptr<platform::gpu::Buffer>& doviZeroBuffer() const { return doviZeroBuf_; }
    const std::shared_ptr<platform::gpu::TextureCache>& textureCache() const { return textureCache_; }
    const std::shared_ptr<platform::gpu::CommandQueue>& commandQueue() const { return queue_; }

    // --- pipelines
    std::uint32_t specKeyHdr(bool hdr, bool dovi, std::int32_t gamut, bool sdrInHdrLayer) const REQUIRES(cfgMtx_);
    std::uint32_t currentSpecKey() const REQUIRES(cfgMtx_);
    void buildSpecializedPipelineForKey(std::uint32_t key);
    bool specializedBuildRunning() const { return specBuilding_.load(); }
    std::uint32_t specFailedKey() const { return specFailedKey_.load(); }

    // --- state for tests and media information (each takes cfg)
    struct Snapshot {
        std::int32_t outputMode, layerTagKey, primaries, transfer, range, bits, hasHdr, planar, sourceGamut;
        bool doviMappingEnabled, doviIPT, edrCapable;
        double displayCurrentEDR;
        float displayPeakNits, peakNits, sampleAspect, forcedAspect, cropAspect;
        std::int32_t aspectMode, rotation, mirror;
        VideoOrientation orientation;
        float brightness, contrast, saturation, gamma;
        double viewportWidth, viewportHeight;
        std::shared_ptr<platform::gpu::RenderPipelineState> pipeline, doviPipeline;
        std::uint32_t specKey1, specKey2;
    };
    Snapshot snapshot() const;

private:
    friend class FrameDrawPass;  // reads and refines the configuration under cfgMtx_

    QXMetalRenderer() = default;
    void setUpFramePath();

    void applyOutputMode();
    void applyOutputModeOnMain();
    void applyOutputModeLocked() REQUIRES(cfgMtx_);
    void qxSetDisplayEDRHeadroomLocked(double headroom) REQUIRES(cfgMtx_);
    void scheduleFrameOutputModeTransitionLocked() REQUIRES(cfgMtx_);
    void applyEdrCapabilityLocked(double current, double potential) REQUIRES(cfgMtx_);
    std::int32_t wantedOutputModeLocked() const REQUIRES(cfgMtx_);
    std::int32_t wantedLayerKeyLocked() const REQUIRES(cfgMtx_);
    bool readyLocked() const REQUIRES(cfgMtx_);
    void setLayerColorKeyLocked(std::int32_t key) REQUIRES(cfgMtx_);
    void buildPipeline() REQUIRES(cfgMtx_);
    std::shared_ptr<platform::gpu::RenderPipelineState> buildGenericPipelineDovi(bool dovi) REQUIRES(cfgMtx_);
    void publishSpecPipelineLocked(std::shared_ptr<platform::gpu::RenderPipelineState> pipeline, std::uint32_t key)
        REQUIRES(specMtx_);
    void queueSubmitDrain();
    // The path of a pending dump, which is no longer pending; none when none was.
    std::optional<std::string> takeRenderDumpPath();

    struct BarrierWaiter {
        std::function<void(bool)> completion;
        std::atomic<bool> fired{false};
        void fire(bool ready) {
            if (!fired.exchange(true)) completion(ready);
        }
    };

    std::uint32_t qxLogId_ = 0;
    std::shared_ptr<platform::gpu::Layer> layer_;
    std::shared_ptr<platform::gpu::Device> device_;
    std::shared_ptr<platform::gpu::CommandQueue> queue_;
    std::shared_ptr<platform::gpu::TextureCache> textureCache_;
    std::shared_ptr<platform::gpu::Buffer> doviZeroBuf_;
    platform::QueuePtr submitQueue_;

    mutable platform::Mutex cfgMtx_;
    std::shared_ptr<platform::gpu::RenderPipelineState> pipeline_ GUARDED_BY(cfgMtx_), doviPipeline_
        GUARDED_BY(cfgMtx_);
    std::shared_ptr<platform::gpu::Library> shaderLib_ GUARDED_BY(cfgMtx_);
    bool doviMappingEnabled_ GUARDED_BY(cfgMtx_) = false;
    bool doviIPT_ GUARDED_BY(cfgMtx_) = false;
    DoviProcessingStatus doviStatus_ GUARDED_BY(cfgMtx_);  // recorded by the draw pass after each committed frame
    std::vector<std::shared_ptr<BarrierWaiter>> doviOutputWaiters_ GUARDED_BY(cfgMtx_);
    ColorDescription color_ GUARDED_BY(cfgMtx_);  // matrix, transfer, gamut, HDR and the declared flags
    std::int32_t range_ GUARDED_BY(cfgMtx_) = 0;
    std::int32_t bits_ GUARDED_BY(cfgMtx_) = 8;
    std::int32_t planar_ GUARDED_BY(cfgMtx_) = 0;
    std::int32_t layerTagKey_ GUARDED_BY(cfgMtx_) = 1;
    bool displayEdrCapable_ GUARDED_BY(cfgMtx_) = false;
    double displayCurrentEDR_ GUARDED_BY(cfgMtx_) = 1.0;
    bool sdrBoostRequested_ GUARDED_BY(cfgMtx_) = false;
    float peakNits_ GUARDED_BY(cfgMtx_) = 1000.0f;
    std::int32_t outputMode_ GUARDED_BY(cfgMtx_) = kOutputSDR;
    float displayPeakNits_ GUARDED_BY(cfgMtx_) = 1000.0f;
    double viewportPixelSize_[2] GUARDED_BY(cfgMtx_) = {1920.0, 1080.0};
    // A viewport size set while a draw held the configuration (the main
    // thread never waits for a draw): taken up by the next holder.
    mutable platform::Mutex viewportMtx_;
    std::optional<std::array<double, 2>> pendingViewport_ GUARDED_BY(viewportMtx_);
    // Applies a pending viewport size.
    void takePendingViewportLocked() REQUIRES(cfgMtx_);
    float sampleAspect_ GUARDED_BY(cfgMtx_) = 1.0f, forcedAspect_ GUARDED_BY(cfgMtx_) = 0.0f,
                        cropAspect_ GUARDED_BY(cfgMtx_) = 0.0f;
    std::int32_t aspectMode_ GUARDED_BY(cfgMtx_) = 0, rotation_ GUARDED_BY(cfgMtx_) = 0,
                             mirror_ GUARDED_BY(cfgMtx_) = 0;
    VideoOrientation streamOrientation_ GUARDED_BY(cfgMtx_);
    float brightness_ GUARDED_BY(cfgMtx_) = 0.0f, contrast_ GUARDED_BY(cfgMtx_) = 1.0f,
                      saturation_ GUARDED_BY(cfgMtx_) = 1.0f, gamma_ GUARDED_BY(cfgMtx_) = 1.0f;
    platform::PixelBufferRef compareBuffer_ GUARDED_BY(cfgMtx_);
    // A three-plane compare frame's bi-planar copy, and the frame it was made of.
    platform::PixelBufferRef compareConverted_ GUARDED_BY(cfgMtx_), compareConvertedSource_ GUARDED_BY(cfgMtx_);
    bool compareSplitEnabled_ GUARDED_BY(cfgMtx_) = false;
    WindowDragEffect dragFx_ GUARDED_BY(cfgMtx_);

    mutable platform::Mutex specMtx_;
    std::shared_ptr<platform::gpu::RenderPipelineState> specPipeline_ GUARDED_BY(specMtx_), specPipeline2_
        GUARDED_BY(specMtx_);
    std::uint32_t specPipelineKey_ GUARDED_BY(specMtx_) = 0xFFFFFFFFu, specPipelineKey2_
                                                                       GUARDED_BY(specMtx_) = 0xFFFFFFFFu;
    std::atomic<bool> specBuilding_{false};
    std::atomic<std::uint32_t> specFailedKey_{0xFFFFFFFFu};

    mutable platform::Mutex submitMtx_;
    std::shared_ptr<platform::gpu::Texture> subtitleTexture_ GUARDED_BY(submitMtx_);
    PixelRect subtitleRect_ GUARDED_BY(submitMtx_);
    std::function<void()> submitDrainHandler_ GUARDED_BY(submitMtx_);

    std::atomic<std::uint64_t> cfgGeneration_{0};
    std::atomic<bool> outputModeSwitchPending_{false};
    std::atomic<std::uint64_t> committedFrames_{0}, hardRenderFailures_{0};
    std::atomic<bool> logNextPresent_{false};
    // Render dump: pending flag and path.
    platform::Mutex dumpMtx_;
    std::string dumpPath_ GUARDED_BY(dumpMtx_);
    std::atomic<bool> dumpPending_{false};
    // Presentation statistics (null without QX_VSTATS), fed by the drawables'
    // presented handlers; GPU time of debug mode, summed by the command
    // buffers' completed handlers.
    std::shared_ptr<PresentationStatistics> presentationStats_;
    std::atomic<std::int64_t> gpuTimeAccumNs_{0};
    std::atomic<std::int32_t> gpuTimeFrames_{0};
    // Whether pipeline_ exists, for isReady and the submit path, which must
    // not take cfgMtx_ (a draw holds it) and must not read pipeline_ while the
    // main thread releases it. Stored under cfgMtx_ after every build.
    std::atomic<bool> pipelineReady_{false};

    std::shared_ptr<FrameDrawPass> drawPass_;
    std::shared_ptr<SubmitMailbox> mailbox_;
};

}  // namespace qx
