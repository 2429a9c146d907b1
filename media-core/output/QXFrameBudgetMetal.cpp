/*
 * Turns a pixel format and size into conversion constants, compute pipelines and a probe grid,
 * then encodes two independent paths with them. On the colour path a frame's planes become
 * textures, a kernel writes half-float RGBA, and a second kernel later writes luma and chroma
 * planes back from such a buffer. On the probe path luma is shrunk into a small texture, two such
 * textures are matched block by block, and the CPU condenses the resulting records. Encoders work
 * from one copy of the guarded configuration, so matrix adoption and Dolby Vision enabling belong
 * before the first conversion, as both change the constants and the second also the output format.
 */
#include "output/QXFrameBudgetMetal.hpp"

#include "output/DoviSourceReconstructable.hpp"
#include "output/FrameDrawPass.hpp"
#include "output/VideoUniforms.hpp"

#include "platform/GpuPixelBufferTargets.hpp"
#include "platform/GpuPixelBufferTextures.hpp"
#include "platform/PixelFormat.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

namespace qx {

namespace {

using platform::Error;
using platform::OSType;
using platform::PixelBufferRef;
using platform::gpu::PixelFormat;

// Luma weights by frame height when the frame names no matrix: below 600
// lines standard definition (BT.601), from 600 up BT.709.
constexpr float kKr601 = 0.299f, kKb601 = 0.114f;
// Only red and blue are stored because the three luma weights sum to 1: green is 1 - 0.2126 -
// 0.0722 = 0.7152 here.
constexpr float kKr709 = 0.2126f, kKb709 = 0.0722f;
constexpr float kKr2020 = 0.2627f, kKb2020 = 0.0593f;
constexpr std::uint32_t kHdLines = 600;

// Range expansions of the table of input formats.
constexpr float kFull8C = -128.0f / 255.0f;
// A texture sample arrives as code / 255, so the scale undoes that division and maps 16..235 to
// 0..1: code 235 gives 235/219 - 16/219 = 1.
constexpr float kVideo8Y = 255.0f / 219.0f, kVideo8YOff = -16.0f / 219.0f;
// Chroma is centred on zero: code 128 gives 0 and code 240 gives 112/224 = 0.5.
constexpr float kVideo8C = 255.0f / 224.0f, kVideo8COff = -128.0f / 224.0f;
// Here the 10-bit code sits in the high bits of a 16-bit sample: code 1023 is stored as 65472, and
// 65472/65535 times this scale is exactly 1.
constexpr float kP010Full = 65535.0f / 65472.0f, kFull10COff = -512.0f / 1023.0f;
// Here the code sits in the low bits, so 1023 is stored as 1023 and needs a scale about 64 times
// larger to reach 1.
constexpr float kLow10Full = 65535.0f / 1023.0f;
// 1023.984375 is 65535/64, which turns a high-bit sample back into its 10-bit code. Code 940 gives
// 940/876 - 16/219 = 1; the 8-bit offsets serve unchanged because 64/876 equals 16/219 and 512/896
// equals 128/224.
constexpr float kP010VideoY = 1023.984375f / 876.0f, kP010VideoC = 1023.984375f / 896.0f;
constexpr float kLow10VideoY = 65535.0f / 876.0f, kLow10VideoC = 65535.0f / 896.0f;

// How one input format is read (color), which bi-planar format results are written in (output) and
// with which constants (colorOut). The two sets differ only where planar 10-bit input keeps its
// code in the low bits while the output keeps it in the high bits.
struct FormatRow {
    OSType input;
    OSType output;
    bool tenBit;
    bool planar;
    QXBudgetColorCPU color;  // kr/kb filled later for the 8-bit rows
    QXBudgetColorCPU colorOut;
    // Multiplier for the probe's luma samples: 64 lifts low-bit 10-bit codes to the level that
    // high-bit storage already has, 1 leaves samples alone.
    float lumaScale;
};

// Ten-bit sets get BT.2020 weights at once. Eight-bit sets keep the struct's BT.709 defaults until
// create() picks weights by frame height.
QXBudgetColorCPU params(float ys, float yo, float cs, float co, bool tenBit) {
    QXBudgetColorCPU c;
    c.yScale = ys;
    c.yOffset = yo;
    c.cScale = cs;
    c.cOffset = co;
    c.tenBit = tenBit ? 1u : 0u;
    if (tenBit) {
        c.kr = kKr2020;
        c.kb = kKb2020;
    }
    return c;
}

// Planar input maps to the bi-planar format of the same depth and range, so the way back has to
// deal with two planes only. A format without a row gives nullopt, which create() reports as
// unsupported; a new format needs its row here and, if planar, an entry in isPlanarFormat too.
std::optional<FormatRow> formatRow(OSType format) {
    using namespace platform;
    const auto full8 = params(1.0f, 0.0f, 1.0f, kFull8C, false);
    const auto video8 = params(kVideo8Y, kVideo8YOff, kVideo8C, kVideo8COff, false);
    const auto fullP010 = params(kP010Full, 0.0f, kP010Full, kFull10COff, true);
    const auto videoP010 = params(kP010VideoY, kVideo8YOff, kP010VideoC, kVideo8COff, true);
    switch (format) {
    case kCVPixelFormatType_420YpCbCr8BiPlanarFullRange:
        return FormatRow{format, format, false, false, full8, full8, 1.0f};
    case kCVPixelFormatType_420YpCbCr8PlanarFullRange:
        return FormatRow{format, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, false, true, full8, full8, 1.0f};
    case kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange:
        return FormatRow{format, format, false, false, video8, video8, 1.0f};
    case kCVPixelFormatType_420YpCbCr8Planar:
        return FormatRow{format, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, false, true, video8, video8, 1.0f};
    case kCVPixelFormatType_420YpCbCr10BiPlanarFullRange:
        return FormatRow{format, format, true, false, fullP010, fullP010, 1.0f};
    case kPlanar16FullRange:
        return FormatRow{format, kCVPixelFormatType_420YpCbCr10BiPlanarFullRange,         true,
                         true,   params(kLow10Full, 0.0f, kLow10Full, kFull10COff, true), fullP010,
                         64.0f};
    case kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange:
        return FormatRow{format, format, true, false, videoP010, videoP010, 1.0f};
    case kPlanar16VideoRange:
        return FormatRow{format,
                         kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange,
                         true,
                         true,
                         params(kLow10VideoY, kVideo8YOff, kLow10VideoC, kVideo8COff, true),
                         videoP010,
                         64.0f};
    default: return std::nullopt;
    }
}

Error budgetError(FrameBudgetMetalError code, std::string text) {
    Error e;
    e.domain = kFrameBudgetMetalErrorDomain;
    e.code = static_cast<std::int64_t>(code);
    e.localizedDescription = std::move(text);
    return e;
}

// Null when either step fails, with *error left as the failing step set it; the pipeline is not
// attempted without a function.
std::shared_ptr<platform::gpu::ComputePipelineState> kernelPipeline(
    platform::gpu::Device& device, const platform::gpu::Library& library, const std::string& name,
    const platform::gpu::FunctionConstantValues& constants, Error* error) {
    auto function = library.newFunction(name, constants, error);
    return function ? device.newComputePipelineState(function, error) : nullptr;
}

// Threadgroup size of the per-pixel kernels. The dispatches pass a thread count, not a group
// count, so frame sides need not be multiples of 16.
constexpr std::array<int, 3> kGroup16 = {16, 16, 1};

// Must agree with the rows of formatRow whose planar flag is true.
bool isPlanarFormat(OSType format) {
    using namespace platform;
    return format == kCVPixelFormatType_420YpCbCr8Planar || format == kCVPixelFormatType_420YpCbCr8PlanarFullRange ||
           format == kPlanar16VideoRange || format == kPlanar16FullRange;
}

// The chroma siting offsets of an enhancement layer, in its own pixels.
std::array<float, 2> chromaSiting(const std::string& location) {
    using namespace platform;
    if (location == kCVImageBufferChromaLocation_Left) return {0.5f, 0.0f};
    if (location == kCVImageBufferChromaLocation_TopLeft) return {0.5f, 0.5f};
    if (location == kCVImageBufferChromaLocation_Top) return {0.0f, 0.5f};
    if (location == kCVImageBufferChromaLocation_BottomLeft) return {0.5f, -0.5f};
    if (location == kCVImageBufferChromaLocation_Bottom) return {0.0f, -0.5f};
    // Centre siting and unrecognised names take no shift.
    return {0.0f, 0.0f};
}

// Keeps a missing attachment (nullopt) apart from one that holds another type, which still returns
// a value.
std::optional<std::string> stringAttachment(const platform::PixelBuffer& buffer, const char* key) {
    const auto value = buffer.attachments().get(key);
    if (!value) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(&*value)) return *s;
    return std::string{};  // present but not a string
}

}  // namespace

// Arguments are checked before any GPU object is made, and the configuration is stored last. An
// early return drops the half-built object, so callers see either a complete one or null.
std::shared_ptr<QXFrameBudgetMetal> QXFrameBudgetMetal::create(std::shared_ptr<platform::gpu::Device> device,
                                                               std::shared_ptr<platform::gpu::Library> library,
                                                               std::uint32_t width, std::uint32_t height,
                                                               OSType pixelFormat, Error* error) {
    // Both sides are held to the texture limit because whole planes are bound as single textures.
    constexpr auto kMaxSide = static_cast<std::uint32_t>(platform::gpu::kMaxTextureDimension);
    if (!device || width < kMinFrameSide || height < kMinFrameSide || width > kMaxSide || height > kMaxSide) {
        platform::fail(error, budgetError(FrameBudgetMetalError::InvalidConfiguration, "invalid configuration"));
        return nullptr;
    }
    const auto row = formatRow(pixelFormat);
    if (!row) {
        platform::fail(error, budgetError(FrameBudgetMetalError::UnsupportedPixelFormat, "unsupported pixel format"));
        return nullptr;
    }
    auto self = std::make_shared<QXFrameBudgetMetal>();
    self->device_ = device;
    self->width_ = width;
    self->height_ = height;
    self->pixelFormat_ = pixelFormat;
    self->tenBit_ = row->tenBit;
    self->planarInput_ = row->planar;
    self->lumaScale_ = row->lumaScale;

    // A library passed by the caller is used as it is; the device's own is loaded only when none
    // was given.
    if (!library) {
        Error libraryError;
        library = device->newDefaultLibrary("FrameBudget", &libraryError);
        if (!library) {
            const std::string why =
                libraryError.localizedDescription.empty() ? "not found" : libraryError.localizedDescription;
            platform::fail(error, budgetError(FrameBudgetMetalError::Library, "FrameBudget.metallib: " + why));
            return nullptr;
        }
    }
    self->library_ = library;

    // A null queue is not reported here: the check after the pipelines returns it under the same
    // code as a failed texture cache.
    self->commandQueue_ = device->newCommandQueue();
    if (self->commandQueue_) {
        self->commandQueue_->label = "dev.brimloplayer.frame-budget";
        // Probes and a pair's conversions: no picture waits for them, so
        // drawing goes first.
        self->commandQueue_->background = true;
    }

    platform::gpu::FunctionConstantValues none, wide;
    // Only the RGBA-to-frame kernel takes this constant, since its output planes are 16-bit for
    // ten-bit formats and 8-bit otherwise. The other kernels are built without constants.
    wide.setConstant("fcWide", row->tenBit);
    std::shared_ptr<platform::gpu::ComputePipelineState> fromRGBA;
    const struct {
        const char* name;
        std::shared_ptr<platform::gpu::ComputePipelineState>* slot;
        const platform::gpu::FunctionConstantValues* constants;
    } kernels[] = {
        {"qxBudgetDownsampleLuma", &self->downsample_, &none},
        {"qxBudgetBlockMatch", &self->blockMatch_, &none},
        {"qxBudgetToRGBA", &self->toRGBA_, &none},
        {"qxBudgetToRGBAPlanar", &self->toRGBAPlanar_, &none},
        {"qxBudgetFromRGBA", &fromRGBA, &wide},
    };
    // Stops at the first kernel that cannot be built and passes on that kernel's error text, or a
    // plain "pipeline" when there is none.
    for (const auto& kernel : kernels) {
        Error pipelineError;
        *kernel.slot = kernelPipeline(*device, *library, kernel.name, *kernel.constants, &pipelineError);
        if (!*kernel.slot) {
            const std::string why =
                pipelineError.localizedDescription.empty() ? "pipeline" : pipelineError.localizedDescription;
            platform::fail(error, budgetError(FrameBudgetMetalError::Pipeline, why));
            return nullptr;
        }
    }

    self->textureCache_ = platform::gpu::TextureCache::create(device);
    if (!self->textureCache_ || !self->commandQueue_) {
        platform::fail(error, budgetError(FrameBudgetMetalError::TextureCache, "texture cache"));
        return nullptr;
    }

    // Probe geometry: a picture about 240 pixels wide, one block per 4 x 4.
    self->probeFactor_ = std::max<std::uint32_t>(2, static_cast<std::uint32_t>(std::lround(width / 240.0)));
    // Rounding up keeps the last partial column. A width of 1920 gives factor 8 and 240 probe
    // pixels; 1280 gives lround(5.33) = 5 and 256. The minimum of 8 guarantees at least two blocks
    // each way even for a frame of 16 x 16.
    self->probeWidth_ = std::max<std::uint32_t>(8, (width + self->probeFactor_ - 1) / self->probeFactor_);
    self->probeHeight_ = std::max<std::uint32_t>(8, (height + self->probeFactor_ - 1) / self->probeFactor_);
    // Division drops an incomplete block at the right or bottom edge: 1920 x 1080 gives a probe of
    // 240 x 135 and 60 x 33 blocks, leaving three probe rows unmatched.
    self->blocksX_ = self->probeWidth_ / 4;
    self->blocksY_ = self->probeHeight_ / 4;

    Config config;
    config.color = row->color;
    config.colorOut = row->colorOut;
    // Ten-bit rows already carry BT.2020 weights. For eight bits the height decides, so 576 lines
    // take BT.601 and 720 lines BT.709, and both directions must agree or a round trip would shift
    // colours.
    if (!row->tenBit) {
        const bool hd = height >= kHdLines;
        for (QXBudgetColorCPU* c : {&config.color, &config.colorOut}) {
            c->kr = hd ? kKr709 : kKr601;
            c->kb = hd ? kKb709 : kKb601;
        }
    }
    config.outputPixelFormat = row->output;
    config.fromRGBA = std::move(fromRGBA);
    // No other thread can know the object yet; the lock is taken because config_ is declared as
    // guarded by it.
    platform::MutexLock lock(self->configMtx_);
    self->config_ = std::move(config);
    return self;
}

// Returns a copy, whose shared pointers keep its pipelines alive even if enabling Dolby Vision
// replaces them while an encoder is still using the old set.
QXFrameBudgetMetal::Config QXFrameBudgetMetal::config() const {
    platform::MutexLock lock(configMtx_);
    return config_;
}

// Each of these getters takes its own snapshot, so two calls in a row may see different
// configurations. Code that needs matching values should call config() once.
OSType QXFrameBudgetMetal::outputPixelFormat() const { return config().outputPixelFormat; }
bool QXFrameBudgetMetal::doviReconstruction() const { return config().doviReconstruction; }
QXBudgetColorCPU QXFrameBudgetMetal::color() const { return config().color; }
QXBudgetColorCPU QXFrameBudgetMetal::colorOut() const { return config().colorOut; }

// The pipelines are built without holding the lock, because compiling may take long and encoders
// need the lock for their snapshots. Repeated calls return true at once, and a failure leaves the
// configuration as it was.
bool QXFrameBudgetMetal::enableDoviReconstructionWithError(Error* error) {
    if (doviReconstruction()) return true;
    Error why;
    auto library = device_->newDefaultLibrary("default", &why);
    platform::gpu::FunctionConstantValues none, wide;
    // True whatever the input depth, since reconstructed frames are written as ten-bit even when
    // the source has eight.
    wide.setConstant("fcWide", true);
    // The reconstruction kernel comes from the "default" library, while the kernel for the way
    // back comes from this object's own library_.
    auto dovi = library ? kernelPipeline(*device_, *library, "doviFrameToRGBA", none, &why) : nullptr;
    // Frames convert back to 16-bit planes from now on.
    auto fromRGBA = dovi ? kernelPipeline(*device_, *library_, "qxBudgetFromRGBA", wide, &why) : nullptr;
    if (!dovi || !fromRGBA) {
        if (error && error->domain.empty() && error->code == 0) {
            *error = budgetError(FrameBudgetMetalError::DoviPipeline, "DV reconstruction pipeline");
        }
        return false;
    }
    platform::MutexLock lock(configMtx_);
    // Another thread may have finished enabling since the first check. Its pipelines stay in place
    // and the ones built here are released.
    if (config_.doviReconstruction) return true;
    config_.doviToRGBA = std::move(dovi);
    config_.fromRGBA = std::move(fromRGBA);
    config_.doviReconstruction = true;
    // Flag, pipelines, format and constants change under one lock, so a snapshot cannot mix old
    // and new. Destination frames for encodeConvertRGBA must be allocated by the new format, as
    // their planes are opened as 16-bit from now on.
    config_.outputPixelFormat = platform::kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange;
    // Passing true for tenBit also brings the BT.2020 weights. The input constants stay untouched
    // because the reconstruction kernel receives the frame's metadata instead of them.
    config_.colorOut = params(kP010VideoY, kVideo8YOff, kP010VideoC, kVideo8COff, true);
    return true;
}

// The first non-null frame decides for good, even if it names no matrix, so that colours cannot
// change between later frames of a session.
void QXFrameBudgetMetal::adoptColorMatrixFromFrame(const PixelBufferRef& frame) {
    if (!frame) return;
    const auto matrix = stringAttachment(*frame, platform::kCVImageBufferYCbCrMatrixKey);
    platform::MutexLock lock(configMtx_);
    if (matrixAdopted_) return;
    // Set before the attachment is examined: a missing or unknown matrix also uses up the one
    // chance and leaves the existing weights in force.
    matrixAdopted_ = true;
    if (!matrix) return;
    float kr, kb;
    if (*matrix == platform::kCVImageBufferYCbCrMatrix_ITU_R_2020) {
        kr = kKr2020;
        kb = kKb2020;
    } else if (*matrix == platform::kCVImageBufferYCbCrMatrix_ITU_R_709_2) {
        kr = kKr709;
        kb = kKb709;
    } else if (*matrix == platform::kCVImageBufferYCbCrMatrix_ITU_R_601_4 ||
               *matrix == platform::kCVImageBufferYCbCrMatrix_SMPTE_240M_1995) {
        kr = kKr601;
        kb = kKb601;
    } else {
        return;
    }
    config_.color.kr = kr;
    config_.color.kb = kb;
    // After enabling, the output is BT.2020 whatever the source says, so only the input weights
    // may follow the frame.
    if (!config_.doviReconstruction) {
        config_.colorOut.kr = kr;
        config_.colorOut.kb = kb;
    }
}

// Gives a texture only if the requested format equals the one the plane naturally has; samples are
// never reinterpreted. This is also how a frame of the wrong depth or layout gets turned away by
// the encoders.
std::shared_ptr<platform::gpu::Texture> QXFrameBudgetMetal::textureForPlane(std::size_t plane,
                                                                            const PixelBufferRef& frame,
                                                                            PixelFormat format,
                                                                            QXBudgetOwners& owners) {
    if (!frame) return nullptr;
    const auto natural = platform::gpu::planeUploadsForPixelBuffer(*frame);
    if (plane >= natural.size() || natural[plane].format != format) return nullptr;
    std::shared_ptr<platform::gpu::Texture> texture;
    {
        // The lock covers the cache call alone. Callers must not hold configMtx_ here, as the two
        // locks are never nested.
        platform::MutexLock lock(cacheMtx_);
        texture = platform::gpu::textureForPixelBufferPlane(*textureCache_, frame, plane);
    }
    if (texture) owners.push_back(texture);
    return texture;
}

// Binds two planes or three, depending on the source, and hands over to encodeDoviConvert when
// reconstruction is on.
bool QXFrameBudgetMetal::encodeConvertFrame(const PixelBufferRef& source, const PixelBufferRef& rgba,
                                            platform::gpu::CommandBuffer& commandBuffer, QXBudgetOwners& owners) {
    if (!source || !rgba) return false;
    const Config cfg = config();
    const bool planar = isPlanarFormat(source->pixelFormatType()) && source->planeCount() == 3;
    const PixelFormat one = tenBit_ ? PixelFormat::R16Unorm : PixelFormat::R8Unorm;
    const PixelFormat two = tenBit_ ? PixelFormat::RG16Unorm : PixelFormat::RG8Unorm;
    // With reconstruction on, a source that does not qualify fails here; there is no fall back to
    // the plain conversion.
    if (cfg.doviReconstruction && !doviSourceReconstructable(*source)) return false;
    // Owners are gathered locally and appended only on success, so a failed call leaves the
    // caller's list unchanged.
    QXBudgetOwners mine;
    auto luma = textureForPlane(0, source, one, mine);
    // Three-plane frames hold Cb alone in plane 1, in a one-channel format, and Cr in plane 2.
    // Two-plane frames hold both in a two-channel plane 1. Each texture is requested only if the
    // one before it was obtained.
    auto chroma = luma ? textureForPlane(1, source, planar ? one : two, mine) : nullptr;
    auto cr = chroma && planar ? textureForPlane(2, source, one, mine) : nullptr;
    if (!luma || !chroma || (planar && !cr)) return false;
    if (cfg.doviReconstruction) {
        if (!encodeDoviConvert(source, luma, chroma, cr, planar, rgba, cfg, commandBuffer, mine)) return false;
        owners.insert(owners.end(), mine.begin(), mine.end());
        return true;
    }
    auto target = platform::gpu::PixelBufferPlaneTarget::make(device_, rgba, 0, PixelFormat::RGBA16Float);
    // The encoder is opened only once the target exists, so that no early return leaves it without
    // endEncoding().
    auto encoder = target ? commandBuffer.computeCommandEncoder() : nullptr;
    if (!encoder) return false;
    encoder->setComputePipelineState(planar ? toRGBAPlanar_ : toRGBA_);
    encoder->setTexture(luma, 0);
    encoder->setTexture(chroma, 1);
    encoder->setTexture(target->texture(), 2);
    if (planar) encoder->setTexture(cr, 3);
    encoder->setBytes(&cfg.color, sizeof cfg.color, 0);
    // One thread per RGBA pixel; chroma at half size is the kernel's to scale up.
    encoder->dispatchThreads({rgba->width(), rgba->height(), 1}, kGroup16);
    encoder->endEncoding();
    // The write-back is encoded after the compute pass has ended, so that it picks up what the
    // kernel wrote. The target must outlive the command buffer and therefore joins the owners.
    if (!target->encodeWriteBack(commandBuffer)) return false;
    mine.push_back(target);
    owners.insert(owners.end(), mine.begin(), mine.end());
    return true;
}

// Patches a private copy of the frame's metadata with what is known about the enhancement layer,
// then binds base and enhancement planes to the reconstruction kernel. The owners list is the
// local one of encodeConvertFrame.
bool QXFrameBudgetMetal::encodeDoviConvert(const PixelBufferRef& source,
                                           const std::shared_ptr<platform::gpu::Texture>& luma,
                                           const std::shared_ptr<platform::gpu::Texture>& chroma,
                                           const std::shared_ptr<platform::gpu::Texture>& cr, bool planar,
                                           const PixelBufferRef& rgba, const Config& cfg,
                                           platform::gpu::CommandBuffer& commandBuffer, QXBudgetOwners& owners) {
    using namespace platform;
    const auto metadata = source->attachments().get(kDoviMetadataAttachmentKey);
    const auto* bytes = metadata ? std::get_if<AttachmentBytes>(&*metadata) : nullptr;
    // The size must match exactly, since the bytes are copied over the struct as they are;
    // anything shorter or longer fails the conversion.
    if (!bytes || !*bytes || (*bytes)->size() != sizeof(DoviUniforms)) return false;
    DoviUniforms block;
    // A copy is needed because the fields below are overwritten, and the attachment belongs to the
    // frame.
    std::memcpy(&block, (*bytes)->data(), sizeof block);

    PixelBufferRef el;
    if (const auto layer = source->attachments().get(kDoviEnhancementAttachmentKey)) {
        if (const auto* buffer = std::get_if<std::shared_ptr<PixelBuffer>>(&*layer)) el = *buffer;
    }
    // An enhancement layer that does not have two planes is ignored, and the frame is converted as
    // if it had none.
    const bool elTwoPlanes = el && el->planeCount() == 2;
    const OSType elFormat = el ? el->pixelFormatType() : 0;
    const bool elTenBit = elTwoPlanes && (elFormat == kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange ||
                                          elFormat == kCVPixelFormatType_420YpCbCr10BiPlanarFullRange);
    // These entries are set whatever the attachment held; the offsets stay zero unless a usable
    // layer fills them in.
    block.v[dovi_gpu::Reconstructed] = 0.0f;
    block.v[dovi_gpu::EnhancementTenBit] = elTenBit ? 1.0f : 0.0f;
    block.v[dovi_gpu::ElLumaOffsetX] = block.v[dovi_gpu::ElLumaOffsetY] = 0.0f;
    block.v[dovi_gpu::ElChromaOffsetX] = block.v[dovi_gpu::ElChromaOffsetY] = 0.0f;
    // Without a layer the base planes fill its texture slots, so the kernel has something bound in
    // each.
    std::shared_ptr<gpu::Texture> elLuma = luma, elChroma = chroma;
    if (elTwoPlanes && source->width() != 0 && el->width() != 0 && el->height() != 0) {
        // A layer of half the width is shifted by half a source pixel in normalised coordinates:
        // 0.5/3840, about 0.00013, for a source of 3840 and a layer of 1920. Other width ratios
        // get no shift.
        const float w = source->width() == 2 * el->width() ? 0.5f / static_cast<float>(source->width()) : 0.0f;
        block.v[dovi_gpu::ElLumaOffsetX] = w;
        block.v[dovi_gpu::ElChromaOffsetX] = w;
        const auto top = el->attachments().get(kCVImageBufferChromaLocationTopFieldKey);
        const auto bottom = el->attachments().get(kCVImageBufferChromaLocationBottomFieldKey);
        const auto* topText = top ? std::get_if<std::string>(&*top) : nullptr;
        const auto* bottomText = bottom ? std::get_if<std::string>(&*bottom) : nullptr;
        // The siting counts only when the bottom field says the same as the top or says nothing.
        // "Left" on a layer 1920 wide adds 0.5/1920 to the 0.00013 above, about 0.00039 in all,
        // and leaves Y at 0.
        if (topText && (!bottom || (bottomText && *bottomText == *topText))) {
            const auto siting = chromaSiting(*topText);
            block.v[dovi_gpu::ElChromaOffsetX] = w + siting[0] / static_cast<float>(el->width());
            block.v[dovi_gpu::ElChromaOffsetY] = siting[1] / static_cast<float>(el->height());
        }
    }
    if (elTwoPlanes) {
        elLuma = textureForPlane(0, el, elTenBit ? gpu::PixelFormat::R16Unorm : gpu::PixelFormat::R8Unorm, owners);
        elChroma =
            elLuma ? textureForPlane(1, el, elTenBit ? gpu::PixelFormat::RG16Unorm : gpu::PixelFormat::RG8Unorm, owners)
                   : nullptr;
        // Once a two-plane layer is present its textures are required: the conversion fails
        // instead of going on without the layer.
        if (!elLuma || !elChroma) return false;
    }
    auto target = gpu::PixelBufferPlaneTarget::make(device_, rgba, 0, gpu::PixelFormat::RGBA16Float);
    auto encoder = target ? commandBuffer.computeCommandEncoder() : nullptr;
    if (!encoder) return false;
    // Source bit depth, output width and height, and whether Cb and Cr come in separate textures.
    const std::array<std::int32_t, 4> meta = {tenBit_ ? 10 : 8, rgba->width(), rgba->height(), planar ? 1 : 0};
    encoder->setComputePipelineState(cfg.doviToRGBA);
    encoder->setTexture(luma, 0);
    encoder->setTexture(chroma, 1);
    encoder->setTexture(elLuma, 2);
    encoder->setTexture(elChroma, 3);
    // Slot 4 is bound for both layouts; two-plane sources repeat the chroma texture there, and the
    // last entry of meta tells the kernel which case applies.
    encoder->setTexture(planar ? cr : chroma, 4);
    encoder->setTexture(target->texture(), 5);
    encoder->setBytes(&block, sizeof block, 0);
    encoder->setBytes(meta.data(), sizeof meta, 1);
    encoder->dispatchThreads({rgba->width(), rgba->height(), 1}, kGroup16);
    encoder->endEncoding();
    if (!target->encodeWriteBack(commandBuffer)) return false;
    owners.push_back(target);
    return true;
}

// The reverse of encodeConvertFrame, with one kernel writing both planes in a single pass. The
// constants are colorOut, which can differ from the ones used on the way in.
bool QXFrameBudgetMetal::encodeConvertRGBA(const PixelBufferRef& rgba, const PixelBufferRef& frame,
                                           platform::gpu::CommandBuffer& commandBuffer, QXBudgetOwners& owners) {
    if (!rgba || !frame || frame->planeCount() != 2) return false;
    const Config cfg = config();
    // Has to match the constant that cfg.fromRGBA was built with: 16-bit planes for ten-bit
    // formats, and for every format once reconstruction is on. Both come from the same snapshot.
    const bool wide = tenBit_ || cfg.doviReconstruction;
    QXBudgetOwners mine;
    auto source = textureForPlane(0, rgba, PixelFormat::RGBA16Float, mine);
    auto luma = source ? platform::gpu::PixelBufferPlaneTarget::make(
                             device_, frame, 0, wide ? PixelFormat::R16Unorm : PixelFormat::R8Unorm)
                       : nullptr;
    auto chroma = luma ? platform::gpu::PixelBufferPlaneTarget::make(
                             device_, frame, 1, wide ? PixelFormat::RG16Unorm : PixelFormat::RG8Unorm)
                       : nullptr;
    auto encoder = chroma ? commandBuffer.computeCommandEncoder() : nullptr;
    if (!encoder) return false;
    encoder->setComputePipelineState(cfg.fromRGBA);
    encoder->setTexture(source, 0);
    encoder->setTexture(luma->texture(), 1);
    encoder->setTexture(chroma->texture(), 2);
    encoder->setBytes(&cfg.colorOut, sizeof cfg.colorOut, 0);
    // The grid is that of the chroma plane: a 1920 x 1080 frame in 4:2:0 dispatches 960 x 540
    // threads, each standing for a 2 x 2 block of luma.
    encoder->dispatchThreads({frame->widthOfPlane(1), frame->heightOfPlane(1), 1}, kGroup16);
    encoder->endEncoding();
    // Each plane has its own target, so both need a write-back and both must be kept by the
    // owners.
    if (!luma->encodeWriteBack(commandBuffer) || !chroma->encodeWriteBack(commandBuffer)) return false;
    mine.push_back(luma);
    mine.push_back(chroma);
    owners.insert(owners.end(), mine.begin(), mine.end());
    return true;
}

// Needs both usages: the downsampling kernel writes the texture and the block match reads it.
std::shared_ptr<platform::gpu::Texture> QXFrameBudgetMetal::newProbeTexture() {
    return device_->newTexture(platform::gpu::TextureDescriptor::texture2D(
        PixelFormat::R8Unorm, static_cast<int>(probeWidth_), static_cast<int>(probeHeight_),
        platform::gpu::TextureUsageShaderRead | platform::gpu::TextureUsageShaderWrite));
}

std::shared_ptr<platform::gpu::Buffer> QXFrameBudgetMetal::newBlockResultBuffer() {
    // The 8 must equal kBudgetBlockRecordFloats, by which summarizeBlockResults measures the
    // buffer. A grid of 60 x 33 takes 60 * 33 * 32 = 63360 bytes.
    return device_->newBuffer(static_cast<std::size_t>(blocksX_) * blocksY_ * 8 * sizeof(float));
}

QXBudgetProbeSummary QXFrameBudgetMetal::summarizeBlockResults(const platform::gpu::Buffer& results) const {
    const std::size_t need = static_cast<std::size_t>(blocksX_) * blocksY_ * kBudgetBlockRecordFloats * sizeof(float);
    // A buffer without CPU-visible contents is treated like one that is too short.
    if (!results.contents() || results.length() < need) return {};
    return summarizeBudgetBlockRecords(static_cast<const float*>(results.contents()), blocksX_, blocksY_, probeFactor_,
                                       width_);
}

bool QXFrameBudgetMetal::encodeDownsampleOfFrame(const PixelBufferRef& frame,
                                                 const std::shared_ptr<platform::gpu::Texture>& probe,
                                                 platform::gpu::CommandBuffer& commandBuffer, QXBudgetOwners& owners) {
    if (!frame || !probe) return false;
    const auto natural = platform::gpu::planeUploadsForPixelBuffer(*frame);
    if (natural.empty()) return false;
    // The depth is taken from the frame's own luma plane instead of tenBit_. A first plane that is
    // neither R16 nor R8 is then refused by textureForPlane.
    const bool wide = natural[0].format == PixelFormat::R16Unorm;
    auto luma = textureForPlane(0, frame, wide ? PixelFormat::R16Unorm : PixelFormat::R8Unorm, owners);
    auto encoder = luma ? commandBuffer.computeCommandEncoder() : nullptr;
    if (!encoder) return false;
    // Padded to a whole std140 vector.
    const std::array<std::uint32_t, 4> factor = {probeFactor_, 0, 0, 0};
    // For low-bit storage, code 940 is sampled as 940/65535 and becomes 0.918 after the factor of
    // 64, the same as in high-bit storage, so the probe has equal contrast for both.
    const std::array<float, 4> scale = {lumaScale_, 0.0f, 0.0f, 0.0f};
    encoder->setComputePipelineState(downsample_);
    encoder->setTexture(luma, 0);
    encoder->setTexture(probe, 1);
    encoder->setBytes(factor.data(), sizeof factor, 0);
    encoder->setBytes(scale.data(), sizeof scale, 1);
    // One thread per probe pixel. The frame's luma texture joins owners, whereas the caller keeps
    // the probe itself, as the block match still needs it.
    encoder->dispatchThreads({static_cast<int>(probeWidth_), static_cast<int>(probeHeight_), 1}, kGroup16);
    encoder->endEncoding();
    return true;
}

// Both probes must have been downsampled by work encoded before this. With a missing argument
// nothing is encoded and nothing is reported, so the results buffer keeps whatever it held.
void QXFrameBudgetMetal::encodeBlockMatchFrom(const std::shared_ptr<platform::gpu::Texture>& earlier,
                                              const std::shared_ptr<platform::gpu::Texture>& later,
                                              const std::shared_ptr<platform::gpu::Buffer>& results,
                                              platform::gpu::CommandBuffer& commandBuffer) {
    if (!earlier || !later || !results || blocksX_ == 0 || blocksY_ == 0) return;
    auto encoder = commandBuffer.computeCommandEncoder();
    if (!encoder) return;
    const std::array<std::uint32_t, 4> blocks = {blocksX_, blocksY_, 0, 0};
    encoder->setComputePipelineState(blockMatch_);
    encoder->setTexture(earlier, 0);
    encoder->setTexture(later, 1);
    encoder->setBuffer(results, 0, 0);
    encoder->setBytes(blocks.data(), sizeof blocks, 1);
    // One thread per 4 x 4 block rather than per pixel, each with its own record in the results
    // buffer.
    encoder->dispatchThreads({static_cast<int>(blocksX_), static_cast<int>(blocksY_), 1}, {8, 8, 1});
    encoder->endEncoding();
}

}  // namespace qx
