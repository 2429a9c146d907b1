// Render dumps: the picture a drawable shows (after tone mapping, subtitles
// and effects), copied from the drawable on the GPU and written as an sRGB
// PNG for automated checks. The drawable holds the picture in the layer's
// tagged colour space, so the copy is matched to sRGB the way the layer's
// final pass shows it on an sRGB display; dumps from a window surface and
// from the read-back path then compare with the same references. The file is
// written beside the path and renamed over it: a link or file standing at the
// path is replaced, never written through.
//
// Threads: encodeRenderDumpCopy on the thread recording the command buffer;
// the rest on any thread.
#pragma once

#include "platform/GpuCommandBuffer.hpp"
#include "platform/GpuDevice.hpp"
#include "platform/GpuTexture.hpp"
#include "platform/GpuTypes.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qx {

// A drawn picture read back from its copy.
struct DrawnPicture {
    int width = 0, height = 0;
    platform::gpu::PixelFormat format = platform::gpu::PixelFormat::BGRA8Unorm;
    // Rows of width pixels, tightly packed, top row first, in the format's
    // byte order (BGRA8 as B, G, R, A; RGBA16F as host-order halves).
    std::vector<std::uint8_t> pixels;
    std::string colorSpace;         // the layer's tag when it was drawn
    double potentialHeadroom = 1.0;  // the layer's, for extended spaces
};

struct ExtendedRangePeak {
    float peak = 0;                 // the largest red, green or blue value
    double percentAboveWhite = 0;   // pixels whose green exceeds 1.0 (reference white)
};

// Half-float pictures only (zeros otherwise).
ExtendedRangePeak extendedRangePeak(const DrawnPicture& picture);

// A texture of the source's format and size, filled by a copy of the whole
// source encoded into cb; null with *why when it cannot be made.
std::shared_ptr<platform::gpu::Texture> encodeRenderDumpCopy(platform::gpu::Device& device,
                                                             platform::gpu::CommandBuffer& cb,
                                                             const std::shared_ptr<platform::gpu::Texture>& source,
                                                             std::string* why);

// The copy's pixels, once the command buffer that filled it has completed.
std::optional<DrawnPicture> readRenderDumpCopy(const platform::gpu::Texture& copy, std::string colorSpace,
                                               double potentialHeadroom, std::string* why);

// Writes the picture to path as an sRGB PNG and logs under "[c<logId>][Renderer]"
// the saved path or why not; a half-float picture first gets its peak line.
// True when the file was written.
bool writeRenderDump(const DrawnPicture& picture, const std::string& path, std::uint32_t logId);

}  // namespace qx
