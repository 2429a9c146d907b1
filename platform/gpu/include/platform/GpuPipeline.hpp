// Render and compute pipeline states: linked GL programs plus the fixed
// state the renderers describe with them (attachment formats and blending).
// Immutable once made; usable from any thread.
#pragma once

#include "platform/GpuLibrary.hpp"
#include "platform/GpuTypes.hpp"

#include <array>
#include <memory>
#include <string>

namespace platform::gpu {

namespace detail { class DeviceCore; }

inline constexpr int kMaxColorAttachments = 4;

struct RenderPipelineColorAttachmentDescriptor {
    PixelFormat pixelFormat = PixelFormat::Invalid;  // Invalid: attachment unused
    bool blendingEnabled = false;
    BlendOperation rgbBlendOperation = BlendOperation::Add;
    BlendOperation alphaBlendOperation = BlendOperation::Add;
    BlendFactor sourceRGBBlendFactor = BlendFactor::One;
    BlendFactor destinationRGBBlendFactor = BlendFactor::Zero;
    BlendFactor sourceAlphaBlendFactor = BlendFactor::One;
    BlendFactor destinationAlphaBlendFactor = BlendFactor::Zero;
    std::uint8_t writeMask = ColorWriteMaskAll;
};

struct RenderPipelineDescriptor {
    std::string label;
    std::shared_ptr<Function> vertexFunction;
    std::shared_ptr<Function> fragmentFunction;
    std::array<RenderPipelineColorAttachmentDescriptor, kMaxColorAttachments> colorAttachments{};
};

// Owns one GL program; deleted on the device thread.
class Program {
public:
    Program(std::shared_ptr<detail::DeviceCore> core, unsigned glName);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    unsigned glName() const { return name_; }

private:
    std::shared_ptr<detail::DeviceCore> core_;
    unsigned name_;
};

class RenderPipelineState {
public:
    RenderPipelineState(std::unique_ptr<Program> program, RenderPipelineDescriptor descriptor, bool fromCache);
    const RenderPipelineDescriptor& descriptor() const { return descriptor_; }
    const std::string& label() const { return descriptor_.label; }
    // The program came out of the program-binary cache.
    bool loadedFromBinaryCache() const { return fromCache_; }
    unsigned program() const { return program_->glName(); }

private:
    std::unique_ptr<Program> program_;
    RenderPipelineDescriptor descriptor_;
    bool fromCache_;
};

class ComputePipelineState {
public:
    ComputePipelineState(std::unique_ptr<Program> program, std::array<int, 3> threadgroupSize, int gridSizeLocation,
                         bool fromCache);
    // The work-group size the kernel declares.
    std::array<int, 3> threadgroupSize() const { return threadgroupSize_; }
    int maxTotalThreadsPerThreadgroup() const {
        return threadgroupSize_[0] * threadgroupSize_[1] * threadgroupSize_[2];
    }
    bool loadedFromBinaryCache() const { return fromCache_; }
    unsigned program() const { return program_->glName(); }
    int gridSizeLocation() const { return gridSizeLocation_; }

private:
    std::unique_ptr<Program> program_;
    std::array<int, 3> threadgroupSize_;
    int gridSizeLocation_;
    bool fromCache_;
};

}  // namespace platform::gpu
