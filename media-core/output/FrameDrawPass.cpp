#include "output/FrameDrawPass.hpp"

#include "dovi/DoviGpuBlock.hpp"
#include "output/ColorDescription.hpp"
#include "output/DoviEnhancementSampling.hpp"
#include "output/LayerColorSpaces.hpp"
#include "output/PictureGeometry.hpp"
#include "output/PresentationStatistics.hpp"
#include "output/QXMetalRenderer.hpp"
#include "output/RenderDump.hpp"
#include "output/VideoPipelines.hpp"

#include "platform/Clock.hpp"
#include "platform/GpuCommandBuffer.hpp"
#include "platform/GpuLayer.hpp"
#include "platform/GpuPixelBufferTextures.hpp"
#include "platform/Log.hpp"
#include "platform/PixelFormat.hpp"
#include "platform/PlanarPixelFormats.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

namespace qx {

using namespace platform::gpu;

namespace {

// Debug mode's GPU time line: one per this many completed frames.
constexpr std::int32_t kGpuTimeFramesPerLine = 120;

// The peak a Dolby Vision frame is mapped to for SDR output.
constexpr float kSdrDoviPeakNits = 100.0f;

bool attachmentTrue(const platform::PixelBuffer& frame, const char* key) {
    const auto value = frame.attachments().get(key);
    return value && std::holds_alternative<bool>(*value) && std::get<bool>(*value);
}

// The frame's metadata bytes when they have the block's size, else null.
platform::AttachmentBytes metadataBytes(const platform::PixelBuffer& frame) {
    const auto meta = frame.attachments().get(kDoviMetadataAttachmentKey);
    const auto* bytes = meta ? std::get_if<platform::AttachmentBytes>(&*meta) : nullptr;
    if (!bytes || !*bytes || (*bytes)->size() != sizeof(DoviUniforms)) return nullptr;
    return *bytes;
}

// The compare frame of a split joins a Dolby Vision frame only with the same
// block, or a plain frame only with a plain one: a block on one side alone
// would map the two halves differently.
bool sameMetadata(const platform::PixelBuffer& a, const platform::PixelBuffer& b) {
    const platform::AttachmentBytes x = metadataBytes(a), y = metadataBytes(b);
    return x && y ? *x == *y : !x && !y;
}

// Binds one frame's planes: 0 luma, 1 chroma (Cb and Cr in one texture, a
// three-plane picture's interleaved at upload, ChromaTextures), 4 and 5 the
// enhancement layer or the frame's own planes, so no index the program reads
// is ever left unbound.
void bindPlanes(RenderCommandEncoder& enc, const std::vector<std::shared_ptr<Texture>>& planes,
                const std::vector<std::shared_ptr<Texture>>& enhancement) {
    enc.setFragmentTexture(planes[0], 0);
    enc.setFragmentTexture(planes[1], 1);
    enc.setFragmentTexture(enhancement.size() >= 2 ? enhancement[0] : planes[0], 4);
    enc.setFragmentTexture(enhancement.size() >= 2 ? enhancement[1] : planes[1], 5);
}

// The block a frame of a Dolby Vision IPT stream is drawn with when it
// carries none of its own: the stream's IPT matrices without reshaping,
// mastered for 4000 nits. Without it the program would read a zero block and
// draw such a frame black.
const DoviUniforms& defaultIptBlock() {
    static const DoviUniforms block = [] {
        DoviUniforms d{};
        doviToGpuFloats(DoviReshape{}, d.v);
        doviPrepareActiveArea(d.v, 1, 1);
        return d;
    }();
    return block;
}

// One pass into a texture (the drawable's, or the drag effect's first
// level) that starts from opaque black.
RenderPassDescriptor blackClearedPass(const std::shared_ptr<Texture>& target) {
    RenderPassDescriptor pass;
    pass.colorAttachments[0].texture = target;
    pass.colorAttachments[0].loadAction = LoadAction::Clear;
    pass.colorAttachments[0].storeAction = StoreAction::Store;
    pass.colorAttachments[0].clearColor = {0, 0, 0, 1};
    return pass;
}

// The same pass straight into a window drawable: the video program writes
// every pixel of the window (black around the picture), so nothing is cleared.
RenderPassDescriptor windowPass(const std::shared_ptr<Drawable>& drawable) {
    RenderPassDescriptor pass;
    pass.windowDrawable = drawable;
    pass.colorAttachments[0].loadAction = LoadAction::DontCare;
    return pass;
}

}  // namespace

FrameDrawPass::FrameDrawPass(QXMetalRenderer& renderer) : r_(renderer) {
    SamplerDescriptor sd;
    sd.minFilter = sd.magFilter = SamplerFilter::Linear;
    sd.sAddressMode = sd.tAddressMode = SamplerAddressMode::ClampToEdge;
    if (r_.device_) sampler_ = r_.device_->newSamplerState(sd);
}

FrameDrawPass::DoviFrame FrameDrawPass::readDoviLocked(const platform::PixelBuffer& frame) const {
    DoviFrame d;
    if (!r_.doviMappingEnabled_) return d;
    const platform::AttachmentBytes bytes = metadataBytes(frame);
    if (!bytes) return d;
    std::memcpy(d.block.v, bytes->data(), sizeof(DoviUniforms));
    if (!(d.block.v[dovi_gpu::Valid] >= 0.5f)) return d;
    const bool reconstructed = attachmentTrue(frame, kDoviReconstructedAttachmentKey);
    d.block.v[dovi_gpu::Reconstructed] = reconstructed ? 1.0f : 0.0f;
    // The slots this draw owns: only an enhancement layer it binds sets them.
    for (const int slot : {dovi_gpu::EnhancementTenBit, dovi_gpu::ElLumaOffsetX, dovi_gpu::ElLumaOffsetY,
                           dovi_gpu::ElChromaOffsetX, dovi_gpu::ElChromaOffsetY})
        d.block.v[slot] = 0.0f;
    if (d.block.v[dovi_gpu::NeedsEnhancement] > 0.5f && !reconstructed) {
        auto el = frame.attachments().get(kDoviEnhancementAttachmentKey);
        const auto* buffer = el ? std::get_if<std::shared_ptr<platform::PixelBuffer>>(&*el) : nullptr;
        if (!buffer || !*buffer || !doviEnhancementLayerUsable(**buffer)) {
            d.missingEnhancement = true;
            if (buffer && *buffer) d.unsampled = *buffer;
            return d;
        }
        d.enhancement = *buffer;
        const platform::OSType f = d.enhancement->pixelFormatType();
        const bool tenBit = f == platform::kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange ||
                            f == platform::kCVPixelFormatType_420YpCbCr10BiPlanarFullRange;
        d.block.v[dovi_gpu::EnhancementTenBit] = tenBit ? 1.0f : 0.0f;
        doviSetEnhancementOffsets(d.block.v, frame.width(), *d.enhancement);
    }
    d.use = true;
    return d;
}

void FrameDrawPass::prepareDoviLocked(DoviFrame& d, const platform::PixelBuffer& frame) const {
    // SDR output is mapped for a 100-nit BT.709 display, EDR output for the
    // display's peak and P3.
    const bool edr = r_.outputMode_ == QXMetalRenderer::kOutputEDR;
    d.selection = doviPrepareDisplay(d.block.v, edr ? r_.displayPeakNits_ : kSdrDoviPeakNits,
                                     edr ? kDoviGamutP3 : kDoviGamutBt709,
                                     static_cast<std::size_t>(std::max(frame.widthOfPlane(0), 0)),
                                     static_cast<std::size_t>(std::max(frame.heightOfPlane(0), 0)));
}

void FrameDrawPass::recordDoviStatusLocked(const DoviFrame& d, const platform::PixelBuffer& frame,
                                           std::uint64_t epoch) {
    DoviProcessingStatus& s = r_.doviStatus_;
    s.epoch = epoch;
    s.selection = d.use ? d.selection : 0;
    s.hasLevel1 = d.use && d.block.v[dovi_gpu::HasLevel1] > 0.5f;
    if (d.use)
        s.mode = d.block.v[dovi_gpu::NeedsEnhancement] > 0.5f ? DoviFrameMode::metadataEnhancement
                                                               : DoviFrameMode::metadata;
    else if (r_.doviIPT_)
        s.mode = DoviFrameMode::fixedIpt;
    else if (d.missingEnhancement || attachmentTrue(frame, kDoviMissingEnhancementAttachmentKey))
        s.mode = DoviFrameMode::missingEnhancement;
    else
        s.mode = DoviFrameMode::baseLayer;
}

void FrameDrawPass::logUnsampledLayerLocked(const platform::PixelBuffer& layer, const char* why) {
    const platform::OSType format = layer.pixelFormatType();
    if (!platform::log::debugEnabled() || format == dbgLoggedUnsampledLayer_) return;
    dbgLoggedUnsampledLayer_ = format;
    platform::log::debugCore(r_.qxLogId_,
                             "[Renderer] Dolby Vision enhancement picture %s (%zu planes, %dx%d) %s; base layer drawn",
                             platform::fourCCString(format).c_str(), layer.planeCount(), layer.width(), layer.height(),
                             why);
}

void FrameDrawPass::logFormatOnceLocked(platform::OSType format) {
    if (!platform::log::debugEnabled() || format == dbgLoggedPixFmts_[0] || format == dbgLoggedPixFmts_[1]) return;
    dbgLoggedPixFmts_[1] = dbgLoggedPixFmts_[0];
    dbgLoggedPixFmts_[0] = format;
    platform::log::debugCore(r_.qxLogId_, "[Renderer] frame format %s bits=%d planar=%d full=%d",
                             platform::fourCCString(format).c_str(), r_.bits_, r_.planar_, r_.range_);
}

int FrameDrawPass::windowDrawLocked() const {
    if (r_.outputMode_ != QXMetalRenderer::kOutputSDR || r_.doviIPT_ || !r_.layer_->windowTarget()) return 0;
    const auto display = r_.layer_->displayColorProfile();
    const std::string space = r_.layer_->colorSpace();
    // An untagged layer or an unmanaged display: the layer shows the picture as drawn.
    if (!display || !Layer::matchesColorSpace(space)) return 1;
    if (!display->isSRGB()) return 0;
    // A tone-mapped picture is sRGB already.
    if (space == kLayerColorSpaceSRGB) return 1;
    // The content's own space: one curve per channel when its primaries are the display's.
    const ColorDescription c = r_.color_;  // a copy: the analysis follows no reference into it
    if (c.hdr || c.gamut != kGamutBT709 || c.transfer == kTransferPQ || c.transfer == kTransferHLG) return 0;
    return r_.layerTagKey_ == sdrLayerColorKey(false, c.gamut, c.transfer) ? 2 : 0;
}

bool FrameDrawPass::lumaOnTexelsLocked(const platform::PixelBuffer& frame) const {
    if (r_.viewportPixelSize_[0] != static_cast<double>(frame.width()) ||
        r_.viewportPixelSize_[1] != static_cast<double>(frame.height()))
        return false;
    if (r_.sampleAspect_ > 0.01f && std::fabs(r_.sampleAspect_ - 1.0f) > 1e-6f) return false;
    const PictureGeometry g = pictureGeometry(r_.streamOrientation_, frame.width(), frame.height(), r_.sampleAspect_,
                                              r_.forcedAspect_, r_.cropAspect_);
    if (g.aspectOverride > 0.01f || (g.cropU > 0.01f && g.cropV > 0.01f)) return false;
    const DisplayOrientation o = composeOrientation(r_.rotation_, r_.mirror_, r_.streamOrientation_);
    return o.rotation == 0 || o.rotation == 2;
}

void FrameDrawPass::fillUniformsLocked(Uniforms& u, const platform::PixelBuffer& frame,
                                       const SubtitleOverlay& subtitle, bool doviMetadata) {
    float* s = u.uvals;
    s[kUFrameWidth] = static_cast<float>(frame.width());
    s[kUFrameHeight] = static_cast<float>(frame.height());
    s[kUViewportWidth] = static_cast<float>(r_.viewportPixelSize_[0]);
    s[kUViewportHeight] = static_cast<float>(r_.viewportPixelSize_[1]);
    s[kUMatrix] = static_cast<float>(r_.color_.matrix);
    s[kUTransfer] = static_cast<float>(r_.color_.transfer);
    s[kURange] = static_cast<float>(r_.range_);
    s[kUBits] = static_cast<float>(r_.bits_);
    const bool doviSignal = doviMetadata || r_.doviIPT_;
    s[kUHdr] = (doviSignal || r_.color_.transfer == kTransferPQ || r_.color_.transfer == kTransferHLG) ? 1.0f : 0.0f;
    s[kUDovi] = doviSignal ? 1.0f : 0.0f;
    s[kUContentPeak] = r_.peakNits_;
    s[kUSampleAspect] = r_.sampleAspect_;
    s[kUAspectMode] = static_cast<float>(r_.aspectMode_);
    s[kUBrightness] = r_.brightness_;
    s[kUContrast] = r_.contrast_;
    s[kUSaturation] = r_.saturation_;
    s[kUGamma] = r_.gamma_;
    s[kUDisplayPeak] = r_.displayPeakNits_;
    s[kUOutputMode] = static_cast<float>(r_.outputMode_);
    s[kUSourceGamut] = doviMetadata ? 1.0f : static_cast<float>(r_.color_.gamut);
    s[kUPlanar] = static_cast<float>(r_.planar_);
    if (subtitle.texture) {
        s[kUSubtitleX] = static_cast<float>(subtitle.rect.x);
        s[kUSubtitleY] = static_cast<float>(subtitle.rect.y);
        s[kUSubtitleWidth] = static_cast<float>(subtitle.rect.width);
        s[kUSubtitleHeight] = static_cast<float>(subtitle.rect.height);
        s[kUSubtitleBound] = 1.0f;
    }
    const PictureGeometry g = pictureGeometry(r_.streamOrientation_, frame.width(), frame.height(), r_.sampleAspect_,
                                              r_.forcedAspect_, r_.cropAspect_);
    s[kUAspectOverride] = g.aspectOverride;
    s[kUCropU] = g.cropU;
    s[kUCropV] = g.cropV;
    const DisplayOrientation o = composeOrientation(r_.rotation_, r_.mirror_, r_.streamOrientation_);
    s[kURotation] = static_cast<float>(o.rotation);
    s[kUMirror] = static_cast<float>(o.mirror);
    const bool boosting = r_.outputMode_ == QXMetalRenderer::kOutputEDR && s[kUHdr] == 0.0f && r_.sdrBoostRequested_;
    s[kUBoostHeadroom] = boost_.next(boosting, r_.displayCurrentEDR_, platform::clock::uptimeMicros());
}

DrawOutcome FrameDrawPass::draw(const platform::PixelBufferRef& frame, const SubtitleOverlay& subtitle,
                                std::uint64_t epoch, bool speculative) {
    if (!frame) return DrawOutcome::failed;
    if (epoch != r_.submitSessionEpoch()) return DrawOutcome::stale;
    platform::UniqueMutexLock lock(r_.cfgMtx_);
    if (epoch != r_.submitSessionEpoch()) return DrawOutcome::stale;
    // Read before the pending viewport is taken: a size set from here on
    // (left pending while this draw holds the configuration) moves the
    // generation, and the frame is drawn again at that size.
    const std::uint64_t generation = r_.cfgGeneration_.load(std::memory_order_acquire);
    r_.takePendingViewportLocked();

    // 1. The generic pipeline and the texture cache.
    if (!r_.pipeline_) {
        if (r_.textureCache_) r_.scheduleFrameOutputModeTransitionLocked();
        return DrawOutcome::failed;
    }
    if (!r_.textureCache_ || !r_.queue_) return DrawOutcome::failed;

    // 2. Dolby Vision metadata and the output mode the frame needs.
    DoviFrame dovi = readDoviLocked(*frame);
    if (dovi.unsampled) logUnsampledLayerLocked(*dovi.unsampled, "not in a two-plane layout");
    if (dovi.use) {
        r_.color_.hdr = true;
        const std::int32_t wanted = r_.wantedOutputModeLocked();
        const bool modeRight =
            wanted == r_.outputMode_ && (r_.outputMode_ == QXMetalRenderer::kOutputEDR || r_.layerTagKey_ == 0);
        if (!r_.doviPipeline_ || !modeRight) {
            r_.scheduleFrameOutputModeTransitionLocked();
            return DrawOutcome::transitionScheduled;
        }
    } else if (!r_.doviIPT_) {
        if (r_.updateColorimetryFromFrame(*frame)) return DrawOutcome::transitionScheduled;
    } else if (!r_.doviPipeline_) {
        r_.scheduleFrameOutputModeTransitionLocked();
        return DrawOutcome::transitionScheduled;
    }

    // 3. Pixel format: the format decides bits, planes and range.
    const platform::OSType format = frame->pixelFormatType();
    const VideoFormatTraits traits = videoFormatTraits(format);
    if (frame->planeCount() < 2 || !traits.supported) {
        platform::log::printf("[c%u][Renderer] unsupported pixel format %s (%zu planes); frame not drawn", r_.qxLogId_,
                              platform::fourCCString(format).c_str(), frame->planeCount());
        r_.hardRenderFailures_.fetch_add(1, std::memory_order_relaxed);
        return DrawOutcome::failed;
    }
    r_.bits_ = traits.bits;
    r_.planar_ = traits.planar ? 1 : 0;
    r_.range_ = traits.fullRange ? 1 : 0;
    logFormatOnceLocked(format);

    // 4. Plane textures (the uploads are ordered before the pass below).
    platform::Error error;
    PlaneTextures cur{texturesForPixelBuffer(*r_.textureCache_, frame, ChromaTextures::interleaved, &error)};
    if (!cur.ok()) {
        platform::log::printf("[c%u][Renderer] frame textures failed: %s", r_.qxLogId_,
                              error.localizedDescription.c_str());
        r_.hardRenderFailures_.fetch_add(1, std::memory_order_relaxed);
        return DrawOutcome::failed;
    }
    std::vector<std::shared_ptr<Texture>> enhancement;
    if (dovi.use && dovi.enhancement) {
        enhancement = texturesForPixelBuffer(*r_.textureCache_, dovi.enhancement, &error);
        if (enhancement.size() < 2) {
            logUnsampledLayerLocked(*dovi.enhancement, error.localizedDescription.c_str());
            enhancement.clear();
            dovi.use = false;
            dovi.missingEnhancement = true;
        }
    }

    // 5. Split comparison: the compare frame when it matches this one (a
    // Dolby Vision frame's compare frame carries the same block, and gets its
    // own reconstructed flag and enhancement layer).
    PlaneTextures cmp;
    bool cmpPlanar = false;
    VideoFormatTraits cmpTraits;
    DoviFrame cmpDovi;
    std::vector<std::shared_ptr<Texture>> cmpEnhancement;
    if (r_.compareSplitEnabled_ && r_.compareBuffer_) {
        platform::PixelBufferRef c = r_.compareBuffer_;
        // A three-plane real frame beside a generated frame of its bi-planar
        // counterpart (the generator writes two planes) is compared through a
        // bi-planar copy, made once per compare frame.
        if (!metadataBytes(*frame) && platform::biPlanarCounterpart(c->pixelFormatType()) == format) {
            if (r_.compareConvertedSource_ != c) {
                r_.compareConverted_ = platform::qxCreateBiPlanarCopy(c);
                r_.compareConvertedSource_ = c;
            }
            if (r_.compareConverted_) c = r_.compareConverted_;
        }
        cmpTraits = videoFormatTraits(c->pixelFormatType());
        bool fits = c->pixelFormatType() == format && c->planeCount() >= 2 &&
                    c->widthOfPlane(0) == frame->widthOfPlane(0) && c->heightOfPlane(0) == frame->heightOfPlane(0);
        fits = fits && sameMetadata(*frame, *c);
        if (fits && dovi.use) {
            cmpDovi = readDoviLocked(*c);
            fits = fits && cmpDovi.use;
            if (fits && cmpDovi.enhancement) {
                cmpEnhancement = texturesForPixelBuffer(*r_.textureCache_, cmpDovi.enhancement, &error);
                fits = cmpEnhancement.size() >= 2;
            }
        }
        if (fits) {
            cmp.planes = texturesForPixelBuffer(*r_.textureCache_, c, ChromaTextures::interleaved, &error);
            cmpPlanar = cmpTraits.planar;
            if (!cmp.ok()) cmp.planes.clear();
        }
        if (cmp.planes.empty()) cmpEnhancement.clear();
    }

    // 6. Straight into the window when its pipeline is built; the drawable,
    // without the lock (the configuration may move meanwhile).
    // Without a subtitle and with neutral colour controls the program leaves both out.
    const std::uint32_t plainKey = !subtitle.texture && r_.brightness_ == 0.0f && r_.contrast_ == 1.0f &&
                                           r_.saturation_ == 1.0f && r_.gamma_ == 1.0f
                                       ? kPlainKeyBit
                                       : 0u;
    std::shared_ptr<RenderPipelineState> windowPipeline;
    // The drag effect composes the drawable's texture from its own pyramid,
    // and a render dump copies the drawable's texture: never straight into
    // the window.
    const bool dumpCopyWanted = r_.renderDumpPending() && !r_.layer_->framebufferOnly();
    if (cmp.planes.empty() && !dovi.use && !r_.dragFx_.active() && !dumpCopyWanted) {
        if (const int window = windowDrawLocked()) {
            // Built now when missing rather than drawn through the generic
            // pipeline meanwhile: a software rasteriser compiles that one's
            // every branch for its first draw, far longer than this build.
            const bool hdr = r_.color_.transfer == kTransferPQ || r_.color_.transfer == kTransferHLG;
            const std::uint32_t lumaKey = lumaOnTexelsLocked(*frame) ? kLumaOnTexelsKeyBit : 0u;
            windowPipeline = r_.specialisedPipelineNow(
                windowSpecKey(r_.specKeyHdr(hdr, false, r_.color_.gamut, !hdr && r_.color_.hdr), window) | plainKey |
                lumaKey);
            if (epoch != r_.submitSessionEpoch()) return DrawOutcome::stale;
            if (generation != r_.cfgGeneration_.load(std::memory_order_acquire))
                return DrawOutcome::configurationChanged;
        }
    }
    auto layer = r_.layer_;
    lock.unlock();
    std::shared_ptr<Drawable> drawable = windowPipeline ? layer->nextWindowDrawable(&error) : nullptr;
    if (!drawable) {
        windowPipeline.reset();  // the window went meanwhile
        drawable = layer->nextDrawable(&error);
    }
    lock.lock();
    if (!drawable) return DrawOutcome::failed;
    if (epoch != r_.submitSessionEpoch()) return DrawOutcome::stale;
    if (generation != r_.cfgGeneration_.load(std::memory_order_acquire)) return DrawOutcome::configurationChanged;

    // The drag effect: the video goes into the first level of its pyramid
    // and is composed into the drawable after the video pass. Without its
    // resources the video is drawn directly; an effect over for 3 s lets its
    // pyramid go.
    bool dragFx = false;
    {
        const std::int64_t nowUs = platform::clock::uptimeMicros();
        if (r_.dragFx_.active() && !drawable->isWindowDrawable()) {
            const std::shared_ptr<Texture>& t = drawable->texture();
            dragFx = r_.dragFx_.ensureResources(r_.device_, r_.shaderLib_, t->pixelFormat(), t->width(), t->height(),
                                                nowUs, r_.qxLogId_);
            if (dragFx) r_.dragFx_.markUsed(nowUs);
        } else if (!r_.dragFx_.active()) {
            r_.dragFx_.releaseIfIdle(nowUs);
        }
    }

    // 7. Uniforms and pipeline.
    Uniforms u{};
    fillUniformsLocked(u, *frame, subtitle, dovi.use);
    const bool hdrFlag = u.uvals[kUHdr] != 0.0f, doviFlag = u.uvals[kUDovi] != 0.0f;
    const std::uint32_t specKey =
        r_.specKeyHdr(hdrFlag, doviFlag, static_cast<std::int32_t>(u.uvals[kUSourceGamut]), !hdrFlag && r_.color_.hdr) |
        plainKey;
    auto pipeline = windowPipeline ? windowPipeline : r_.selectPipelineLocked(specKey, doviFlag);
    if (!pipeline) return DrawOutcome::failed;

    // 8. The Dolby Vision block of buffer 1.
    const DoviUniforms* block = nullptr;
    DoviUniforms sdrInHdr{};
    if (dovi.use) {
        prepareDoviLocked(dovi, *frame);
        if (cmpDovi.use && !cmp.planes.empty()) prepareDoviLocked(cmpDovi, *r_.compareBuffer_);
        block = &dovi.block;
    } else if (doviFlag) {
        block = &defaultIptBlock();
    } else if (!hdrFlag && r_.color_.hdr) {
        sdrInHdr.v[dovi_gpu::SdrInHdrLayer] = 1.0f;
        block = &sdrInHdr;
    }

    // 9. One render pass into the drawable.
    auto cb = r_.queue_->commandBuffer();
    if (!cb) return DrawOutcome::failed;
    auto enc = cb->renderCommandEncoder(
        windowPipeline ? windowPass(drawable) : blackClearedPass(dragFx ? r_.dragFx_.level0() : drawable->texture()));
    if (!enc) return DrawOutcome::failed;
    enc->setRenderPipelineState(pipeline);
    enc->setVertexBytes(&u, sizeof u, 0);
    enc->setFragmentBytes(&u, sizeof u, 0);
    if (block) enc->setFragmentBytes(block, sizeof *block, 1);
    else if (r_.doviZeroBuf_)
        enc->setFragmentBuffer(r_.doviZeroBuf_, 0, 1);
    else {
        static const DoviUniforms zeros{};
        enc->setFragmentBytes(&zeros, sizeof zeros, 1);
    }
    enc->setFragmentTexture(subtitle.texture ? subtitle.texture : cur.planes[0], 2);
    for (int i = 0; i < 6; ++i) enc->setFragmentSamplerState(sampler_, i);
    if (cmp.planes.empty()) {
        bindPlanes(*enc, cur.planes, enhancement);
        enc->drawPrimitives(PrimitiveType::Triangle, 0, 3);
    } else {
        const int W = drawable->texture()->width(), H = drawable->texture()->height();
        // The left half shows the compare frame, the right half the current one.
        Uniforms cu = u;
        cu.uvals[kURange] = cmpTraits.fullRange ? 1.0f : 0.0f;
        cu.uvals[kUBits] = static_cast<float>(cmpTraits.bits);
        cu.uvals[kUPlanar] = cmpPlanar ? 1.0f : 0.0f;
        enc->setVertexBytes(&cu, sizeof cu, 0);
        enc->setFragmentBytes(&cu, sizeof cu, 0);
        enc->setScissorRect({0, 0, W / 2, H});
        if (cmpDovi.use) enc->setFragmentBytes(&cmpDovi.block, sizeof cmpDovi.block, 1);
        bindPlanes(*enc, cmp.planes, cmpEnhancement);
        enc->drawPrimitives(PrimitiveType::Triangle, 0, 3);
        enc->setVertexBytes(&u, sizeof u, 0);
        enc->setFragmentBytes(&u, sizeof u, 0);
        if (cmpDovi.use && block) enc->setFragmentBytes(block, sizeof *block, 1);
        enc->setScissorRect({W / 2, 0, W - W / 2, H});
        bindPlanes(*enc, cur.planes, enhancement);
        enc->drawPrimitives(PrimitiveType::Triangle, 0, 3);
        if (dbgSplitDraws_ < 3) {
            ++dbgSplitDraws_;
            platform::log::debugCore(r_.qxLogId_, "[Renderer] split draw %d: compare left, current right (%dx%d)",
                                     dbgSplitDraws_, W, H);
        }
    }
    enc->endEncoding();
    if (dragFx && !r_.dragFx_.encode(*cb, drawable->texture(), sampler_)) return DrawOutcome::failed;
    lastUniforms_ = u;
    lastDoviBlock_ = block ? *block : DoviUniforms{};

    // 10. A pending render dump copies what this drawable shows. A window
    // drawable (the request came after the path was chosen) leaves it for
    // the next draw.
    std::shared_ptr<Texture> dumpCopy;
    std::string dumpPath, dumpColorSpace;
    double dumpHeadroom = 1.0;
    if (r_.renderDumpPending() && (drawable->texture() || r_.layer_->framebufferOnly())) {
        if (auto path = r_.takeRenderDumpPath()) {
            std::string why;
            if (r_.layer_->framebufferOnly())
                why = "drawables are framebuffer-only (QX_RENDERDUMP was not set)";
            else
                dumpCopy = encodeRenderDumpCopy(*r_.device_, *cb, drawable->texture(), &why);
            if (dumpCopy) {
                dumpPath = std::move(*path);
                dumpColorSpace = r_.layer_->colorSpace();
                dumpHeadroom = r_.layer_->potentialEdrHeadroom();
            } else {
                platform::log::printf("[c%u][Renderer] render dump to %s: this frame is not dumped: %s", r_.qxLogId_,
                                      path->c_str(), why.c_str());
            }
        }
    }

    // 11. Presentation statistics and the first presentation after a new
    // stream description; present and commit. The plane textures live until
    // the GPU is done; debug mode sums the GPU time.
    const std::uint32_t logId = r_.qxLogId_;
    if (r_.presentationStats_) {
        drawable->addPresentedHandler([stats = std::weak_ptr(r_.presentationStats_)](Drawable& shown) {
            if (auto s = stats.lock()) s->addPresentedTime(static_cast<double>(shown.presentedTime()) / 1e6);
        });
    }
    const bool debug = platform::log::debugEnabled();
    if (r_.logNextPresent_.exchange(false) && debug) {
        drawable->addPresentedHandler([logId, commitUs = platform::clock::uptimeMicros()](Drawable& shown) {
            const std::int64_t at = shown.presentedTime();
            if (at > 0)
                platform::log::debugCore(logId, "[Renderer] first presentation: commit to presented %.3f ms",
                                         static_cast<double>(at - commitUs) / 1000.0);
            else
                platform::log::debugCore(logId, "[Renderer] first presentation: the drawable was dropped unshown");
        });
    }
    cb->presentDrawable(drawable);
    const bool specialised = pipeline != r_.pipeline_ && pipeline != r_.doviPipeline_;
    auto gpuTime = [weak = r_.weak_from_this(), logId, specialised](std::int64_t gpuMicros) {
        auto self = weak.lock();
        if (!self || gpuMicros <= 0) return;
        self->gpuTimeAccumNs_.fetch_add(gpuMicros * 1000, std::memory_order_relaxed);
        if (self->gpuTimeFrames_.fetch_add(1, std::memory_order_relaxed) + 1 < kGpuTimeFramesPerLine) return;
        const std::int64_t ns = self->gpuTimeAccumNs_.exchange(0, std::memory_order_relaxed);
        const std::int32_t frames = self->gpuTimeFrames_.exchange(0, std::memory_order_relaxed);
        if (frames <= 0) return;
        platform::log::debugCore(logId, "[Renderer] GPU time mean=%.3f ms frames=%d pipeline=%s",
                                 static_cast<double>(ns) / 1e6 / frames, frames, specialised ? "specialised" : "generic");
    };
    cb->addCompletedHandler([keep = std::make_shared<std::vector<std::shared_ptr<Texture>>>(
                                 [&] {
                                     auto all = cur.planes;
                                     all.insert(all.end(), cmp.planes.begin(), cmp.planes.end());
                                     all.insert(all.end(), enhancement.begin(), enhancement.end());
                                     all.insert(all.end(), cmpEnhancement.begin(), cmpEnhancement.end());
                                     return all;
                                 }()),
                             noteGpuTime = debug ? std::function<void(std::int64_t)>(gpuTime) : nullptr](
                                CommandBuffer& done) mutable {
        keep->clear();
        if (noteGpuTime && done.status() == CommandBufferStatus::Completed)
            noteGpuTime(done.gpuEndMicros() - done.gpuStartMicros());
    });
    cb->commit();
    if (!speculative && epoch == r_.submitSessionEpoch()) {
        r_.committedFrames_.fetch_add(1, std::memory_order_relaxed);
        if (r_.doviMappingEnabled_) recordDoviStatusLocked(dovi, *frame, epoch);
    }

    // 12. The dump, once the GPU has drawn it; the configuration is free meanwhile.
    lock.unlock();
    if (dumpCopy) {
        cb->waitUntilCompleted();
        std::string why = cb->error().localizedDescription;
        std::optional<DrawnPicture> picture;
        if (cb->status() == CommandBufferStatus::Completed)
            picture = readRenderDumpCopy(*dumpCopy, std::move(dumpColorSpace), dumpHeadroom, &why);
        if (picture)
            writeRenderDump(*picture, dumpPath, logId);
        else
            platform::log::printf("[c%u][Renderer] render dump not written to %s: %s", logId, dumpPath.c_str(),
                                  why.c_str());
    }
    return DrawOutcome::presented;
}

DrawOutcome FrameDrawPass::clear(std::uint64_t epoch) {
    std::shared_ptr<CommandQueue> queue;
    std::shared_ptr<Layer> layer;
    {
        platform::UniqueMutexLock lock(r_.cfgMtx_);
        r_.takePendingViewportLocked();
        r_.dragFx_.releaseTextures();
        queue = r_.queue_;
        layer = r_.layer_;
    }
    if (!queue || !layer) return DrawOutcome::failed;
    // Black needs no final pass: straight into the window when there is one.
    std::shared_ptr<Drawable> drawable = layer->windowTarget() ? layer->nextWindowDrawable() : nullptr;
    if (!drawable) drawable = layer->nextDrawable();
    if (!drawable) return DrawOutcome::failed;
    if (epoch != r_.submitSessionEpoch()) return DrawOutcome::stale;
    auto cb = queue->commandBuffer();
    if (!cb) return DrawOutcome::failed;
    RenderPassDescriptor pass = blackClearedPass(drawable->texture());
    if (drawable->isWindowDrawable()) pass.windowDrawable = drawable;
    auto enc = cb->renderCommandEncoder(pass);
    if (!enc) return DrawOutcome::failed;
    enc->endEncoding();
    cb->presentDrawable(drawable);
    cb->commit();
    return DrawOutcome::presented;
}

}  // namespace qx
