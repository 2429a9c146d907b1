// QXFrameBudgetMetal: the GPU objects of frame interpolation for one frame
// geometry (width, height, pixel format): a command queue, the compute
// pipelines of the motion probe and of the colour conversions (the library
// "FrameBudget", share/FrameBudget.glsl), and a texture cache for the planes
// of pixel buffers. It converts decoded 4:2:0 frames to the half-float RGBA
// working signal ('RGhA') and the result back to a bi-planar frame,
// optionally rebuilding Dolby Vision frames on the way in
// ("doviFrameToRGBA" of the video library), and encodes the probe's luma
// downsampling and block match.
//
// Every operation only encodes work into a command buffer the caller owns;
// none waits for the GPU. The objects the work reads or writes (textures of
// pixel buffer planes, write-backs into destination buffers) are added to the
// caller's owners list, which the caller keeps until the command buffer has
// completed. A destination buffer holds its new pixels once the command
// buffer completes: its write-back runs as a completed handler added during
// encoding, before any handler the caller adds afterwards.
//
// Threads: any. The geometry, queue and probe pipelines never change after
// creation. configMtx_ guards what changes once, before the first conversion
// of a session (the adopted colour matrix and the enabling of Dolby Vision
// reconstruction); the encoders read a snapshot of it, so several threads may
// encode at once, each into its own command buffer. cacheMtx_ serialises
// texture creation from the cache. The two locks are never held together.
#pragma once

#include "output/QXFrameBudgetProbeSummary.hpp"

#include "platform/GpuBuffer.hpp"
#include "platform/GpuCommandBuffer.hpp"
#include "platform/GpuDevice.hpp"
#include "platform/GpuTextureCache.hpp"
#include "platform/PixelBuffer.hpp"
#include "platform/ThreadSafety.hpp"

#include <cstdint>
#include <memory>
#include <vector>

namespace qx {

inline constexpr const char* kFrameBudgetMetalErrorDomain = "dev.brimloplayer.FrameBudgetMetal";

enum class FrameBudgetMetalError : std::int64_t {
    InvalidConfiguration = 1,
    UnsupportedPixelFormat = 2,
    Library = 3,
    Pipeline = 4,
    TextureCache = 5,
    DoviPipeline = 6,
};

// The conversion kernels' parameters, passed byte for byte: luma = sample x
// yScale + yOffset, chroma = sample x cScale + cOffset (normalised samples),
// kr and kb the matrix's luma weights of red and blue.
struct QXBudgetColorCPU {
    float yScale = 1.0f;
    float yOffset = 0.0f;
    float cScale = 1.0f;
    float cOffset = 0.0f;
    float kr = 0.2126f;
    float kb = 0.0722f;
    std::uint32_t tenBit = 0;
    std::uint32_t pad = 0;
};
static_assert(sizeof(QXBudgetColorCPU) == 32);

// Objects that must live until a command buffer has completed.
using QXBudgetOwners = std::vector<std::shared_ptr<const void>>;

class QXFrameBudgetMetal {
public:
    // Smallest frame side; larger than the device's texture limit is refused too.
    static constexpr std::uint32_t kMinFrameSide = 16;

    // library null: the bundle's "FrameBudget". Null with *error in the
    // domain above (codes 1 to 5) when the geometry, format, library,
    // pipelines or texture cache fail.
    static std::shared_ptr<QXFrameBudgetMetal> create(std::shared_ptr<platform::gpu::Device> device,
                                                      std::shared_ptr<platform::gpu::Library> library,
                                                      std::uint32_t width, std::uint32_t height,
                                                      platform::OSType pixelFormat, platform::Error* error);
    QXFrameBudgetMetal(const QXFrameBudgetMetal&) = delete;
    QXFrameBudgetMetal& operator=(const QXFrameBudgetMetal&) = delete;

    // Conversions to RGBA rebuild Dolby Vision frames from then on and
    // frames convert back to 10-bit video-range BT.2020 ('x420'). Error 6
    // when the kernel cannot be had (unless *error is already set).
    bool enableDoviReconstructionWithError(platform::Error* error);
    // Once per object: the frame's YCbCr matrix attachment (2020, 709, 601 or
    // 240M) replaces the luma weights chosen by frame height. Null: nothing.
    void adoptColorMatrixFromFrame(const platform::PixelBufferRef& frame);

    // A texture of one plane of frame (the whole buffer when it has no
    // planes) in the given format, which must be the plane's own texture
    // form; on success the texture joins owners. Null on failure.
    std::shared_ptr<platform::gpu::Texture> textureForPlane(std::size_t plane, const platform::PixelBufferRef& frame,
                                                            platform::gpu::PixelFormat format, QXBudgetOwners& owners);

    // Source frame of this object's format into an 'RGhA' buffer.
    bool encodeConvertFrame(const platform::PixelBufferRef& source, const platform::PixelBufferRef& rgba,
                            platform::gpu::CommandBuffer& commandBuffer, QXBudgetOwners& owners);
    // 'RGhA' buffer into a bi-planar frame of outputPixelFormat().
    bool encodeConvertRGBA(const platform::PixelBufferRef& rgba, const platform::PixelBufferRef& frame,
                           platform::gpu::CommandBuffer& commandBuffer, QXBudgetOwners& owners);

    // The motion probe: an R8Unorm texture of probeWidth x probeHeight, and a
    // buffer of blocksX x blocksY records of eight floats (see the block
    // match kernel).
    std::shared_ptr<platform::gpu::Texture> newProbeTexture();
    std::shared_ptr<platform::gpu::Buffer> newBlockResultBuffer();
    bool encodeDownsampleOfFrame(const platform::PixelBufferRef& frame,
                                 const std::shared_ptr<platform::gpu::Texture>& probe,
                                 platform::gpu::CommandBuffer& commandBuffer, QXBudgetOwners& owners);
    void encodeBlockMatchFrom(const std::shared_ptr<platform::gpu::Texture>& earlier,
                              const std::shared_ptr<platform::gpu::Texture>& later,
                              const std::shared_ptr<platform::gpu::Buffer>& results,
                              platform::gpu::CommandBuffer& commandBuffer);

    // The CPU summary of a finished block match (its command buffer has
    // completed) into a benefit score and a scene-cut verdict. A buffer
    // smaller than this geometry's records gives an invalid summary.
    QXBudgetProbeSummary summarizeBlockResults(const platform::gpu::Buffer& results) const;

    const std::shared_ptr<platform::gpu::Device>& device() const { return device_; }
    const std::shared_ptr<platform::gpu::CommandQueue>& commandQueue() const { return commandQueue_; }
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    platform::OSType pixelFormat() const { return pixelFormat_; }
    platform::OSType outputPixelFormat() const;
    bool tenBit() const { return tenBit_; }
    bool planarInput() const { return planarInput_; }
    std::uint32_t probeWidth() const { return probeWidth_; }
    std::uint32_t probeHeight() const { return probeHeight_; }
    std::uint32_t probeFactor() const { return probeFactor_; }
    std::uint32_t blocksX() const { return blocksX_; }
    std::uint32_t blocksY() const { return blocksY_; }
    float lumaScale() const { return lumaScale_; }
    bool doviReconstruction() const;
    // The parameters of the conversions to and from RGBA.
    QXBudgetColorCPU color() const;
    QXBudgetColorCPU colorOut() const;

    QXFrameBudgetMetal() = default;  // through create() only

private:
    struct Config {
        QXBudgetColorCPU color;
        QXBudgetColorCPU colorOut;
        bool doviReconstruction = false;
        platform::OSType outputPixelFormat = 0;
        std::shared_ptr<platform::gpu::ComputePipelineState> fromRGBA;
        std::shared_ptr<platform::gpu::ComputePipelineState> doviToRGBA;
    };
    Config config() const;
    bool encodeDoviConvert(const platform::PixelBufferRef& source, const std::shared_ptr<platform::gpu::Texture>& luma,
                           const std::shared_ptr<platform::gpu::Texture>& chroma,
                           const std::shared_ptr<platform::gpu::Texture>& cr, bool planar,
                           const platform::PixelBufferRef& rgba, const Config& config,
                           platform::gpu::CommandBuffer& commandBuffer, QXBudgetOwners& owners);

    std::uint32_t blocksX_ = 0, blocksY_ = 0;
    std::shared_ptr<platform::gpu::ComputePipelineState> downsample_, blockMatch_, toRGBA_, toRGBAPlanar_;
    std::shared_ptr<platform::gpu::Library> library_;
    std::shared_ptr<platform::gpu::TextureCache> textureCache_;
    mutable platform::Mutex cacheMtx_;
    mutable platform::Mutex configMtx_;
    bool matrixAdopted_ GUARDED_BY(configMtx_) = false;
    Config config_ GUARDED_BY(configMtx_);
    float lumaScale_ = 1.0f;
    bool tenBit_ = false;
    bool planarInput_ = false;
    std::uint32_t width_ = 0, height_ = 0;
    platform::OSType pixelFormat_ = 0;
    std::uint32_t probeWidth_ = 0, probeHeight_ = 0, probeFactor_ = 0;
    std::shared_ptr<platform::gpu::Device> device_;
    std::shared_ptr<platform::gpu::CommandQueue> commandQueue_;
};

}  // namespace qx
