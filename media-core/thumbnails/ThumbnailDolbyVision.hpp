// The thumbnails of Dolby Vision frames: the base layer (and the enhancement
// picture when the frame's block asks for one) rebuilt on the GPU by the
// video program's "doviThumbConvert" kernel straight to the thumbnail's size
// (each output pixel integrates the reconstructed light of the native
// pixels it covers), then mapped to sRGB the way every HDR thumbnail is.
//
// The GPU objects are made on first use and kept between jobs; a failed
// set-up is not tried again until they are released (after the worker's idle
// time).
//
// Threads: the thumbnail worker only.
#pragma once

#include "thumbnails/ThumbnailImage.hpp"

#include "platform/PixelBuffer.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform::gpu {
class Buffer;
class CommandQueue;
class ComputePipelineState;
class Device;
class TextureCache;
}  // namespace platform::gpu

namespace qxthumb {

struct DoviGpuObjects {
    std::shared_ptr<platform::gpu::Device> device;
    std::shared_ptr<platform::gpu::CommandQueue> queue;
    std::shared_ptr<platform::gpu::ComputePipelineState> pipeline;
    std::shared_ptr<platform::gpu::TextureCache> textureCache;
    std::shared_ptr<platform::gpu::Buffer> output;  // reused while large enough
    bool setupAttempted = false;

    void release();
};

// Makes the objects once per attempt; whether the kernel is ready.
bool prepareDoviKernel(DoviGpuObjects& gpu, std::uint32_t logId);

// The thumbnail of one frame: block is the frame's 992-float parameter
// block; enhancement the frame's enhancement picture (needed when the block
// asks for one). None, with a reason, for a base layer the kernel cannot
// read, a missing or unusable enhancement picture, or a failed dispatch.
std::optional<QXTimelinePreviewImage> convertDolbyVision(DoviGpuObjects& gpu, const platform::PixelBufferRef& frame,
                                                         const float* block,
                                                         const platform::PixelBufferRef& enhancement,
                                                         const ThumbInput& input, std::uint32_t logId,
                                                         std::string* error = nullptr);

// The content peak (nits) the SDR mapping of a block's reconstruction
// assumes: the scene's maximum when the block carries level 1 metadata,
// else the mastering maximum; never under the reference white.
float doviThumbnailPeakNits(const float* block);

}  // namespace qxthumb
