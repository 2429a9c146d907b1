// FrameDrawPass: draws one decoded frame into the next drawable of the
// renderer's layer and presents it. It checks that the frame still belongs to
// the current session, lets the frame adapt the output mode, turns the planes
// into textures, fills the uniforms (colour description, picture geometry,
// orientation, subtitle overlay, boost headroom), chooses the pipeline,
// encodes one render pass (two scissored halves for the split comparison),
// presents, commits and counts. Every failure is an outcome, never a throw.
//
// When the layer shows its pictures in a window and the layer's final pass
// would change nothing or apply one curve per channel (SDR output on an sRGB
// or unmanaged display, BT.709 primaries or a tone-mapped picture), the pass
// goes straight into the window (a window drawable and the window variant of
// the specialised pipeline, which applies that curve itself): no drawable
// texture is written and no second pass copies it. Until that pipeline is
// built, and in every other case, frames go through a drawable's texture.
//
// While the window-drag depth effect is on (WindowDragEffect.hpp), the video
// pass draws into the first level of the effect's pyramid and the effect's
// passes compose the drawable's texture from it.
//
// Threads: one per renderer, owned by it. draw() and clear() run on the
// submit queue or on the caller's thread for the inline variants; a draw
// holds the renderer's configuration lock for its whole length except while
// it waits for a drawable, and the state kept here (boost headroom, logged
// formats, last uniforms) is guarded by that lock. Completion handlers run
// on the GPU handler thread and touch only the textures they release.
#pragma once

#include "output/BoostHeadroom.hpp"
#include "output/DrawOutcome.hpp"
#include "output/QXMetalRenderer.hpp"
#include "output/SubtitleOverlay.hpp"
#include "output/VideoUniforms.hpp"

#include "dovi/DoviAttachmentKeys.hpp"

#include "platform/GpuSampler.hpp"
#include "platform/GpuTexture.hpp"
#include "platform/PixelBuffer.hpp"
#include "platform/ThreadSafety.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace qx {

class QXMetalRenderer;

class FrameDrawPass {
public:
    explicit FrameDrawPass(QXMetalRenderer& renderer);
    FrameDrawPass(const FrameDrawPass&) = delete;
    FrameDrawPass& operator=(const FrameDrawPass&) = delete;

    DrawOutcome draw(const platform::PixelBufferRef& frame, const SubtitleOverlay& subtitle, std::uint64_t epoch,
                     bool speculative) EXCLUDES(r_.cfgMtx_);
    DrawOutcome clear(std::uint64_t epoch) EXCLUDES(r_.cfgMtx_);

    // Renderer's configuration lock held: the uniforms of the last draw that
    // reached the encoder. The renderer calls these holding its own cfgMtx_,
    // which the analysis cannot tie to r_'s.
    const Uniforms& lastUniformsLocked() const NO_THREAD_SAFETY_ANALYSIS { return lastUniforms_; }
    // The same for the block bound at fragment buffer 1 (the current frame's).
    const DoviUniforms& lastDoviBlockLocked() const NO_THREAD_SAFETY_ANALYSIS { return lastDoviBlock_; }

private:
    struct PlaneTextures {
        std::vector<std::shared_ptr<platform::gpu::Texture>> planes;
        // Luma and chroma, Cb and Cr in one texture: a three-plane picture
        // whose chroma planes could not be woven together would be drawn
        // with a Cr of 0, so it is not drawn.
        bool ok() const { return planes.size() == 2u; }
    };
    struct DoviFrame {
        bool use = false;                 // metadata used for this frame
        bool missingEnhancement = false;  // metadata needed a layer it did not get
        DoviUniforms block{};
        platform::PixelBufferRef enhancement;
        std::int32_t selection = 0;  // doviPrepareDisplay's result
        platform::PixelBufferRef unsampled;  // an attached layer in a layout the pass cannot sample
    };

    // The frame's block, checked and completed for the frame (reconstructed
    // flag, enhancement layer and its sampling offsets), not yet prepared.
    DoviFrame readDoviLocked(const platform::PixelBuffer& frame) const REQUIRES(r_.cfgMtx_);
    // Prepares a used block for the current output and the frame's size.
    void prepareDoviLocked(DoviFrame& dovi, const platform::PixelBuffer& frame) const REQUIRES(r_.cfgMtx_);
    // After a committed frame of the current session: what it got.
    void recordDoviStatusLocked(const DoviFrame& dovi, const platform::PixelBuffer& frame, std::uint64_t epoch)
        REQUIRES(r_.cfgMtx_);
    void fillUniformsLocked(Uniforms& u, const platform::PixelBuffer& frame, const SubtitleOverlay& subtitle,
                            bool doviMetadata) REQUIRES(r_.cfgMtx_);
    void logFormatOnceLocked(platform::OSType format) REQUIRES(r_.cfgMtx_);
    // Once per layout: an enhancement picture the pass could not use (the
    // frame is drawn as its base layer and reported so).
    void logUnsampledLayerLocked(const platform::PixelBuffer& layer, const char* why) REQUIRES(r_.cfgMtx_);
    // The fcWindow value for a frame drawn straight into the layer's window
    // (1 as drawn, 2 through the sRGB display's curve), or 0 when the frame
    // goes through a drawable's texture.
    int windowDrawLocked() const REQUIRES(r_.cfgMtx_);
    // Whether every pixel of the view lies on the centre of one luma texel of
    // the frame: the view is the frame's size, its pixels are square, and it
    // is shown upright or upside down, uncropped, without a forced aspect.
    bool lumaOnTexelsLocked(const platform::PixelBuffer& frame) const REQUIRES(r_.cfgMtx_);

    QXMetalRenderer& r_;  // owner
    std::shared_ptr<platform::gpu::SamplerState> sampler_;
    BoostHeadroom boost_ GUARDED_BY(r_.cfgMtx_);
    platform::OSType dbgLoggedPixFmts_[2] GUARDED_BY(r_.cfgMtx_) = {0, 0};
    platform::OSType dbgLoggedUnsampledLayer_ GUARDED_BY(r_.cfgMtx_) = 0;
    std::int32_t dbgSplitDraws_ GUARDED_BY(r_.cfgMtx_) = 0;
    Uniforms lastUniforms_ GUARDED_BY(r_.cfgMtx_){};
    DoviUniforms lastDoviBlock_ GUARDED_BY(r_.cfgMtx_){};
};

}  // namespace qx
