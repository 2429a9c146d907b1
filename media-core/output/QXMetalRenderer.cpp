/*
 * Keeps the configuration that drawing into one layer depends on: colour description, output mode,
 * picture adjustments and pipelines. Setters write under cfgMtx_, and changes that can affect the
 * output are posted to the main thread, where the layer's format and colour space are set and
 * pipelines are rebuilt. Specialised pipelines sit in two places under specMtx_, which is taken
 * after cfgMtx_ when both are needed, with the generic pipelines as fallback. Subtitles and the
 * drain handler have submitMtx_, while a new viewport size is parked under viewportMtx_ so that a
 * resize need not wait for a draw.
 */
#include "output/QXMetalRenderer.hpp"

#include "output/LayerColorSpaces.hpp"
#include "output/VideoPipelines.hpp"

#include "platform/Bundle.hpp"
#include "platform/Clock.hpp"
#include "platform/Env.hpp"
#include "platform/LocalizedFormat.hpp"
#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/PlanarPixelFormats.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace qx {

using platform::gpu::PixelFormat;
using platform::gpu::RenderPipelineState;

namespace {

// Marks a specialised pipeline place as empty after the output mode has changed.
constexpr std::uint32_t kNoKey = 0xFFFFFFFFu;
// Screens whose potential headroom does not pass this are SDR screens.
constexpr double kEdrCapableThreshold = 1.01;
// A headroom change of this many nits or less keeps the output peak.
constexpr float kPeakHysteresisNits = 1.0f;

// QX_EDR_HEADROOM, read once per process, only in automation mode.
double forcedEdrHeadroom() {
    static const double value = [] {
        if (!platform::log::automationEnabled()) return 10.0;
        const double v = platform::env::number("QX_EDR_HEADROOM", 10.0, 0.0, 1e9);
        // The range lets 0 through, so it is turned back into 10 here.
        return v > 0 ? v : 10.0;
    }();
    return value;
}

// A key without a colour space gives an empty name.
std::string colorSpaceName(std::int32_t key) {
    auto cs = layerColorSpaceForKey(key);
    return cs ? cs->name : std::string();
}

}  // namespace

// Makes the first use of the device and of colour space 1 happen on a background queue. The
// results are dropped here; a later caller gains by what those calls keep.
void QXPrewarmMetalDevice() {
    platform::globalQueue(platform::Qos::userInitiated)->async([] {
        platform::gpu::Device::shared();
        layerColorSpaceForKey(1);
    });
}

// Builds a renderer that starts in SDR output, and returns null without a device or a layer. The
// order counts: the layer's pixel format is set before buildPipeline, which reads it to choose the
// pipeline's attachment format.
std::shared_ptr<QXMetalRenderer> QXMetalRenderer::initWithLayer(std::shared_ptr<platform::gpu::Layer> layer,
                                                                std::uint32_t logId) {
    const std::int64_t start = platform::clock::uptimeMicros();
    platform::Error error;
    auto device = platform::gpu::Device::shared(&error);
    if (!device || !layer) {
        platform::log::debugCore(logId, "[Renderer] no GPU device: %s", error.localizedDescription.c_str());
        return nullptr;
    }
    const double deviceMs = (platform::clock::uptimeMicros() - start) / 1000.0;
    // The decoders may hand 10-bit pictures over in their own three-plane
    // layout once it has a name; the program draws it.
    platform::qxRegisterPlanarPixelFormats();
    // Owned by a shared pointer from the start, because the tasks posted later take
    // weak_from_this.
    std::shared_ptr<QXMetalRenderer> r(new QXMetalRenderer());
    r->qxLogId_ = logId;
    r->layer_ = std::move(layer);
    r->device_ = device;

    const std::vector<std::uint8_t> zeros(sizeof(DoviUniforms), 0);
    // A block of zeros the size of the Dolby Vision uniforms, so there is something to bind at
    // that fragment slot without any metadata, as warmUpGPU does.
    r->doviZeroBuf_ = device->newBuffer(zeros.data(), zeros.size());

    auto& L = *r->layer_;
    L.setDevice(device);
    // The layer's textures can be read back only when they are not limited to framebuffer use,
    // which a render dump needs.
    L.setFramebufferOnly(!platform::env::present("QX_RENDERDUMP"));
    // Only the value 2 selects two drawables; any other number gives three.
    L.setMaximumDrawableCount(platform::env::integer("QX_DRAWABLES", 3, INT32_MIN, INT32_MAX) == 2 ? 2 : 3);

    // Held to the end of the function, since the steps below write fields that cfgMtx_ guards.
    platform::MutexLock lock(r->cfgMtx_);
    r->applyEdrCapabilityLocked(L.edrHeadroom(), L.potentialEdrHeadroom());
    L.setPixelFormat(PixelFormat::BGRA8Unorm);
    L.setWantsExtendedDynamicRangeContent(false);
    // The tag has to name the colour space set on the layer: applyOutputModeLocked compares the
    // tag and does not ask the layer.
    r->layerTagKey_ = 1;
    L.setColorSpace(colorSpaceName(1));

    r->queue_ = device->newCommandQueue();
    r->textureCache_ = platform::gpu::TextureCache::create(device);
    r->submitQueue_ = platform::makeSerialQueue(platform::log::format("dev.brimloplayer.render-submit.c%u", logId),
                                                platform::Qos::userInteractive);
    r->setUpFramePath();
    const std::int64_t buildStart = platform::clock::uptimeMicros();
    r->buildPipeline();
    platform::log::debugCore(logId, "[Launch] device_ms=%.3f pipeline_ms=%.3f", deviceMs,
                             (platform::clock::uptimeMicros() - buildStart) / 1000.0);
    platform::log::debugCore(logId, "[Renderer] screen EDR current=%.3f capable=%d", r->displayCurrentEDR_,
                             r->displayEdrCapable_ ? 1 : 0);
    return r;
}

// The compare buffers go first, so that what they hold is released before the texture cache is
// flushed.
QXMetalRenderer::~QXMetalRenderer() {
    compareBuffer_.reset();
    compareConverted_.reset();
    if (textureCache_) textureCache_->flush();
}

bool QXMetalRenderer::isReady() const {
    // Never cfgMtx_: a draw holds it while it copies planes, and the main
    // thread's tick asks this every refresh.
    return pipelineReady_.load(std::memory_order_acquire);
}

// Draws one triangle with the generic pipeline into a small offscreen texture on a queue of its
// own, so nothing reaches the layer. It blocks the calling thread until the GPU is done.
void QXMetalRenderer::warmUpGPU() {
    std::shared_ptr<RenderPipelineState> pipeline;
    PixelFormat format;
    {
        // Held only to copy the pipeline and format, so the wait for the GPU at the end does not
        // hold up configuration changes.
        platform::MutexLock lock(cfgMtx_);
        pipeline = pipeline_;
        format = layer_->pixelFormat();
    }
    if (!device_ || !pipeline) return;
    // The target's format has to match the one the pipeline was built for, or the pipeline cannot
    // be used in this pass.
    if (format == PixelFormat::Invalid) format = PixelFormat::BGRA8Unorm;
    auto target = device_->newTexture(platform::gpu::TextureDescriptor::texture2D(
        format, 8, 8, platform::gpu::TextureUsageRenderTarget | platform::gpu::TextureUsageShaderRead));
    auto queue = device_->newCommandQueue();
    if (!target || !queue) return;
    auto cb = queue->commandBuffer();
    if (!cb) return;
    platform::gpu::RenderPassDescriptor pass;
    pass.colorAttachments[0].texture = target;
    pass.colorAttachments[0].loadAction = platform::gpu::LoadAction::Clear;
    pass.colorAttachments[0].storeAction = platform::gpu::StoreAction::Store;
    auto enc = cb->renderCommandEncoder(pass);
    const Uniforms u{};
    enc->setRenderPipelineState(pipeline);
    enc->setVertexBytes(&u, sizeof u, 0);
    enc->setFragmentBytes(&u, sizeof u, 0);
    enc->setFragmentBuffer(doviZeroBuf_, 0, 1);
    enc->drawPrimitives(platform::gpu::PrimitiveType::Triangle, 0, 3);
    enc->endEncoding();
    cb->commit();
    cb->waitUntilCompleted();
}

// ------------------------------------------------------------------ session set-up

void QXMetalRenderer::setColorimetryWithPrimaries(std::int32_t primaries, std::int32_t transfer,
                                                  std::int32_t colorspace, std::int32_t range, float peakNits) {
    {
        platform::MutexLock lock(cfgMtx_);
        logNextPresent_ = true;
        color_ = colorDescriptionFromStream(primaries, transfer, colorspace, range, peakNits);
        range_ = color_.fullRange ? 1 : 0;
        // The stream description carries no bit depth here, so it goes back to 8. specKeyHdr reads
        // this field, which makes it part of the pipeline choice.
        bits_ = 8;
        peakNits_ = color_.peakNits;
    }
    applyOutputMode();
}

void QXMetalRenderer::setSampleAspect(float aspect) {
    platform::MutexLock lock(cfgMtx_);
    // Values outside the range, and NaN, which fails both tests, become square pixels.
    sampleAspect_ = (aspect > 0.01f && aspect < 100.0f) ? aspect : 1.0f;
}

void QXMetalRenderer::setStreamOrientationTurns(std::int32_t turns, bool mirrored) {
    platform::MutexLock lock(cfgMtx_);
    // Keeps the two low bits, so whole turns drop out: 5 becomes 1 and -1 becomes 3.
    streamOrientation_ = VideoOrientation{static_cast<std::uint8_t>(turns & 3), mirrored};
}

// Only records the wish and clears the status. The Dolby Vision pipeline is made by the next
// buildPipeline, and until then readyLocked answers false.
void QXMetalRenderer::setDoviMappingEnabled(bool enabled) {
    platform::MutexLock lock(cfgMtx_);
    doviMappingEnabled_ = enabled;
    doviStatus_ = DoviProcessingStatus{};
}

// Turning it on also turns on mapping and fixes the colour description to BT.2020 with PQ. Turning
// it off clears the flag alone and leaves mapping and colours as they are.
void QXMetalRenderer::setDoviIPT(bool ipt) {
    {
        platform::MutexLock lock(cfgMtx_);
        doviIPT_ = ipt;
        if (ipt) {
            // Cleared only when mapping was off before, so repeating the call does not lose the
            // status of mapping already under way.
            if (!doviMappingEnabled_) doviStatus_ = DoviProcessingStatus{};
            doviMappingEnabled_ = true;
            color_.hdr = true;
            color_.matrix = kMatrixBT2020;
            color_.transfer = kTransferPQ;
            color_.gamut = kGamutBT2020;
        }
    }
    applyOutputMode();
}

// ------------------------------------------------------------------ output mode

std::int32_t QXMetalRenderer::wantedOutputModeLocked() const {
    // A capable screen is required in both cases: HDR content or a requested boost on an SDR
    // screen still gives SDR output.
    return displayEdrCapable_ && (color_.hdr || sdrBoostRequested_) ? kOutputEDR : kOutputSDR;
}

// Consulted for SDR output only; in EDR output the layer has one fixed colour space.
std::int32_t QXMetalRenderer::wantedLayerKeyLocked() const {
    return sdrLayerColorKey(color_.hdr, color_.gamut, color_.transfer);
}

bool QXMetalRenderer::readyLocked() const {
    // The Dolby Vision pipeline counts only while mapping is on.
    return pipeline_ && (!doviMappingEnabled_ || doviPipeline_) && textureCache_;
}

void QXMetalRenderer::applyEdrCapabilityLocked(double current, double potential) {
    if (platform::env::present("QX_FORCE_EDR")) {
        potential = 10.0;
        current = forcedEdrHeadroom();
    }
    // Comes after the forced values, so with both variables set the screen counts as not capable;
    // 1.0 is below the threshold of 1.01.
    if (platform::env::present("QX_NO_EDR")) potential = 1.0;
    displayEdrCapable_ = potential > kEdrCapableThreshold;
    displayCurrentEDR_ = current;
}

// Posted rather than run at once, so callers on other threads are fine. The weak pointer lets the
// renderer go away before the task runs.
void QXMetalRenderer::applyOutputMode() {
    std::weak_ptr<QXMetalRenderer> weak = weak_from_this();
    platform::postToMain([weak] {
        if (auto self = weak.lock()) self->applyOutputModeOnMain();
    });
}

void QXMetalRenderer::applyOutputModeOnMain() {
    assert(platform::isMainThread());
    std::vector<std::shared_ptr<BarrierWaiter>> waiters;
    {
        platform::MutexLock lock(cfgMtx_);
        applyOutputModeLocked();
        // Taken out under the lock but fired after it, so a completion may call back into the
        // renderer without meeting its own lock. If the pipelines are not ready, the waiters stay
        // in the list.
        if (!doviOutputWaiters_.empty() && readyLocked()) waiters.swap(doviOutputWaiters_);
    }
    for (auto& w : waiters) w->fire(true);
}

void QXMetalRenderer::setLayerColorKeyLocked(std::int32_t key) {
    layer_->setColorSpace(colorSpaceName(key));
    layerTagKey_ = key;
}

// Brings the layer, the peak and the pipelines in line with the wanted mode. With the mode
// unchanged it updates only the headroom or colour space and returns if no pipeline is missing. A
// new mode changes the layer's pixel format, so every pipeline held here is dropped and the
// generic ones are built again.
void QXMetalRenderer::applyOutputModeLocked() {
    const std::int32_t wanted = wantedOutputModeLocked();
    if (wanted == outputMode_) {
        if (wanted == kOutputEDR) {
            qxSetDisplayEDRHeadroomLocked(displayCurrentEDR_);
        } else {
            const std::int32_t key = wantedLayerKeyLocked();
            if (key != layerTagKey_) setLayerColorKeyLocked(key);
        }
        if (pipeline_ && (!doviMappingEnabled_ || doviPipeline_)) return;
    } else {
        outputMode_ = wanted;
        // Tells a draw in flight that the configuration it started with has moved.
        cfgGeneration_.fetch_add(1, std::memory_order_acq_rel);
        if (wanted == kOutputEDR) {
            // One unit of headroom counts as 100 nits: a headroom of 4.0 gives a peak of 400, and
            // anything below 1.0 gives 100.
            displayPeakNits_ = static_cast<float>(std::max(displayCurrentEDR_, 1.0) * 100.0);
            layer_->setPixelFormat(PixelFormat::RGBA16Float);
            layer_->setWantsExtendedDynamicRangeContent(true);
            // Set without the tag, which keeps the last SDR key. Going back to SDR therefore sets
            // the colour space every time, without comparing tags.
            layer_->setColorSpace(kLayerColorSpaceExtendedDisplayP3);
        } else {
            displayPeakNits_ = 1000.0f;
            layer_->setPixelFormat(PixelFormat::BGRA8Unorm);
            layer_->setWantsExtendedDynamicRangeContent(false);
            setLayerColorKeyLocked(wantedLayerKeyLocked());
        }
        {
            platform::MutexLock specLock(specMtx_);
            // Without this a lookup could return a pipeline made for the mode just left.
            specPipeline_.reset();
            specPipeline2_.reset();
            specPipelineKey_ = specPipelineKey2_ = kNoKey;
        }
        // Their attachment format is fixed at build; the process cache keeps them.
        pipeline_.reset();
        doviPipeline_.reset();
    }
    // Also reached with the mode unchanged when a pipeline is missing, for instance after mapping
    // was turned on.
    buildPipeline();
    if (platform::log::debugEnabled()) {
        const char* path = outputMode_ == kOutputEDR ? (color_.hdr ? "EDR passthrough of HDR content"
                                                                   : "EDR boost of SDR content")
                                                     : (color_.hdr ? "SDR tone mapping" : "SDR");
        platform::log::debugCore(qxLogId_, "[Renderer] output %s hdr=%d capable=%d headroom=%.3f peak=%.1f", path,
                                 color_.hdr ? 1 : 0, displayEdrCapable_ ? 1 : 0, displayCurrentEDR_,
                                 static_cast<double>(displayPeakNits_));
    }
}

// The headroom is always recorded, but the peak follows only in EDR output and only past the
// hysteresis. From 2.0, a step to 2.005 is half a nit and keeps 200, while 2.02 moves it to 202.
// The comparison is with the peak in use, so small steps in one direction add up until they pass.
void QXMetalRenderer::qxSetDisplayEDRHeadroomLocked(double headroom) {
    displayCurrentEDR_ = headroom;
    if (outputMode_ != kOutputEDR) return;
    const float peak = static_cast<float>(std::max(headroom, 1.0) * 100.0);
    if (std::fabs(peak - displayPeakNits_) > kPeakHysteresisNits) {
        platform::log::debugCore(qxLogId_, "[Renderer] EDR peak %.1f -> %.1f nits",
                                 static_cast<double>(displayPeakNits_), static_cast<double>(peak));
        displayPeakNits_ = peak;
    }
}

// Calls the completion at once with true if mode, colour space and pipelines already fit.
// Otherwise the work goes to the main thread and the completion gets whether the renderer ended up
// ready. It can thus run on the caller's thread or on the main thread.
void QXMetalRenderer::synchronizeOutputModeWithCompletion(std::function<void(bool)> completion) {
    std::shared_ptr<BarrierWaiter> waiter;
    {
        platform::UniqueMutexLock lock(cfgMtx_);
        const std::int32_t wanted = wantedOutputModeLocked();
        bool work;
        // For EDR only the mode is compared, because the layer's colour key plays no part there.
        if (wanted == kOutputEDR || wanted != outputMode_) work = wanted != outputMode_;
        else work = wantedLayerKeyLocked() != layerTagKey_;
        work = work || !pipeline_ || (doviMappingEnabled_ && !doviPipeline_) || !textureCache_;
        if (!work) {
            if (outputMode_ == kOutputEDR) qxSetDisplayEDRHeadroomLocked(displayCurrentEDR_);
            // Released before the completion runs, which may call methods that take the same lock.
            lock.unlock();
            if (completion) completion(true);
            return;
        }
        // With mapping on, the completion goes into a shared waiter, so that an earlier
        // applyOutputModeOnMain can fire it as soon as the pipelines are ready, ahead of the task
        // posted below.
        if (completion && doviMappingEnabled_) {
            waiter = std::make_shared<BarrierWaiter>();
            waiter->completion = completion;
            doviOutputWaiters_.push_back(waiter);
        }
    }
    std::weak_ptr<QXMetalRenderer> weak = weak_from_this();
    platform::postToMain([weak, waiter, completion = std::move(completion)] {
        auto self = weak.lock();
        if (!self) {
            // The renderer went away: nothing can become ready.
            if (waiter) waiter->fire(false);
            else if (completion) completion(false);
            return;
        }
        // An earlier run on the main thread has already answered this one.
        if (waiter && waiter->fired.load()) return;
        // May itself take this waiter from the list and fire it; the removal below then finds
        // nothing.
        self->applyOutputModeOnMain();
        bool ready;
        {
            platform::MutexLock lock(self->cfgMtx_);
            ready = self->readyLocked();
            if (waiter) {
                auto& ws = self->doviOutputWaiters_;
                // Removed even when not ready: the answer is given now, and an entry left behind
                // would be fired by a later change.
                ws.erase(std::remove(ws.begin(), ws.end(), waiter), ws.end());
            }
        }
        if (waiter) waiter->fire(ready);
        else if (completion) completion(ready);
    });
}

// Both figures are stored first, because a changed potential can switch the output mode as well as
// the peak.
void QXMetalRenderer::updateOutputModeWithMaxEDR(double current, double potential) {
    {
        platform::MutexLock lock(cfgMtx_);
        applyEdrCapabilityLocked(current, potential);
    }
    applyOutputMode();
}

void QXMetalRenderer::setDisplayEDRHeadroom(double headroom) {
    platform::MutexLock lock(cfgMtx_);
    qxSetDisplayEDRHeadroomLocked(headroom);
}

// For callers that must not wait for a draw holding the configuration. On false nothing was
// stored, and the value has to be offered again.
bool QXMetalRenderer::trySetDisplayEDRHeadroom(double headroom) {
    if (!cfgMtx_.try_lock()) return false;
    qxSetDisplayEDRHeadroomLocked(headroom);
    cfgMtx_.unlock();
    return true;
}

void QXMetalRenderer::setSDRBoostEnabled(bool enabled) {
    {
        platform::MutexLock lock(cfgMtx_);
        // An unchanged setting posts no work to the main thread.
        if (sdrBoostRequested_ == enabled) return;
        sdrBoostRequested_ = enabled;
    }
    applyOutputMode();
}

bool QXMetalRenderer::sdrBoostEnabled() const {
    platform::MutexLock lock(cfgMtx_);
    return sdrBoostRequested_;
}

bool QXMetalRenderer::displayEdrCapable() const {
    platform::MutexLock lock(cfgMtx_);
    return displayEdrCapable_;
}

double QXMetalRenderer::displayEDRHeadroom() const {
    platform::MutexLock lock(cfgMtx_);
    // Never reports less than 1.0, though the stored value can be lower.
    return std::max(displayCurrentEDR_, 1.0);
}

std::string QXMetalRenderer::outputModeDescription() const {
    platform::MutexLock lock(cfgMtx_);
    const double headroom = std::max(displayCurrentEDR_, 1.0);
    // HDR content is tested first, so a boost that is also requested does not change the text.
    if (color_.hdr && outputMode_ == kOutputEDR)
        return platform::formatLocalized(platform::localizedString("renderer.edrPassthroughFmt"), headroom);
    if (color_.hdr) return platform::localizedString("renderer.sdrToneMapped");
    if (outputMode_ == kOutputEDR && sdrBoostRequested_)
        return platform::formatLocalized(platform::localizedString("renderer.xdrBoostFmt"), headroom);
    return "SDR";
}

std::optional<std::string> QXMetalRenderer::doviProcessingDescription() const {
    platform::MutexLock lock(cfgMtx_);
    // No value means mapping is off, as distinct from a text about mapping that is on.
    if (!doviMappingEnabled_) return std::nullopt;
    return doviProcessingText(doviStatus_, submitSessionEpoch());
}

// ------------------------------------------------------------------ picture operations

void QXMetalRenderer::setAspectMode(std::int32_t mode) {
    platform::MutexLock lock(cfgMtx_);
    aspectMode_ = mode;
}

void QXMetalRenderer::setRotation(std::int32_t degrees) {
    platform::MutexLock lock(cfgMtx_);
    // Adding 360 after the first remainder makes negative angles positive: -90 becomes 270 and so
    // 3 quarter turns, while 450 becomes 90 and so 1. Angles between quarters are cut down, so 100
    // also gives 1.
    const std::int64_t normalised = ((static_cast<std::int64_t>(degrees) % 360) + 360) % 360;
    rotation_ = static_cast<std::int32_t>(normalised / 90);
}

void QXMetalRenderer::setMirror(std::int32_t mirror) {
    platform::MutexLock lock(cfgMtx_);
    mirror_ = mirror;
}

void QXMetalRenderer::setForcedAspect(float aspect) {
    platform::MutexLock lock(cfgMtx_);
    // Zero stands for no forced aspect; values outside the range and NaN end up there too.
    forcedAspect_ = (aspect > 0.1f && aspect < 10.0f) ? aspect : 0.0f;
}

void QXMetalRenderer::setCropAspect(float aspect) {
    platform::MutexLock lock(cfgMtx_);
    cropAspect_ = (aspect > 0.1f && aspect < 10.0f) ? aspect : 0.0f;
}

// Resets forced aspect, crop, rotation and mirroring only; the aspect mode and the colour
// adjustments stay.
void QXMetalRenderer::resetPictureTransform() {
    platform::MutexLock lock(cfgMtx_);
    forcedAspect_ = cropAspect_ = 0.0f;
    rotation_ = mirror_ = 0;
}

void QXMetalRenderer::setBrightness(float value) {
    platform::MutexLock lock(cfgMtx_);
    brightness_ = value;
}
void QXMetalRenderer::setContrast(float value) {
    platform::MutexLock lock(cfgMtx_);
    contrast_ = value;
}
void QXMetalRenderer::setSaturation(float value) {
    platform::MutexLock lock(cfgMtx_);
    saturation_ = value;
}
void QXMetalRenderer::setGamma(float value) {
    platform::MutexLock lock(cfgMtx_);
    gamma_ = value;
}

void QXMetalRenderer::setViewportPixelSize(double width, double height) {
    // NaN fails both tests too; sizes beyond the largest texture are refused.
    if (!(width > 0 && height > 0) || width > platform::gpu::kMaxTextureDimension ||
        height > platform::gpu::kMaxTextureDimension)
        return;
    {
        platform::MutexLock pending(viewportMtx_);
        // Replaces a size not yet applied, so of several quick resizes only the newest is used.
        pendingViewport_ = std::array<double, 2>{width, height};
    }
    // A draw in flight sees the configuration moved and draws again.
    cfgGeneration_.fetch_add(1, std::memory_order_acq_rel);
    // Called on the main thread at every resize: a draw holding the
    // configuration (uploading a picture, building a pipeline) is not waited
    // for; the next one to hold it applies the size.
    if (!cfgMtx_.try_lock()) return;
    takePendingViewportLocked();
    cfgMtx_.unlock();
}

// Applies a parked size, if there is one, with cfgMtx_ held. The swap empties the slot under its
// own lock, so each size is applied once and a resize arriving meanwhile is kept for the next
// call.
void QXMetalRenderer::takePendingViewportLocked() {
    std::optional<std::array<double, 2>> size;
    {
        platform::MutexLock pending(viewportMtx_);
        size.swap(pendingViewport_);
    }
    if (!size) return;
    viewportPixelSize_[0] = (*size)[0];
    viewportPixelSize_[1] = (*size)[1];
    // The drawable takes whole pixels, so 1919.5 becomes 1920; the stored viewport keeps the
    // fraction.
    layer_->setDrawableSize({static_cast<int>(std::lround((*size)[0])), static_cast<int>(std::lround((*size)[1]))});
}

void QXMetalRenderer::setSubtitleTexture(std::shared_ptr<platform::gpu::Texture> texture) {
    // Subtitles are guarded by submitMtx_ rather than cfgMtx_, so changing them does not wait for
    // a holder of the configuration.
    platform::MutexLock lock(submitMtx_);
    subtitleTexture_ = std::move(texture);
}
std::shared_ptr<platform::gpu::Texture> QXMetalRenderer::subtitleTexture() const {
    platform::MutexLock lock(submitMtx_);
    return subtitleTexture_;
}
void QXMetalRenderer::setSubtitleRect(PixelRect rect) {
    platform::MutexLock lock(submitMtx_);
    subtitleRect_ = rect;
}
PixelRect QXMetalRenderer::subtitleRect() const {
    platform::MutexLock lock(submitMtx_);
    return subtitleRect_;
}

void QXMetalRenderer::setCompareBuffer(platform::PixelBufferRef buffer) {
    platform::MutexLock lock(cfgMtx_);
    // Clearing the buffer also lets go of the converted picture and its source. Replacing it with
    // another leaves those two alone.
    if (!buffer) {
        compareConverted_.reset();
        compareConvertedSource_.reset();
    }
    compareBuffer_ = std::move(buffer);
}

void QXMetalRenderer::setCompareSplitEnabled(bool enabled) {
    platform::MutexLock lock(cfgMtx_);
    compareSplitEnabled_ = enabled;
}

// ------------------------------------------------------------------ frames

bool QXMetalRenderer::updateColorimetryFromFrame(const platform::PixelBuffer& frame) {
    // The caller holds cfgMtx_. The result is true when the frame cannot be drawn before the layer
    // has switched, and false when it can be drawn now.
    const bool changed = refineColorDescriptionFromFrame(frame.attachments(), color_);
    const std::int32_t wanted = wantedOutputModeLocked();
    const bool drawable = wanted == outputMode_ && (wanted == kOutputEDR || wantedLayerKeyLocked() == layerTagKey_);
    if (drawable) {
        // The layer already fits, so the frame need not wait; the remaining effects of the new
        // description are applied later on the main thread.
        if (changed) applyOutputMode();
        return false;
    }
    scheduleFrameOutputModeTransitionLocked();
    return true;
}

void QXMetalRenderer::scheduleFrameOutputModeTransitionLocked() {
    // Only the first request posts a task; further frames that arrive before the switch rely on
    // the same one.
    if (outputModeSwitchPending_.exchange(true)) return;
    std::weak_ptr<QXMetalRenderer> weak = weak_from_this();
    platform::postToMain([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->applyOutputModeOnMain();
        // Cleared after the switch and before the drain, so that a frame submitted by the drain
        // can ask for another switch.
        self->outputModeSwitchPending_.store(false);
        self->queueSubmitDrain();
    });
}

void QXMetalRenderer::setSubmitDrainHandler(std::function<void()> handler) {
    platform::MutexLock lock(submitMtx_);
    submitDrainHandler_ = std::move(handler);
}

// Runs the handler on the serial submit queue. It is copied under the lock and called outside it,
// so the handler may use the subtitle or handler setters.
void QXMetalRenderer::queueSubmitDrain() {
    std::weak_ptr<QXMetalRenderer> weak = weak_from_this();
    submitQueue_->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        std::function<void()> handler;
        {
            platform::MutexLock lock(self->submitMtx_);
            handler = self->submitDrainHandler_;
        }
        if (handler) handler();
    });
}

// ------------------------------------------------------------------ pipelines

std::shared_ptr<RenderPipelineState> QXMetalRenderer::buildGenericPipelineDovi(bool dovi) {
    auto& pipelines = VideoPipelines::shared();
    auto lib = pipelines.library(device_, qxLogId_);
    if (!lib) return nullptr;
    shaderLib_ = lib;
    // The layer's current format decides the attachment format, so the layer has to be switched
    // before this is called.
    return pipelines.genericPipeline(device_, layer_->pixelFormat(), dovi, qxLogId_);
}

// Builds only what is missing, so repeated calls are cheap once the pipelines exist. Readiness
// follows the generic pipeline alone; a missing Dolby Vision pipeline shows in readyLocked
// instead.
void QXMetalRenderer::buildPipeline() {
    if (!pipeline_) pipeline_ = buildGenericPipelineDovi(false);
    if (doviMappingEnabled_ && !doviPipeline_) doviPipeline_ = buildGenericPipelineDovi(true);
    pipelineReady_.store(pipeline_ != nullptr, std::memory_order_release);
}

// Gathers the settings a specialised pipeline is built for. The caller holds cfgMtx_, as the
// fields are read directly.
std::uint32_t QXMetalRenderer::specKeyHdr(bool hdr, bool dovi, std::int32_t gamut, bool sdrInHdrLayer) const {
    SpecKeyFields f;
    f.matrix = color_.matrix;
    f.transfer = color_.transfer;
    f.tenBit = bits_ == 10;
    f.fullRange = (range_ & 1) != 0;
    f.hdr = hdr;
    f.dovi = dovi;
    f.edr = (outputMode_ & 1) != 0;
    f.sdrInHdrLayer = sdrInHdrLayer;
    f.planar = (planar_ & 1) != 0;
    // The boost counts only for SDR content in EDR output, so a request that has no effect does
    // not ask for a different pipeline.
    f.sdrBoost = sdrBoostRequested_ && !color_.hdr && outputMode_ == kOutputEDR;
    f.gamut = gamut;
    return encodeSpecKey(f);
}

std::uint32_t QXMetalRenderer::currentSpecKey() const {
    return specKeyHdr(color_.hdr, doviIPT_, color_.gamut, false);
}

void QXMetalRenderer::buildSpecializedPipelineForKey(std::uint32_t key) {
    bool expected = false;
    // One background build runs at a time for each renderer; a key that arrives meanwhile is not
    // queued.
    if (!specBuilding_.compare_exchange_strong(expected, true)) return;  // the draw asks again later
    std::weak_ptr<QXMetalRenderer> weak = weak_from_this();
    platform::globalQueue(platform::Qos::utility)->async([weak, key] {
        auto self = weak.lock();
        if (!self) return;
        const std::int64_t start = platform::clock::uptimeMicros();
        bool cacheHit = false;
        platform::Error error;
        auto pipeline = VideoPipelines::shared().specialisedPipeline(self->device_, key, self->qxLogId_, &cacheHit,
                                                                     &error);
        if (pipeline) {
            {
                platform::MutexLock lock(self->specMtx_);
                // Lookups compare the key, so a result that arrives after the settings have moved
                // on is not used for a different key.
                self->publishSpecPipelineLocked(std::move(pipeline), key);
            }
            if (cacheHit) platform::log::debugCore(self->qxLogId_, "[Renderer] specialised pipeline %x from cache", key);
            else
                platform::log::debugCore(self->qxLogId_, "[RendererTiming] specialised %x built in %.3f ms", key,
                                         (platform::clock::uptimeMicros() - start) / 1000.0);
        } else {
            // Remembers the latest failed key only, which keeps the draws from starting the same
            // build again and again.
            self->specFailedKey_.store(key);
            platform::log::printf("[c%u][Renderer] specialised pipeline %x failed: %s %s", self->qxLogId_, key,
                                  error.localizedDescription.c_str(),
                                  error.stringInfo(platform::gpu::kGpuErrorLogKey).c_str());
        }
        // Reached after success and failure alike; otherwise no further key could be built.
        self->specBuilding_.store(false);
    });
}

// Keeps the two latest keys, so switching between two configurations needs no rebuild. With A in
// place, B moves A to the second place, and a third key C then pushes A out. The same key again
// just replaces the first place.
void QXMetalRenderer::publishSpecPipelineLocked(std::shared_ptr<RenderPipelineState> pipeline, std::uint32_t key) {
    if (specPipeline_ && specPipelineKey_ != key) {
        specPipeline2_ = std::move(specPipeline_);
        specPipelineKey2_ = specPipelineKey_;
    }
    specPipeline_ = std::move(pipeline);
    specPipelineKey_ = key;
}

namespace {
bool noSpecialisation() {
    static const bool noSpec = platform::env::present("QX_NO_SPEC");
    return noSpec;
}
}  // namespace

// Returns the specialised pipeline even if it has to be built first. The caller must hold cfgMtx_
// and expect it to be released during a build, so settings read before the call may be out of date
// after it. Null tells the caller to use something else.
std::shared_ptr<RenderPipelineState> QXMetalRenderer::specialisedPipelineNow(std::uint32_t specKey) {
    if (noSpecialisation() || specKey == specFailedKey_.load()) return nullptr;
    {
        platform::MutexLock specLock(specMtx_);
        if (specPipeline_ && specPipelineKey_ == specKey) return specPipeline_;
        if (specPipeline2_ && specPipelineKey2_ == specKey) return specPipeline2_;
    }
    const std::int64_t start = platform::clock::uptimeMicros();
    // Building can take long, and setters would otherwise wait for all of it.
    cfgMtx_.unlock();
    platform::Error error;
    auto pipeline = VideoPipelines::shared().specialisedPipeline(device_, specKey, qxLogId_, nullptr, &error);
    // Taken again before either return, since the caller still counts on holding it. specMtx_ is
    // locked only after this, which keeps the order of the two locks.
    cfgMtx_.lock();
    if (!pipeline) {
        specFailedKey_.store(specKey);
        platform::log::printf("[c%u][Renderer] specialised pipeline %x failed: %s %s", qxLogId_, specKey,
                              error.localizedDescription.c_str(),
                              error.stringInfo(platform::gpu::kGpuErrorLogKey).c_str());
        return nullptr;
    }
    platform::log::debugCore(qxLogId_, "[RendererTiming] specialised %x built for its first draw in %.3f ms", specKey,
                             (platform::clock::uptimeMicros() - start) / 1000.0);
    platform::MutexLock specLock(specMtx_);
    publishSpecPipelineLocked(pipeline, specKey);
    return pipeline;
}

// The version that does not wait: it looks in both places and, on a miss, starts a background
// build and returns null, so a later draw can find the result.
std::shared_ptr<RenderPipelineState> QXMetalRenderer::specialisedPipelineLocked(std::uint32_t specKey) {
    if (noSpecialisation()) return nullptr;
    {
        platform::MutexLock lock(specMtx_);
        if (specPipeline_ && specPipelineKey_ == specKey) return specPipeline_;
        if (specPipeline2_ && specPipelineKey2_ == specKey) return specPipeline2_;
    }
    if (specKey != specFailedKey_.load()) buildSpecializedPipelineForKey(specKey);
    return nullptr;
}

// A generic pipeline fills in while the specialised one is being built or after it has failed. The
// result can still be null if the generic one is missing too.
std::shared_ptr<RenderPipelineState> QXMetalRenderer::selectPipelineLocked(std::uint32_t specKey, bool dovi) {
    if (auto pipeline = specialisedPipelineLocked(specKey)) return pipeline;
    return dovi ? doviPipeline_ : pipeline_;
}

// Copies the state under one hold of cfgMtx_, so the configuration values belong together.
QXMetalRenderer::Snapshot QXMetalRenderer::snapshot() const {
    platform::MutexLock lock(cfgMtx_);
    Snapshot s{};
    s.outputMode = outputMode_;
    s.layerTagKey = layerTagKey_;
    s.primaries = color_.matrix;
    s.transfer = color_.transfer;
    s.range = range_;
    s.bits = bits_;
    s.hasHdr = color_.hdr ? 1 : 0;
    s.planar = planar_;
    s.sourceGamut = color_.gamut;
    s.doviMappingEnabled = doviMappingEnabled_;
    s.doviIPT = doviIPT_;
    s.edrCapable = displayEdrCapable_;
    s.displayCurrentEDR = displayCurrentEDR_;
    s.displayPeakNits = displayPeakNits_;
    s.peakNits = peakNits_;
    s.sampleAspect = sampleAspect_;
    s.forcedAspect = forcedAspect_;
    s.cropAspect = cropAspect_;
    s.aspectMode = aspectMode_;
    s.rotation = rotation_;
    s.mirror = mirror_;
    s.orientation = streamOrientation_;
    s.brightness = brightness_;
    s.contrast = contrast_;
    s.saturation = saturation_;
    s.gamma = gamma_;
    s.viewportWidth = viewportPixelSize_[0];
    s.viewportHeight = viewportPixelSize_[1];
    {
        platform::MutexLock pending(viewportMtx_);
        // A size still parked wins over the applied one, so the snapshot shows the latest size
        // asked for even before a draw has taken it.
        if (pendingViewport_) {
            s.viewportWidth = (*pendingViewport_)[0];
            s.viewportHeight = (*pendingViewport_)[1];
        }
    }
    s.pipeline = pipeline_;
    s.doviPipeline = doviPipeline_;
    platform::MutexLock specLock(specMtx_);
    s.specKey1 = specPipelineKey_;
    s.specKey2 = specPipelineKey2_;
    return s;
}

}  // namespace qx
