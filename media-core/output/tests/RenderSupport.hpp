// Helpers of the output tests: the GPU device, small test pictures of every
// format the video program draws, and one draw of the program into an
// offscreen target read back as floats.
#pragma once

#include "output/VideoPipelines.hpp"
#include "output/VideoUniforms.hpp"

#include "VideoShaderReference.hpp"

#include "GpuTestSupport.hpp"

#include "platform/GpuCommandBuffer.hpp"
#include "platform/GpuDevice.hpp"
#include "platform/GpuPixelBufferTextures.hpp"
#include "platform/PixelBuffer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace outtest {

// The shared GPU test device (llvmpipe, test program cache) and half floats.
using gputest::device;
using gputest::halfToFloat;

// Codes of a test picture: luma per pixel, chroma per chroma sample, in the
// format's bit depth (8 or 10).
using LumaCode = std::function<int(int x, int y)>;
using ChromaCode = std::function<int(int cx, int cy, int component)>;  // component 0 Cb, 1 Cr

struct TestFrame {
    platform::PixelBufferRef buffer;
    int bits = 8;
    bool planar = false;
    LumaCode luma;
    ChromaCode chroma;
    // The normalised texture value a code reads back as.
    float sampleOf(int code) const {
        if (bits == 8) return code / 255.0f;
        return planar ? code / 65535.0f : static_cast<float>(code << 6) / 65535.0f;
    }
};

TestFrame makeFrame(platform::OSType format, int width, int height, LumaCode luma, ChromaCode chroma);

// The same picture as the scalar reference reads it (the frame must outlive it).
qxref::Picture pictureOf(const TestFrame& frame);

// Everything one draw binds.
struct DrawInput {
    std::shared_ptr<platform::gpu::RenderPipelineState> pipeline;
    platform::gpu::PixelFormat targetFormat = platform::gpu::PixelFormat::BGRA8Unorm;
    int targetWidth = 0, targetHeight = 0;
    qx::Uniforms uniforms{};
    qx::DoviUniforms dovi{};
    std::vector<std::shared_ptr<platform::gpu::Texture>> planes;  // luma, chroma (Cb and Cr in one)
    std::vector<std::shared_ptr<platform::gpu::Texture>> enhancement;  // luma, chroma; else the frame's planes
    std::shared_ptr<platform::gpu::Texture> subtitle;
};

// Draws three vertices and returns the target as RGBA floats, row 0 at the top.
std::vector<float> draw(const std::shared_ptr<platform::gpu::Device>& device, const DrawInput& input);

// Uniforms of a plain draw: frame and viewport of the given size, colour
// controls neutral, fit mode.
qx::Uniforms baseUniforms(int width, int height);

// Dolby Vision blocks of the tests: the IPT matrices of a stream without
// reshaping over the full picture; the same with polynomial and MMR pieces in
// every component; the enhancement layer's quantisation (neutral code = offset
// x maximum code, every non-zero residual at least the threshold).
qx::DoviUniforms iptBlock();
qx::DoviUniforms reshapedBlock();
void setEnhancement(qx::DoviUniforms& block, bool tenBit, float neutralOffset);

}  // namespace outtest
