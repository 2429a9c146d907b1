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
    // windowOverlayFragment: the fragment stage built with the window's
    // overlay blended in (see GpuLibrary.hpp), when it names it.
    RenderPipelineState(std::unique_ptr<Program> program, RenderPipelineDescriptor descriptor, bool fromCache,
                        std::shared_ptr<detail::DeviceCore> core = nullptr,
                        std::shared_ptr<Function> windowOverlayFragment = nullptr);
    const RenderPipelineDescriptor& descriptor() const { return descriptor_; }
    const std::string& label() const { return descriptor_.label; }
    // The program came out of the program-binary cache.
    bool loadedFromBinaryCache() const { return fromCache_; }
    unsigned program() const { return program_->glName(); }
    // The fragment stage names qx_windowOverlayOver (see GpuLibrary.hpp): the
    // program may have a variant that blends the window's overlay.
    bool mayTakeWindowOverlay() const { return windowOverlayFragment_ != nullptr; }
    // Device thread: that variant, built at its first use, and where it
    // takes the overlay's rectangle; 0 when the stage does not call it (or
    // the variant does not build).
    unsigned windowOverlayProgramOnDevice(int* location) const;

private:
    std::unique_ptr<Program> program_;
    RenderPipelineDescriptor descriptor_;
    bool fromCache_;
    std::shared_ptr<detail::DeviceCore> core_;
    std::shared_ptr<Function> windowOverlayFragment_;
    // Device thread only: the variant once tried.
    mutable bool windowOverlayTried_ = false;
    mutable std::unique_ptr<Program> windowOverlayProgram_;
    mutable int windowOverlayLocation_ = -1;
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
