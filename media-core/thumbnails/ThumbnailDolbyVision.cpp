/*
 * Turns a decoded Dolby Vision base picture, its metadata block and, where the block asks for one,
 * an enhancement picture into a small sRGB preview. A compute kernel writes RGB words at thumbnail
 * size into a shared buffer; the CPU then crops black bars, rotates and converts those words to
 * sRGB. prepareDoviKernel must have succeeded before convertDolbyVision is called, and both work
 * on one DoviGpuObjects whose output buffer is reused from picture to picture. A conversion that
 * cannot go on returns nullopt, with a reason in the caller's error string.
 */
#include "thumbnails/ThumbnailDolbyVision.hpp"

#include "dovi/DoviGpuLayout.hpp"
#include "output/ColorDescription.hpp"
#include "output/DoviEnhancementSampling.hpp"
#include "output/PictureToSrgb.hpp"
#include "output/VideoPipelines.hpp"

#include "platform/GpuCommandBuffer.hpp"
#include "platform/GpuDevice.hpp"
#include "platform/GpuPixelBufferTextures.hpp"
#include "platform/GpuTextureCache.hpp"
#include "platform/Log.hpp"
#include "platform/PixelFormat.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <vector>

namespace qxthumb {

namespace {

constexpr float kReferenceWhiteNits = 203.0f;

// The SMPTE ST 2084 (PQ) curve from a 0..1 signal to nits. Signal 0 gives 0, because the max cuts
// off the negative numerator; signal 1 gives 0.1640625 / 0.1640625 = 1, so 10000. The clamp keeps
// the denominator positive, but a NaN passes through to the caller.
float pqToNits(float e) {
    constexpr float m1 = 0.1593017578125f, m2 = 78.84375f, c1 = 0.8359375f, c2 = 18.8515625f, c3 = 18.6875f;
    const float ep = std::pow(std::clamp(e, 0.0f, 1.0f), 1.0f / m2);
    return 10000.0f * std::pow(std::max(ep - c1, 0.0f) / (c2 - c3 * ep), 1.0f / m1);
}

void fail(std::string* error, std::string why) {
    if (error) *error = std::move(why);
}

}  // namespace

// Clearing setupAttempted as well lets the next prepareDoviKernel build everything anew, even
// after an earlier failure.
void DoviGpuObjects::release() {
    output.reset();
    textureCache.reset();
    pipeline.reset();
    queue.reset();
    device.reset();
    setupAttempted = false;
}

// A failed setup is remembered, so later pictures return false at once instead of loading and
// logging again until release() is called.
bool prepareDoviKernel(DoviGpuObjects& gpu, std::uint32_t logId) {
    if (gpu.pipeline) return true;
    if (gpu.setupAttempted) return false;
    gpu.setupAttempted = true;
    platform::Error error;
    auto device = platform::gpu::Device::shared(&error);
    auto library = device ? qx::VideoPipelines::shared().library(device, logId) : nullptr;
    auto function = library ? library->newFunction("doviThumbConvert", &error) : nullptr;
    if (!function) {
        platform::log::printf("[c%u][Thumb] DoVi 转换核加载失败: %s", logId, error.localizedDescription.c_str());
        return false;
    }
    auto pipeline = device->newComputePipelineState(function, &error);
    if (!pipeline) {
        platform::log::printf("[c%u][Thumb] DoVi 转换核建管线失败: %s", logId, error.localizedDescription.c_str());
        return false;
    }
    auto queue = device->newCommandQueue(&error);
    auto cache = queue ? platform::gpu::TextureCache::create(device, &error) : nullptr;
    if (!cache) {
        platform::log::printf("[c%u][Thumb] DoVi 转换核建管线失败: %s", logId, error.localizedDescription.c_str());
        return false;
    }
    // The members are filled only after every step has succeeded, so a non-null pipeline also
    // means that device, queue and texture cache exist. convertDolbyVision relies on this and
    // tests the pipeline alone.
    gpu.device = std::move(device);
    gpu.pipeline = std::move(pipeline);
    gpu.queue = std::move(queue);
    gpu.textureCache = std::move(cache);
    return true;
}

// Prefers the scene maximum when the block carries level 1 data with a positive value, else takes
// MaxPq. The result is never below reference white: PQ 0.5 is about 92 nits and becomes 203. A
// value that is not finite falls back to 1000.
float doviThumbnailPeakNits(const float* block) {
    using namespace qx::dovi_gpu;
    const float pq = block[HasLevel1] > 0.5f && block[SceneMaxPq] > 0.0f ? block[SceneMaxPq] : block[MaxPq];
    const float nits = pqToNits(pq);
    return std::isfinite(nits) ? std::max(nits, kReferenceWhiteNits) : 1000.0f;
}

// Runs synchronously on the calling thread. The block must hold at least FloatCount floats.
std::optional<QXTimelinePreviewImage> convertDolbyVision(DoviGpuObjects& gpu, const platform::PixelBufferRef& frame,
                                                         const float* block,
                                                         const platform::PixelBufferRef& enhancement,
                                                         const ThumbInput& input, std::uint32_t logId,
                                                         std::string* error) {
    namespace gpuns = platform::gpu;
    using namespace qx::dovi_gpu;
    if (!frame || !block || !gpu.pipeline) {
        fail(error, "no Dolby Vision kernel");
        return std::nullopt;
    }
    const platform::OSType format = frame->pixelFormatType();
    const qx::VideoFormatTraits traits = qx::videoFormatTraits(format);
    // Biplanar formats need luma and chroma planes, planar ones three; the texture bindings below
    // index them without further tests.
    if (!traits.supported || frame->planeCount() < 2 || (traits.planar && frame->planeCount() < 3)) {
        fail(error, "base layer in " + platform::fourCCString(format) + " cannot be rebuilt");
        return std::nullopt;
    }
    // The caller's block is const, so the per-picture slots are changed in a copy.
    std::array<float, FloatCount> patched;
    std::memcpy(patched.data(), block, sizeof(float) * FloatCount);
    // Zeroed first so that values left in the block cannot reach the kernel when no enhancement
    // picture is used; the branch below fills them in again.
    for (const int slot : {EnhancementTenBit, ElLumaOffsetX, ElLumaOffsetY, ElChromaOffsetX, ElChromaOffsetY})
        patched[slot] = 0.0f;
    patched[Reconstructed] = 0.0f;
    const bool needsEnhancement = patched[NeedsEnhancement] > 0.5f;
    if (needsEnhancement) {
        if (!enhancement || !qx::doviEnhancementLayerUsable(*enhancement)) {
            fail(error, enhancement ? "enhancement picture in " + platform::fourCCString(enhancement->pixelFormatType()) +
                                          " cannot be sampled"
                                    : "the enhancement picture is missing");
            return std::nullopt;
        }
        const platform::OSType f = enhancement->pixelFormatType();
        patched[EnhancementTenBit] = f == platform::kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange ||
                                             f == platform::kCVPixelFormatType_420YpCbCr10BiPlanarFullRange
                                         ? 1.0f
                                         : 0.0f;
        qx::doviSetEnhancementOffsets(patched.data(), frame->widthOfPlane(0), *enhancement);
    }

    const int lumaW = frame->widthOfPlane(0), lumaH = frame->heightOfPlane(0);
    // The size is in the unrotated orientation of the base picture. The quarter turns are passed
    // to the sRGB conversion further down.
    const ThumbSize size = thumbnailSize(lumaW, lumaH, input.sarNum, input.sarDen, input.orientation.quarterTurns);
    platform::Error gpuError;
    const auto planes = gpuns::texturesForPixelBuffer(*gpu.textureCache, frame, &gpuError);
    std::vector<std::shared_ptr<gpuns::Texture>> layer;
    if (needsEnhancement) layer = gpuns::texturesForPixelBuffer(*gpu.textureCache, enhancement, &gpuError);
    if (planes.size() < (traits.planar ? 3u : 2u) || (needsEnhancement && layer.size() < 2)) {
        fail(error, "plane textures failed: " + gpuError.localizedDescription);
        return std::nullopt;
    }
    // Four 16-bit words per pixel: 320 x 180 needs 460800 bytes.
    const std::size_t bytes = static_cast<std::size_t>(size.width) * static_cast<std::size_t>(size.height) * 8;
    // The buffer only grows, so it can be longer than the current picture; readers must go by
    // size, not by its length. After a failed allocation it is null and the next call tries again.
    if (!gpu.output || gpu.output->length() < bytes) {
        gpu.output = gpu.device->newBuffer(bytes, &gpuError);
        if (!gpu.output) {
            fail(error, "no output buffer: " + gpuError.localizedDescription);
            return std::nullopt;
        }
    }
    // The kernel is told 8 or 10 bits; any depth above 8 counts as 10.
    const std::array<std::int32_t, 4> meta = {traits.bits > 8 ? 10 : 8, size.width, size.height, traits.planar ? 1 : 0};
    auto commandBuffer = gpu.queue->commandBuffer();
    auto encoder = commandBuffer ? commandBuffer->computeCommandEncoder() : nullptr;
    if (!encoder) {
        fail(error, "no command buffer");
        return std::nullopt;
    }
    encoder->setComputePipelineState(gpu.pipeline);
    encoder->setTexture(planes[0], 0);
    encoder->setTexture(planes[1], 1);
    // Slots 2 to 4 are bound for every picture. Without an enhancement layer, or a third plane,
    // base planes fill them as placeholders.
    encoder->setTexture(needsEnhancement ? layer[0] : planes[0], 2);
    encoder->setTexture(needsEnhancement ? layer[1] : planes[1], 3);
    encoder->setTexture(traits.planar ? planes[2] : planes[1], 4);
    encoder->setBytes(patched.data(), sizeof(float) * FloatCount, 0);
    encoder->setBytes(meta.data(), sizeof meta, 1);
    encoder->setBuffer(gpu.output, 0, 2);
    // One thread per output pixel, so the kernel does the scaling to thumbnail size itself.
    encoder->dispatchThreads({size.width, size.height, 1}, {16, 16, 1});
    encoder->endEncoding();
    commandBuffer->commit();
    // The CPU reads the output buffer below and the next call reuses it, so the GPU must have
    // finished first.
    commandBuffer->waitUntilCompleted();
    if (commandBuffer->status() != gpuns::CommandBufferStatus::Completed) {
        platform::log::printf("[c%u][Thumb] DoVi 转换核执行失败: %s", logId,
                              commandBuffer->error().localizedDescription.c_str());
        fail(error, "the Dolby Vision kernel failed");
        return std::nullopt;
    }

    // Black bars found on the base layer's luma, mapped onto the output.
    const BlackBars bars = detectBlackBars(*frame, patched[FullRange] > 0.5f);
    qx::SrgbConversion conversion;
    conversion.quarterTurns = input.orientation.quarterTurns;
    conversion.mirrored = input.orientation.mirrored;
    if (bars.any()) {
        const double sx = static_cast<double>(size.width) / lumaW, sy = static_cast<double>(size.height) / lumaH;
        // Rounded up so that a row or column partly covered by a bar is cropped too. With 2160
        // luma rows scaled to 180, a bar of 277 rows is 23.08 and crops 24.
        const int left = static_cast<int>(std::ceil(bars.left * sx)), right = static_cast<int>(std::ceil(bars.right * sx));
        const int top = static_cast<int>(std::ceil(bars.top * sy)), bottom = static_cast<int>(std::ceil(bars.bottom * sy));
        // The crop applies only if at least two pixels remain each way; otherwise the whole
        // picture is kept.
        if (left + right < size.width - 1 && top + bottom < size.height - 1) {
            conversion.cropX = left;
            conversion.cropY = top;
            conversion.cropWidth = size.width - left - right;
            conversion.cropHeight = size.height - top - bottom;
        }
    }
    // Describes the kernel's output, full-range BT.2020 PQ, not the format of the decoded frame.
    qx::ColorDescription color;
    color.matrix = qx::kMatrixBT2020;
    color.transfer = qx::kTransferPQ;
    color.gamut = qx::kGamutBT2020;
    color.hdr = true;
    color.fullRange = true;
    color.peakNits = doviThumbnailPeakNits(patched.data());
    const auto* words = static_cast<const std::uint16_t*>(gpu.output->contents());
    // The row stride is counted in words, not bytes: 1280 for a width of 320.
    std::optional<qx::SrgbPicture> srgb =
        qx::convertRgbWordsToSrgb(words, static_cast<std::size_t>(size.width) * 4, 4, size.width, size.height, color,
                                  conversion, error);
    if (!srgb) return std::nullopt;
    return previewImageFromSrgb(*srgb);
}

}  // namespace qxthumb
