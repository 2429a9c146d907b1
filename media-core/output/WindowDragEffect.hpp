// WindowDragEffect: the depth effect drawn around the pointer while the user
// drags a player window. The picture blurs, dims and desaturates towards the
// edges, bends slightly inwards like a lens and shows a little colour
// dispersion; the application animates the strength, and at 0 the video is
// drawn directly.
//
// While active, the draw pass draws the video into level 0 of a pyramid of
// six textures (the drawable's format; each level ceil(previous / 2) in each
// dimension, at least 1); encode() builds levels 1-5 with five downsample
// passes ("dragFxDownsample") and composes the drawable from all six
// ("dragFxComposite"). The pyramid is kept for reuse while drags follow each
// other and released once unused for about three seconds (by the renderer's
// delayed check or the next draw), or at once when the view is cleared.
//
// Threads: one object per renderer, guarded by the renderer's configuration
// lock (every method except the free functions). The pipelines live in the
// process-wide pipeline cache; prewarmPipelines() builds them on a
// user-initiated queue before the first drag.
#pragma once

#include "platform/GpuCommandBuffer.hpp"
#include "platform/GpuDevice.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace qx {

// The composite's parameters, fragment bytes 0.
struct DragFxUniforms {
    float v[16];
};
static_assert(sizeof(DragFxUniforms) == 64);

inline constexpr int kDragFxLevels = 6;
// Above this the effect is drawn; at or below it the video is drawn directly.
inline constexpr float kDragFxActiveThreshold = 0.001f;
// The pyramid is released when unused at least this long (the draw's test)...
inline constexpr std::int64_t kDragFxIdleReleaseUs = 3'000'001;
// ...and by the delayed check, which runs this long after the effect ended.
inline constexpr std::int64_t kDragFxReleaseCheckDelayUs = 3'100'000;
// A failed texture allocation is not retried sooner.
inline constexpr std::int64_t kDragFxAllocRetryUs = 1'000'000;

// A strength as stored: min(value, 1) for a positive finite value, else 0.
float dragFxStrength(double value);
// The size of a pyramid level for a level-0 size.
std::array<int, 2> dragFxLevelSize(int width, int height, int level);
// The composite's parameters for a drawable of width x height.
DragFxUniforms dragFxUniforms(int width, int height, double anchorX, double anchorY, float strength,
                              float colorStrength);
// The largest value the composite writes: 65504 into RGBA16Float (EDR), else 1.
float dragFxCeiling(platform::gpu::PixelFormat format);
// The pipeline-cache keys of the downsample and the composite for a format.
std::uint64_t dragFxPipelineKey(platform::gpu::PixelFormat format, bool composite);
// The downsample's or the composite's pipeline for a format: from the
// process-wide cache, else built now and cached. Null, with the reason in
// *why, when the library lacks a function or the build fails.
std::shared_ptr<platform::gpu::RenderPipelineState> dragFxPipeline(
    const std::shared_ptr<platform::gpu::Device>& device, const std::shared_ptr<platform::gpu::Library>& library,
    platform::gpu::PixelFormat format, bool composite, std::string* why);

class WindowDragEffect {
public:
    // The parameters; true when the effect was active and both strengths are
    // now 0 (the caller schedules the delayed release check).
    bool setParameters(double strength, double colorStrength, double anchorX, double anchorY);
    float strength() const { return strength_; }
    float colorStrength() const { return colorStrength_; }
    double anchorX() const { return anchorX_; }
    double anchorY() const { return anchorY_; }
    bool active() const { return std::max(strength_, colorStrength_) > kDragFxActiveThreshold; }

    // Pipelines for the format and a pyramid of its format and size; false
    // (the video is drawn without the effect) when something is missing.
    // Failures are logged once per renderer.
    bool ensureResources(const std::shared_ptr<platform::gpu::Device>& device,
                         const std::shared_ptr<platform::gpu::Library>& library, platform::gpu::PixelFormat format,
                         int width, int height, std::int64_t nowUs, std::uint32_t logId);
    // The video goes here while the effect is active (null without a pyramid).
    const std::shared_ptr<platform::gpu::Texture>& level0() const { return levels_[0]; }
    void markUsed(std::int64_t nowUs) { lastUseUs_ = nowUs; }
    // Encodes the five downsamples and the composite into target; false when
    // an encoder cannot be made.
    bool encode(platform::gpu::CommandBuffer& cb, const std::shared_ptr<platform::gpu::Texture>& target,
                const std::shared_ptr<platform::gpu::SamplerState>& sampler) const;

    void releaseTextures();
    // The draw's test while inactive: release a pyramid unused for kDragFxIdleReleaseUs or more.
    void releaseIfIdle(std::int64_t nowUs);
    // The delayed check: both strengths still 0 and unused for more than
    // kDragFxIdleReleaseUs - 2 µs (a new drag in between keeps the pyramid).
    void delayedReleaseCheck(std::int64_t nowUs);

    bool hasPyramid() const { return static_cast<bool>(levels_[0]); }
    std::int64_t lastUseUs() const { return lastUseUs_; }
    const std::shared_ptr<platform::gpu::Texture>& level(int i) const { return levels_[static_cast<std::size_t>(i)]; }

    // Builds the missing pipelines of a format on a user-initiated queue (once
    // at a time per format), so the first drag does not wait for them.
    static void prewarmPipelines(const std::shared_ptr<platform::gpu::Device>& device,
                                 const std::shared_ptr<platform::gpu::Library>& library,
                                 platform::gpu::PixelFormat format, std::uint32_t logId);
    // Whether a prewarm of the format is under way.
    static bool prewarmRunning(platform::gpu::PixelFormat format);

private:
    float strength_ = 0.0f, colorStrength_ = 0.0f;
    double anchorX_ = 0.0, anchorY_ = 0.0;
    // Levels 0-5; slot 6 stays empty (the composite binds level 5 there).
    std::array<std::shared_ptr<platform::gpu::Texture>, 7> levels_{};
    platform::gpu::PixelFormat texFormat_ = platform::gpu::PixelFormat::Invalid;
    int texW_ = 0, texH_ = 0;
    std::shared_ptr<platform::gpu::RenderPipelineState> downPipe_, compPipe_;
    platform::gpu::PixelFormat pipeFormat_ = platform::gpu::PixelFormat::Invalid;
    std::int64_t lastUseUs_ = 0;
    std::int64_t allocFailUs_ = 0;  // 0: none
    bool failLogged_ = false;
};

}  // namespace qx
