/*
 * Computes a frame between two given ones by block motion search on the GPU, and hands out the
 * processor that does it. startSession allocates the luma pyramids and motion fields and publishes
 * them as one session. processWithParameters records five command buffers for a pair, commits them
 * together, and reports through the completion of the last one. Pairs of one session reuse the
 * same textures and fields, so correctness rests on the commit order. create returns the GPU
 * converter unless a test factory is set.
 */
#include "platform/FrameProcessor.hpp"

#include "platform/GpuCommandBuffer.hpp"
#include "platform/GpuDevice.hpp"
#include "platform/GpuPixelBufferTargets.hpp"
#include "platform/GpuPixelBufferTextures.hpp"
#include "platform/GpuTextureCache.hpp"
#include "platform/PixelFormat.hpp"
#include "platform/ThreadSafety.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace platform {

namespace {

using namespace platform::gpu;

// Side of a motion block, in pixels of its own level: a block at the quarter level covers 32
// full-size pixels.
constexpr int kBlock = 8;
constexpr int kLevels = 3;  // full, half and quarter size
// A pair's command buffers: pyramids, three motion fields, warp and blend.
constexpr std::size_t kStages = 5;
// A local luma difference (0..1 scale) up to this counts as a match: about
// five 8-bit codes, above the noise of bilinear sampling of fine texture.
constexpr float kMatchError = 0.02f;
// The wide search at the quarter level covers about a fiftieth of the width
// each way (at least 8 quarter pixels: 32 full pixels), capped for bounded
// work on large frames.
constexpr int kMinRadius = 8;
constexpr int kMaxRadius = 12;

// Rounds up so that a partial block at the edge gets its own entry: 540 pixels make 68 blocks, not
// 67.
int blocksFor(int pixels) { return (pixels + kBlock - 1) / kBlock; }

// Handed to the search kernel as raw bytes, so the order and size of the fields are a contract
// with it. Eight four-byte fields leave no padding, and the assertion below catches a change in
// size but not in order.
struct SearchParams {
    std::int32_t blocksX, blocksY;
    std::int32_t coarseBlocksX, coarseBlocksY;
    float phase;
    std::int32_t radius;
    std::int32_t refine;
    std::int32_t step;
};
static_assert(sizeof(SearchParams) == 32);

// Raw bytes for the blend kernel, under the same contract as SearchParams.
struct BlendParams {
    std::int32_t blocksX, blocksY;
    float phase;
    float matchError;
};
static_assert(sizeof(BlendParams) == 16);

struct FactorySlot {
    platform::Mutex mutex;
    FrameProcessor::Factory factory GUARDED_BY(mutex);
};
// A function-local static is made on first use and its initialisation is thread-safe, so the slot
// works even when called during static start-up.
FactorySlot& factorySlot() {
    static FactorySlot slot;
    return slot;
}

struct Pipelines {
    std::shared_ptr<ComputePipelineState> luma, halve, search, smooth, blend;
};

// The kernels, built once per process (the first session pays).
std::shared_ptr<const Pipelines> sharedPipelines(const std::shared_ptr<Device>& device, Error* error) {
    // Held during the whole build, so sessions starting at the same time wait for one result
    // instead of building twice.
    static platform::Mutex mutex;
    static std::shared_ptr<const Pipelines> built GUARDED_BY(mutex);
    platform::MutexLock lock(mutex);
    if (built) return built;
    auto library = device->newDefaultLibrary("FrameRateConversion", error);
    if (!library) return nullptr;
    auto p = std::make_shared<Pipelines>();
    // Pairs each kernel name with the address of its slot, so a new kernel needs a member in
    // Pipelines and a line here.
    const std::pair<const char*, std::shared_ptr<ComputePipelineState>*> kernels[] = {{"frcLuma", &p->luma},
                                                                                      {"frcHalve", &p->halve},
                                                                                      {"frcSearch", &p->search},
                                                                                      {"frcSmooth", &p->smooth},
                                                                                      {"frcBlend", &p->blend}};
    for (const auto& [name, slot] : kernels) {
        auto function = library->newFunction(name, error);
        *slot = function ? device->newComputePipelineState(function, error) : nullptr;
        // The half-filled set is dropped and built stays empty, so the next session tries again.
        if (!*slot) return nullptr;
    }
    built = p;
    return built;
}

// Ours: see the header.
class GpuFrameRateConverter final : public FrameProcessor {
public:
    bool startSession(const FrameRateConversionConfiguration& configuration, Error* error) override;
    void processWithParameters(const FrameRateConversionParameters& parameters, Completion completion) override;
    void endSession() override;

private:
    // One size of the pyramid. A is the source frame and B the next frame; each field holds four
    // floats per block.
    struct Level {
        int width = 0, height = 0, blocksX = 0, blocksY = 0;
        std::shared_ptr<Texture> lumaA, lumaB;
        // Anchored at the output time, at A and at B.
        std::array<std::shared_ptr<Buffer>, 3> fields;
    };
    // The members are not changed after startSession publishes the session, but the GPU rewrites
    // the contents of the textures and buffers for each pair.
    struct Session {
        FrameRateConversionConfiguration configuration;
        std::shared_ptr<Device> device;
        std::shared_ptr<CommandQueue> queue;
        std::shared_ptr<TextureCache> cache;
        std::shared_ptr<const Pipelines> pipelines;
        std::array<Level, kLevels> levels;
        std::shared_ptr<Buffer> smoothed;  // the output-time field after the median
        int radius = kMinRadius;
    };

    // Command buffers in stage order (pyramids, one per motion field with
    // the median after the last, warp and blend): background work, so a draw
    // waits for one stage at most, and a stage is a few dispatches.
    bool encode(const Session& s, const FrameRateConversionParameters& parameters,
                const std::array<std::shared_ptr<CommandBuffer>, kStages>& stages,
                std::vector<std::shared_ptr<const void>>& owners);

    // Guards the session pointer and also keeps the commits of one pair together.
    platform::Mutex mutex_;
    std::shared_ptr<const Session> session_ GUARDED_BY(mutex_);  // a process call keeps its own reference
};

// Everything is built before the mutex is taken and the pointer is swapped at the very end, so a
// failed start leaves an earlier session in place.
bool GpuFrameRateConverter::startSession(const FrameRateConversionConfiguration& configuration, Error* error) {
    auto s = std::make_shared<Session>();
    s->configuration = configuration;
    s->device = Device::shared(error);
    if (!s->device || !FrameRateConversionConfiguration::isSupported()) {
        return platform::fail(error, frameProcessorError(FrameProcessorError::Unsupported,
                                                         "frame-rate conversion unsupported on this device"));
    }
    s->pipelines = sharedPipelines(s->device, error);
    // Each object is made only if the one before it was, so the single test of the cache below
    // covers pipelines, queue and cache.
    s->queue = s->pipelines ? s->device->newCommandQueue(error) : nullptr;
    s->cache = s->queue ? TextureCache::create(s->device, error) : nullptr;
    if (!s->cache) return false;
    s->queue->label = "dev.brimloplayer.frame-processor";
    // No picture waits for a pair: drawing goes first.
    s->queue->background = true;
    int w = configuration.frameWidth, h = configuration.frameHeight;
    // For 1920x1080 the levels are 1920x1080, 960x540 and 480x270, with 240x135, 120x68 and 60x34
    // blocks.
    for (int i = 0; i < kLevels; ++i) {
        Level& l = s->levels[static_cast<std::size_t>(i)];
        l.width = std::max(w, 1);
        l.height = std::max(h, 1);
        l.blocksX = blocksFor(l.width);
        l.blocksY = blocksFor(l.height);
        const auto descriptor = TextureDescriptor::texture2D(PixelFormat::R16Float, l.width, l.height,
                                                             TextureUsageShaderRead | TextureUsageShaderWrite);
        l.lumaA = s->device->newTexture(descriptor, error);
        l.lumaB = l.lumaA ? s->device->newTexture(descriptor, error) : nullptr;
        if (!l.lumaB) return false;
        // Sixteen bytes per block: 240 * 135 blocks take 518400 bytes. The first factor is widened
        // so that the product is computed in size_t.
        const std::size_t fieldBytes = static_cast<std::size_t>(l.blocksX) * l.blocksY * 4 * sizeof(float);
        for (auto& field : l.fields) {
            field = s->device->newBuffer(fieldBytes, error);
            if (!field) return false;
        }
        // Rounds up, so an odd size keeps its last column or row: 1081 becomes 541.
        w = (w + 1) / 2;
        h = (h + 1) / 2;
    }
    const Level& full = s->levels[0];
    // A buffer of its own, because the median reads neighbouring blocks of the field and must not
    // see values it has already replaced.
    s->smoothed =
        s->device->newBuffer(static_cast<std::size_t>(full.blocksX) * full.blocksY * 4 * sizeof(float), error);
    if (!s->smoothed) return false;
    // In pixels of the quarter level: a 1920 wide frame gives 480 / 48 = 10, a 3840 wide one gives
    // 20 and is capped at 12, and a 1280 wide one gives 6 and is raised to 8.
    s->radius = std::clamp(s->levels[kLevels - 1].width / 48, kMinRadius, kMaxRadius);
    platform::MutexLock lock(mutex_);
    // Pairs still running on a replaced session hold their own reference to it.
    session_ = std::move(s);
    return true;
}

// Cancels nothing: pairs already committed run to their end, and later process calls are refused
// for want of a session.
void GpuFrameRateConverter::endSession() {
    platform::MutexLock lock(mutex_);
    session_.reset();
}

// Records all the work of one pair without committing it, so on false the caller can simply drop
// the stages. Whatever the GPU still needs after this returns, beyond the session's own resources,
// goes into owners.
bool GpuFrameRateConverter::encode(const Session& s, const FrameRateConversionParameters& parameters,
                                   const std::array<std::shared_ptr<CommandBuffer>, kStages>& stages,
                                   std::vector<std::shared_ptr<const void>>& owners) {
    const float phase = parameters.interpolationPhase.front();
    // Each step depends on the one before, so the test of target alone tells whether both textures
    // and the target were made.
    auto a = textureForPixelBufferPlane(*s.cache, parameters.sourceFrame.buffer, 0);
    auto b = a ? textureForPixelBufferPlane(*s.cache, parameters.nextFrame.buffer, 0) : nullptr;
    auto target = b ? PixelBufferPlaneTarget::make(s.device, parameters.destinationFrames.front().buffer, 0,
                                                   PixelFormat::RGBA16Float)
                    : nullptr;
    if (!target) return false;
    // The wrappers are local to this call but the GPU uses them later; owners holds them until the
    // last stage's handler is gone.
    owners.push_back(a);
    owners.push_back(b);
    owners.push_back(target);
    const Pipelines& p = *s.pipelines;
    auto enc = stages[0]->computeCommandEncoder();
    if (!enc) return false;
    const std::array<int, 3> group16 = {16, 16, 1}, group8 = {8, 8, 1};

    // The luma pyramids.
    const Level& full = s.levels[0];
    // Luma is computed from the colour frames at full size only; the smaller levels are derived
    // from it.
    enc->setComputePipelineState(p.luma);
    for (const auto& [rgba, luma] : {std::pair{a, full.lumaA}, std::pair{b, full.lumaB}}) {
        enc->setTexture(rgba, 0);
        enc->setTexture(luma, 1);
        enc->dispatchThreads({full.width, full.height, 1}, group16);
    }
    enc->setComputePipelineState(p.halve);
    // Runs from fine to coarse, because each level reads the one written in the pass before.
    for (std::size_t i = 1; i < kLevels; ++i) {
        const Level& finer = s.levels[i - 1];
        const Level& l = s.levels[i];
        for (const auto& [from, to] : {std::pair{finer.lumaA, l.lumaA}, std::pair{finer.lumaB, l.lumaB}}) {
            enc->setTexture(from, 0);
            enc->setTexture(to, 1);
            enc->dispatchThreads({l.width, l.height, 1}, group16);
        }
    }

    enc->endEncoding();

    // Three fields, coarse to fine: anchored at the output time, at A, at B.
    const float anchors[3] = {phase, 0.0f, 1.0f};
    for (std::size_t f = 0; f < 3; ++f) {
        // The encoder of one stage must be closed before the next stage opens its own. For the
        // first field the pyramid encoder is already closed, and the encoder of the last field
        // stays open for the median.
        if (f > 0) enc->endEncoding();
        enc = stages[1 + f]->computeCommandEncoder();
        if (!enc) return false;
        enc->setComputePipelineState(p.search);
        // Starts at the quarter level and works up to full size, so the parent field bound below
        // was written by the previous pass of this loop.
        for (int i = kLevels - 1; i >= 0; --i) {
            const Level& l = s.levels[static_cast<std::size_t>(i)];
            const bool coarsest = i == kLevels - 1;
            // The coarsest level has no parent, so it stands in for its own: the block counts and
            // the buffer slot stay valid, and refine is 0 to tell the kernel.
            const Level& parent = s.levels[static_cast<std::size_t>(coarsest ? i : i + 1)];
            // The last two values are refine and step: 0 and 2 at the coarsest level, 1 and 1 at
            // the others. The radius is the same for all levels.
            const SearchParams params{l.blocksX,  l.blocksY, parent.blocksX,   parent.blocksY,
                                      anchors[f], s.radius,  coarsest ? 0 : 1, coarsest ? 2 : 1};
            enc->setTexture(l.lumaA, 0);
            enc->setTexture(l.lumaB, 1);
            enc->setBuffer(l.fields[f], 0, 2);
            enc->setBuffer(parent.fields[f], 0, 3);
            enc->setBytes(&params, sizeof params, 0);
            enc->dispatchThreads({l.blocksX, l.blocksY, 1}, group8);
        }
    }
    // Runs in the stage of the third field but reads the first one, which an earlier stage has
    // written. The fields anchored at A and B go to the blend without the median.
    enc->setComputePipelineState(p.smooth);
    // The two zeros fill the block up to 16 bytes.
    const std::array<std::int32_t, 4> blocks = {full.blocksX, full.blocksY, 0, 0};
    enc->setBuffer(full.fields[0], 0, 0);
    enc->setBuffer(s.smoothed, 0, 1);
    enc->setBytes(blocks.data(), sizeof blocks, 2);
    enc->dispatchThreads({full.blocksX, full.blocksY, 1}, group8);

    enc->endEncoding();

    // Both frames warped to the output time and blended.
    enc = stages[kStages - 1]->computeCommandEncoder();
    if (!enc) return false;
    // The block counts are those of the full level, since all three fields bound below have that
    // size.
    const BlendParams blend{full.blocksX, full.blocksY, phase, kMatchError};
    enc->setComputePipelineState(p.blend);
    enc->setTexture(a, 0);
    enc->setTexture(b, 1);
    enc->setTexture(full.lumaA, 2);
    enc->setTexture(full.lumaB, 3);
    enc->setTexture(target->texture(), 4);
    enc->setBuffer(s.smoothed, 0, 5);
    enc->setBuffer(full.fields[1], 0, 6);
    enc->setBuffer(full.fields[2], 0, 7);
    enc->setBytes(&blend, sizeof blend, 0);
    enc->dispatchThreads({full.width, full.height, 1}, group16);
    enc->endEncoding();
    // Recorded after the blend in the same command buffer, so the completion of that buffer covers
    // the write-back too.
    return target->encodeWriteBack(*stages[kStages - 1]);
}

// Errors found before the commit are reported on the calling thread before this returns; after the
// commit, the result comes from the last stage's completed handler.
void GpuFrameRateConverter::processWithParameters(const FrameRateConversionParameters& parameters,
                                                  Completion completion) {
    std::shared_ptr<const Session> s;
    {
        // Held just long enough to copy the pointer, so encoding does not block endSession, and a
        // session ending meanwhile cannot free what is being encoded.
        platform::MutexLock lock(mutex_);
        s = session_;
    }
    Error error;
    if (!s) {
        error = frameProcessorError(FrameProcessorError::SessionNotStarted, "no session");
    } else if (!validParameters(s->configuration, parameters)) {
        error = frameProcessorError(FrameProcessorError::InvalidParameters, "invalid parameters");
    }
    // An empty domain means that no error was set.
    if (!error.domain.empty()) {
        if (completion) completion(parameters, &error);
        return;
    }
    std::array<std::shared_ptr<CommandBuffer>, kStages> stages;
    for (auto& stage : stages) stage = s->queue->commandBuffer();
    auto owners = std::make_shared<std::vector<std::shared_ptr<const void>>>();
    // The null check comes first and short-circuits, so encode can use every stage without testing
    // it. The completion has not been moved yet and can still be called here.
    if (std::any_of(stages.begin(), stages.end(), [](const auto& stage) { return !stage; }) ||
        !encode(*s, parameters, stages, *owners)) {
        error = frameProcessorError(FrameProcessorError::ProcessingFailed, "encoding failed");
        if (completion) completion(parameters, &error);
        return;
    }
    // An earlier stage's failure, read by the last stage's handler, which
    // runs after theirs (completions follow commit order).
    auto failure = std::make_shared<std::optional<Error>>();
    for (std::size_t i = 0; i + 1 < stages.size(); ++i) {
        stages[i]->addCompletedHandler([failure](CommandBuffer& done) {
            // Keeps the first failure, as later stages may fail just because of it.
            if (done.status() != CommandBufferStatus::Completed && !*failure) *failure = done.error();
        });
    }
    // The session's textures and fields stay with this pair until it is done,
    // even if the session ends meanwhile.
    stages[kStages - 1]->addCompletedHandler(
        [s, owners, failure, parameters, completion = std::move(completion)](CommandBuffer& done) {
            // The parameters were captured by value, since the caller's object may be gone by the
            // time the GPU is done.
            if (!completion) return;
            if (done.status() == CommandBufferStatus::Completed && !*failure) {
                completion(parameters, nullptr);
                return;
            }
            // An earlier stage's error is preferred, even if the last stage failed as well. Both
            // error objects live just for the call, so a completion that needs the error later
            // must copy it.
            const Error& cause = *failure ? **failure : done.error();
            const Error failed = frameProcessorError(FrameProcessorError::ProcessingFailed,
                                                     "GPU work failed: " + cause.localizedDescription);
            completion(parameters, &failed);
        });
    // One pair's stages stay together in the device's order: the session's
    // pyramids and fields are shared by its pairs.
    platform::MutexLock lock(mutex_);
    // Without the lock, another thread's pair could write its pyramids between this pair's search
    // stages, and the remaining fields would then be computed from the wrong frames.
    for (const auto& stage : stages) stage->commit();
}

}  // namespace

// Callers here test the domain to see whether an error is set, so the domain constant must not be
// empty.
Error frameProcessorError(FrameProcessorError code, std::string description) {
    Error e;
    e.domain = kFrameProcessorErrorDomain;
    e.code = static_cast<std::int64_t>(code);
    e.localizedDescription = std::move(description);
    return e;
}

// Values out of range are refused, not clamped. Accepted are sides from kMinSide to kMaxSide
// inclusive, quality 1 or 2, revision 1 and no precomputed flow.
std::optional<FrameRateConversionConfiguration> FrameRateConversionConfiguration::make(int frameWidth, int frameHeight,
                                                                                       bool usePrecomputedFlow,
                                                                                       int qualityPrioritization,
                                                                                       int revision) {
    if (frameWidth < kMinSide || frameHeight < kMinSide || frameWidth > kMaxSide || frameHeight > kMaxSide ||
        usePrecomputedFlow || qualityPrioritization < 1 || qualityPrioritization > 2 || revision != 1) {
        return std::nullopt;
    }
    return FrameRateConversionConfiguration{frameWidth, frameHeight, usePrecomputedFlow, qualityPrioritization,
                                            revision};
}

// Looks for a software renderer's name anywhere in the string, since drivers add details around
// it. Such a renderer is allowed only if the environment variable is exactly "1"; unset or "true"
// means no.
bool FrameRateConversionConfiguration::runsOnRenderer(const std::string& renderer) {
    for (const char* software : {"llvmpipe", "softpipe", "SwiftShader", "lavapipe"}) {
        if (renderer.find(software) != std::string::npos) {
            const char* allowed = std::getenv("BRIMLO_FRC_SOFTWARE_RENDERER");
            return allowed && std::strcmp(allowed, "1") == 0;
        }
    }
    return true;
}

bool FrameRateConversionConfiguration::isSupported() {
    // OpenGL 4.5 core has compute shaders and half-float images; what can
    // fail is the device itself, or it rasterizes on the CPU.
    auto device = Device::shared();
    // The order matters: the name is asked for only once the device exists and is available.
    return device && device->isAvailable() && runsOnRenderer(device->name());
}

bool FrameProcessor::validParameters(const FrameRateConversionConfiguration& configuration,
                                     const FrameRateConversionParameters& parameters) {
    if (parameters.interpolationPhase.size() != 1 || parameters.destinationFrames.size() != 1) return false;
    const float phase = parameters.interpolationPhase.front();
    // Written as a negated range so that NaN is refused too, as its comparisons are false. Both
    // ends, 0 and 1, are accepted.
    if (!(phase >= 0.0f && phase <= 1.0f)) return false;
    for (const PixelBufferRef* buffer :
         {&parameters.sourceFrame.buffer, &parameters.nextFrame.buffer, &parameters.destinationFrames.front().buffer}) {
        // The null test comes first so that the others can dereference the buffer. All three
        // buffers must match the session's size exactly, because the pyramids and fields were
        // allocated for it.
        if (!*buffer || (*buffer)->pixelFormatType() != kCVPixelFormatType_64RGBAHalf ||
            (*buffer)->width() != configuration.frameWidth || (*buffer)->height() != configuration.frameHeight) {
            return false;
        }
    }
    return true;
}

// The factory is copied under the lock and called outside it, so it may itself call create or
// setFactoryForTesting without a deadlock.
std::shared_ptr<FrameProcessor> FrameProcessor::create() {
    Factory factory;
    {
        FactorySlot& slot = factorySlot();
        platform::MutexLock lock(slot.mutex);
        factory = slot.factory;
    }
    if (factory) return factory();
    return std::make_shared<GpuFrameRateConverter>();
}

// An empty factory brings the GPU converter back. Processors already handed out are not affected.
void FrameProcessor::setFactoryForTesting(Factory factory) {
    FactorySlot& slot = factorySlot();
    platform::MutexLock lock(slot.mutex);
    slot.factory = std::move(factory);
}

}  // namespace platform
