/*
 * Keeps a chain of shrinking textures, fills the lower levels from the video in level 0, and
 * composes the target from the whole chain. For each frame, ensureResources() must succeed and the
 * video must be drawn into level 0 before encode() runs, since encode() only reads that level.
 * Pipelines come from a process-wide cache, filled either by a prewarm on a background queue or on
 * demand by ensureResources(). The renderer methods at the end take cfgMtx_ around the effect's
 * state and schedule the delayed release of the textures.
 */
#include "output/WindowDragEffect.hpp"

#include "output/QXMetalRenderer.hpp"
#include "output/VideoPipelines.hpp"

#include "platform/Clock.hpp"
#include "platform/DispatchQueue.hpp"
#include "platform/Log.hpp"
#include "platform/ThreadSafety.hpp"

#include <chrono>
#include <cmath>
#include <set>

namespace qx {

using namespace platform::gpu;

float dragFxStrength(double value) {
    // The negated comparison also catches NaN, for which every comparison is false. Infinity gives
    // 0, not 1, while a finite 1.7 gives 1.
    if (!(value > 0.0) || !std::isfinite(value)) return 0.0f;
    return static_cast<float>(std::min(value, 1.0));
}

std::array<int, 2> dragFxLevelSize(int width, int height, int level) {
    int w = std::max(width, 1), h = std::max(height, 1);
    // Halving rounds up at each step, so the sizes must be derived step by step: 1920x1080 gives
    // 960x540, 480x270, 240x135, 120x68 and 60x34 at level 5.
    for (int i = 0; i < level; ++i) {
        w = std::max((w + 1) / 2, 1);
        h = std::max((h + 1) / 2, 1);
    }
    return {w, h};
}

DragFxUniforms dragFxUniforms(int width, int height, double anchorX, double anchorY, float strength,
                              float colorStrength) {
    DragFxUniforms u{};
    // The struct is passed to the fragment function as raw bytes, so the slot order must stay in
    // step with the shader. Anchors are passed on unscaled.
    u.v[0] = static_cast<float>(width);
    u.v[1] = static_cast<float>(height);
    u.v[2] = static_cast<float>(anchorX);
    u.v[3] = static_cast<float>(anchorY);
    u.v[4] = strength;
    u.v[5] = 1.5f;    // near blur level
    u.v[6] = 5.0f;    // far blur level
    u.v[7] = 5.0f;    // maximum level
    u.v[8] = 0.06f;   // radial start
    u.v[9] = colorStrength;
    u.v[10] = 0.22f;  // dimming
    u.v[11] = 0.30f;  // desaturation
    u.v[12] = 0.12f;  // core radius, of the short side
    u.v[13] = 0.05f;  // centre tint
    u.v[14] = 0.004f; // refraction, of the short side
    u.v[15] = 1.0f;   // dispersion
    return u;
}

float dragFxCeiling(PixelFormat format) { return format == PixelFormat::RGBA16Float ? 65504.0f : 1.0f; }

// The key holds only the pass and the format, so a cache hit ignores the device and library given
// to dragFxPipeline().
std::uint64_t dragFxPipelineKey(PixelFormat format, bool composite) {
    return pipeline_key::make(composite ? pipeline_key::kDragComposite : pipeline_key::kDragDownsample,
                              static_cast<std::uint64_t>(format));
}

std::shared_ptr<RenderPipelineState> dragFxPipeline(const std::shared_ptr<Device>& device,
                                                    const std::shared_ptr<Library>& library, PixelFormat format,
                                                    bool composite, std::string* why) {
    const std::uint64_t key = dragFxPipelineKey(format, composite);
    // Lookup and insert are separate steps, so a draw and a prewarm that both miss here each build
    // the pipeline.
    if (auto cached = VideoPipelines::shared().lookup(key)) return cached;
    platform::Error error;
    auto vertex = library->newFunction("dragFxVertex", &error);
    // The fragment function is looked up only once the vertex function exists, so the error still
    // describes the first failure.
    auto fragment = vertex ? library->newFunction(composite ? "dragFxComposite" : "dragFxDownsample", &error) : nullptr;
    if (!vertex || !fragment) {
        *why = "shader function missing: " + error.localizedDescription;
        return nullptr;
    }
    RenderPipelineDescriptor descriptor;
    descriptor.label = composite ? "drag effect composite" : "drag effect downsample";
    descriptor.vertexFunction = vertex;
    descriptor.fragmentFunction = fragment;
    // A pipeline's attachment format must match the texture it renders into, hence one pair of
    // pipelines per format.
    descriptor.colorAttachments[0].pixelFormat = format;
    auto pipeline = device->newRenderPipelineState(descriptor, &error);
    if (!pipeline) {
        *why = "pipeline creation failed: " + error.localizedDescription;
        return nullptr;
    }
    VideoPipelines::shared().insert(key, pipeline);
    return pipeline;
}

namespace {

// The formats whose pipelines are being prewarmed. Never destroyed: a
// prewarm may still finish on a utility thread while the program exits.
struct Prewarms {
    platform::Mutex mutex;
    std::set<PixelFormat> inFlight GUARDED_BY(mutex);
};
Prewarms& prewarms() {
    // Initialisation of a local static is thread-safe, so the mutex exists before any caller can
    // lock it.
    static auto* p = new Prewarms;
    return *p;
}

}  // namespace

bool WindowDragEffect::setParameters(double strength, double colorStrength, double anchorX, double anchorY) {
    // Must be read before the strengths are overwritten. A second call with zeros finds the effect
    // inactive and returns false, so one ending schedules one check.
    const bool wasActive = active();
    strength_ = dragFxStrength(strength);
    colorStrength_ = dragFxStrength(colorStrength);
    // The anchor changes as a pair: if either coordinate is not finite, both keep their former
    // values.
    if (std::isfinite(anchorX) && std::isfinite(anchorY)) {
        anchorX_ = anchorX;
        anchorY_ = anchorY;
    }
    return wasActive && strength_ == 0.0f && colorStrength_ == 0.0f;
}

bool WindowDragEffect::ensureResources(const std::shared_ptr<Device>& device, const std::shared_ptr<Library>& library,
                                       PixelFormat format, int width, int height, std::int64_t nowUs,
                                       std::uint32_t logId) {
    if (width <= 0 || height <= 0 || !library || !device) return false;

    // A change of size alone keeps the pipelines. The members are replaced only when both
    // pipelines exist, so they always belong to the same format.
    if (!downPipe_ || !compPipe_ || pipeFormat_ != format) {
        std::string why;
        auto down = dragFxPipeline(device, library, format, false, &why);
        auto comp = down ? dragFxPipeline(device, library, format, true, &why) : nullptr;
        if (!down || !comp) {
            // The flag is shared with the texture failure below, so whichever kind happens first
            // is the one logged.
            if (!failLogged_) {
                failLogged_ = true;
                platform::log::printf("[c%u][DragFx] %s; video drawn without the effect", logId, why.c_str());
            }
            return false;
        }
        downPipe_ = std::move(down);
        compPipe_ = std::move(comp);
        pipeFormat_ = format;
    }

    // Testing level 0 is enough, because the levels are only ever set or cleared together.
    if (levels_[0] && texFormat_ == format && texW_ == width && texH_ == height) return true;
    // After a failure at 5,000,000 µs, calls up to 5,999,999 return false and the one at 6,000,000
    // tries again, whatever size or format is asked for.
    if (allocFailUs_ != 0 && nowUs - allocFailUs_ < kDragFxAllocRetryUs) return false;
    // Drops the old levels before making new ones, so this object does not hold two pyramids at
    // once. A failure below therefore leaves no pyramid at all.
    releaseTextures();
    // Collected locally so that a failure halfway frees the levels already made and never leaves a
    // partial pyramid in levels_.
    std::array<std::shared_ptr<Texture>, 7> made{};
    for (int i = 0; i < kDragFxLevels; ++i) {
        const auto size = dragFxLevelSize(width, height, i);
        platform::Error error;
        made[static_cast<std::size_t>(i)] = device->newTexture(
            TextureDescriptor::texture2D(format, size[0], size[1], TextureUsageShaderRead | TextureUsageRenderTarget),
            &error);
        if (!made[static_cast<std::size_t>(i)]) {
            // 0 means no failure, so a failure at time 0 is recorded as 1.
            allocFailUs_ = nowUs != 0 ? nowUs : 1;
            if (!failLogged_) {
                failLogged_ = true;
                platform::log::printf("[c%u][DragFx] pyramid of %dx%d could not be made (%s); video drawn without "
                                      "the effect",
                                      logId, width, height, error.localizedDescription.c_str());
            }
            return false;
        }
        made[static_cast<std::size_t>(i)]->label = "drag effect level " + std::to_string(i);
    }
    levels_ = std::move(made);
    allocFailUs_ = 0;
    texFormat_ = format;
    texW_ = width;
    texH_ = height;
    return true;
}

bool WindowDragEffect::encode(CommandBuffer& cb, const std::shared_ptr<Texture>& target,
                              const std::shared_ptr<SamplerState>& sampler) const {
    // A false result here means nothing was encoded; one from a missing encoder further down can
    // follow passes already in the command buffer.
    if (!levels_[0] || !target || !downPipe_ || !compPipe_) return false;
    // Runs for i = 0 to 4, reading level i and writing level i + 1. The order matters, as each
    // pass samples what the previous one stored, and each needs its own encoder because the render
    // target changes.
    for (int i = 0; i + 1 < kDragFxLevels; ++i) {
        const auto& src = levels_[static_cast<std::size_t>(i)];
        RenderPassDescriptor pass;
        pass.colorAttachments[0].texture = levels_[static_cast<std::size_t>(i) + 1];
        // DontCare leaves the old contents undefined, so the draw has to cover the whole target.
        // Store keeps the result for the next pass.
        pass.colorAttachments[0].loadAction = LoadAction::DontCare;
        pass.colorAttachments[0].storeAction = StoreAction::Store;
        auto enc = cb.renderCommandEncoder(pass);
        if (!enc) return false;
        // The step is one texel of the source, not of the smaller target: 1/1920 and 1/1080 when
        // reading a 1920x1080 level.
        const float texel[4] = {1.0f / static_cast<float>(src->width()), 1.0f / static_cast<float>(src->height()),
                                0.0f, 0.0f};
        enc->setRenderPipelineState(downPipe_);
        enc->setFragmentTexture(src, 0);
        enc->setFragmentSamplerState(sampler, 0);
        enc->setFragmentBytes(texel, sizeof texel, 0);
        enc->drawPrimitives(PrimitiveType::Triangle, 0, 3);
        enc->endEncoding();
    }
    RenderPassDescriptor pass;
    pass.colorAttachments[0].texture = target;
    pass.colorAttachments[0].loadAction = LoadAction::DontCare;
    pass.colorAttachments[0].storeAction = StoreAction::Store;
    auto enc = cb.renderCommandEncoder(pass);
    if (!enc) return false;
    enc->setRenderPipelineState(compPipe_);
    for (int i = 0; i < 7; ++i) {
        enc->setFragmentTexture(levels_[static_cast<std::size_t>(std::min(i, kDragFxLevels - 1))], i);
        enc->setFragmentSamplerState(sampler, i);
    }
    // Size and ceiling are taken from the target itself, not from the pyramid.
    const DragFxUniforms u =
        dragFxUniforms(target->width(), target->height(), anchorX_, anchorY_, strength_, colorStrength_);
    const float ceiling[4] = {dragFxCeiling(target->pixelFormat()), 0.0f, 0.0f, 0.0f};
    enc->setFragmentBytes(&u, sizeof u, 0);
    enc->setFragmentBytes(ceiling, sizeof ceiling, 1);
    enc->drawPrimitives(PrimitiveType::Triangle, 0, 3);
    enc->endEncoding();
    return true;
}

// Pipelines, the last-use time and the allocation back-off are left alone, so the next
// ensureResources() only has to remake the textures.
void WindowDragEffect::releaseTextures() {
    levels_ = {};
    texFormat_ = PixelFormat::Invalid;
    texW_ = texH_ = 0;
}

void WindowDragEffect::releaseIfIdle(std::int64_t nowUs) {
    if (levels_[0] && nowUs - lastUseUs_ >= kDragFxIdleReleaseUs) releaseTextures();
}

void WindowDragEffect::delayedReleaseCheck(std::int64_t nowUs) {
    // Passes from 3,000,000 µs of disuse. Run exactly 3,100,000 µs after the effect ended, it
    // still releases a pyramid last drawn up to 100,000 µs after that end.
    if (strength_ == 0.0f && colorStrength_ == 0.0f && levels_[0] && nowUs - lastUseUs_ > kDragFxIdleReleaseUs - 2)
        releaseTextures();
}

void WindowDragEffect::prewarmPipelines(const std::shared_ptr<Device>& device, const std::shared_ptr<Library>& library,
                                        PixelFormat format, std::uint32_t logId) {
    if (!device || !library || format == PixelFormat::Invalid) return;
    auto& cache = VideoPipelines::shared();
    // Both passes must be cached; with only one present the job still runs and takes that one from
    // the cache.
    if (cache.lookup(dragFxPipelineKey(format, false)) && cache.lookup(dragFxPipelineKey(format, true))) return;
    {
        Prewarms& p = prewarms();
        platform::MutexLock lock(p.mutex);
        // A failed insert means a job for this format is already under way. The lock ends with
        // this block, before the work is queued.
        if (!p.inFlight.insert(format).second) return;
    }
    // The captured shared pointers keep the device and library alive until the job is done; no
    // renderer is captured.
    platform::globalQueue(platform::Qos::userInitiated)->async([device, library, format, logId] {
        const std::int64_t start = platform::clock::uptimeMicros();
        std::string why;
        // The && stops at the first failure, so the reason logged belongs to it.
        const bool ok = dragFxPipeline(device, library, format, false, &why) &&
                        dragFxPipeline(device, library, format, true, &why);
        {
            Prewarms& p = prewarms();
            platform::MutexLock lock(p.mutex);
            // Erased on success and failure alike, so a format that failed can be tried again. By
            // now any pipelines built are in the cache, so a job started right after finds them
            // there.
            p.inFlight.erase(format);
        }
        platform::log::debugCore(logId, "[DragFx] pipelines for format %u prewarmed in %.3f ms%s%s",
                                 static_cast<unsigned>(format),
                                 (platform::clock::uptimeMicros() - start) / 1000.0, ok ? "" : ": ", why.c_str());
    });
}

bool WindowDragEffect::prewarmRunning(PixelFormat format) {
    Prewarms& p = prewarms();
    platform::MutexLock lock(p.mutex);
    return p.inFlight.count(format) != 0;
}

// --- the renderer's side

void QXMetalRenderer::setDragEffectStrength(double strength, double colorStrength, double anchorX, double anchorY) {
    bool ended = false;
    {
        platform::MutexLock lock(cfgMtx_);
        ended = dragFx_.setParameters(strength, colorStrength, anchorX, anchorY);
    }
    if (!ended) return;
    // A weak pointer keeps the pending check from holding the renderer alive for 3.1 seconds; if
    // it is gone by then, the check does nothing.
    std::weak_ptr<QXMetalRenderer> weak = weak_from_this();
    platform::dispatchAfter(std::chrono::microseconds(kDragFxReleaseCheckDelayUs), platform::mainQueue(), [weak] {
        auto self = weak.lock();
        if (!self) return;
        // The lock is declared after self and so is released first. The mutex belongs to the
        // renderer, and self may be its last owner.
        platform::MutexLock lock(self->cfgMtx_);
        self->dragFx_.delayedReleaseCheck(platform::clock::uptimeMicros());
    });
}

void QXMetalRenderer::prewarmDragEffectPipelines() {
    std::shared_ptr<Library> library;
    {
        platform::MutexLock lock(cfgMtx_);
        // Copying the pointer under the lock lets the prewarm start without holding cfgMtx_. A
        // null library is turned away by prewarmPipelines().
        library = shaderLib_;
    }
    if (!layer_) return;
    WindowDragEffect::prewarmPipelines(device_, library, layer_->pixelFormat(), qxLogId_);
}

QXMetalRenderer::DragEffectState QXMetalRenderer::dragEffectState() const {
    // One lock covers all the reads, so the snapshot cannot mix values from before and after a
    // parameter change.
    platform::MutexLock lock(cfgMtx_);
    DragEffectState s;
    s.strength = dragFx_.strength();
    s.colorStrength = dragFx_.colorStrength();
    s.anchorX = dragFx_.anchorX();
    s.anchorY = dragFx_.anchorY();
    s.lastUseUs = dragFx_.lastUseUs();
    // Stops at the first empty level, so the list is empty when there is no pyramid.
    for (int i = 0; i < kDragFxLevels && dragFx_.level(i); ++i)
        s.levelSizes.push_back({dragFx_.level(i)->width(), dragFx_.level(i)->height()});
    return s;
}

}  // namespace qx
