// Command queues, command buffers and their encoders.
//
// A command buffer is recorded on one thread at a time (any thread) and then
// committed; the device thread executes committed buffers strictly in commit
// order, across all queues. Scheduled handlers run when execution starts,
// completed handlers once the GPU has finished the work; both run on the
// handler thread, never on the device thread, in commit order.
#pragma once

#include "platform/GpuBuffer.hpp"
#include "platform/GpuPipeline.hpp"
#include "platform/GpuSampler.hpp"
#include "platform/GpuTexture.hpp"
#include "platform/GpuTypes.hpp"
#include "platform/ThreadSafety.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::gpu {

namespace detail {
class DeviceCore;
struct ExecState;
struct WindowPass;
using Command = std::function<void(ExecState&)>;
}  // namespace detail

class CommandBuffer;
class Drawable;

// Binding indices accepted per stage, [0, kMaxBindingIndex); an index outside
// is ignored with a debug line. Inline bytes are limited like small constant
// data: larger data belongs in a Buffer.
inline constexpr int kMaxBindingIndex = 8;
inline constexpr std::size_t kMaxInlineBytes = 4096;

struct RenderPassColorAttachmentDescriptor {
    std::shared_ptr<Texture> texture;
    LoadAction loadAction = LoadAction::DontCare;
    StoreAction storeAction = StoreAction::Store;
    ClearColor clearColor;
};

struct RenderPassDescriptor {
    std::array<RenderPassColorAttachmentDescriptor, kMaxColorAttachments> colorAttachments{};
    // A window drawable (Layer::nextWindowDrawable) to draw into instead of
    // the attachments' textures: the pass is kept by the drawable and run into
    // its layer's window when it is shown, at the window's size then (see
    // src/WindowPass.hpp). Attachment 0's load action and clear colour apply;
    // the other attachments are ignored.
    std::shared_ptr<Drawable> windowDrawable;
};

enum class CommandBufferStatus { NotEnqueued, Committed, Scheduled, Completed, Error };

// Encoders record into their command buffer; owned by the recording thread.
class RenderCommandEncoder {
public:
    explicit RenderCommandEncoder(std::shared_ptr<CommandBuffer> buffer) : buffer_(std::move(buffer)) {}
    void setRenderPipelineState(const std::shared_ptr<RenderPipelineState>& pipeline);
    void setVertexBuffer(const std::shared_ptr<Buffer>& buffer, std::size_t offset, int index);
    void setVertexBytes(const void* bytes, std::size_t length, int index);
    void setFragmentBuffer(const std::shared_ptr<Buffer>& buffer, std::size_t offset, int index);
    void setFragmentBytes(const void* bytes, std::size_t length, int index);
    void setFragmentTexture(const std::shared_ptr<Texture>& texture, int index);
    void setFragmentSamplerState(const std::shared_ptr<SamplerState>& sampler, int index);
    void setViewport(const Viewport& viewport);
    void setScissorRect(const ScissorRect& rect);
    void drawPrimitives(PrimitiveType type, int vertexStart, int vertexCount, int instanceCount = 1);
    void endEncoding();

private:
    std::shared_ptr<CommandBuffer> buffer_;
    std::shared_ptr<RenderPipelineState> pipeline_;  // set last
    bool ended_ = false;
};

class ComputeCommandEncoder {
public:
    explicit ComputeCommandEncoder(std::shared_ptr<CommandBuffer> buffer) : buffer_(std::move(buffer)) {}
    void setComputePipelineState(const std::shared_ptr<ComputePipelineState>& pipeline);
    void setTexture(const std::shared_ptr<Texture>& texture, int index);
    void setSamplerState(const std::shared_ptr<SamplerState>& sampler, int index);
    void setBuffer(const std::shared_ptr<Buffer>& buffer, std::size_t offset, int index);
    void setBytes(const void* bytes, std::size_t length, int index);
    // One invocation per grid point; the group count is rounded up from the
    // kernel's own work-group size (threadsPerThreadgroup is advisory: GL
    // fixes the group size in the kernel).
    void dispatchThreads(std::array<int, 3> grid, std::array<int, 3> threadsPerThreadgroup);
    void dispatchThreadgroups(std::array<int, 3> groups, std::array<int, 3> threadsPerThreadgroup);
    void endEncoding();

private:
    std::shared_ptr<CommandBuffer> buffer_;
    std::shared_ptr<ComputePipelineState> pipeline_;
    bool ended_ = false;
};

// Copies between textures and buffers, ordered with the passes around them.
// Texture regions must lie inside their textures and buffer ranges inside
// their buffers; a copy that does not fit is dropped with a debug line.
class BlitCommandEncoder {
public:
    explicit BlitCommandEncoder(std::shared_ptr<CommandBuffer> buffer) : buffer_(std::move(buffer)) {}
    // Same pixel size on both sides (formats of equal bytes per pixel).
    void copyFromTexture(const std::shared_ptr<Texture>& source, const Region& sourceRegion,
                         const std::shared_ptr<Texture>& destination, Origin destinationOrigin);
    // Rows of the region land bytesPerRow apart from offset on.
    void copyFromTextureToBuffer(const std::shared_ptr<Texture>& source, const Region& sourceRegion,
                                 const std::shared_ptr<Buffer>& destination, std::size_t offset,
                                 std::size_t bytesPerRow);
    void copyFromBufferToTexture(const std::shared_ptr<Buffer>& source, std::size_t offset, std::size_t bytesPerRow,
                                 const std::shared_ptr<Texture>& destination, const Region& destinationRegion);
    void fillBuffer(const std::shared_ptr<Buffer>& buffer, std::size_t offset, std::size_t length,
                    std::uint8_t value);
    void endEncoding() {}

private:
    std::shared_ptr<CommandBuffer> buffer_;
};

class CommandBuffer : public std::enable_shared_from_this<CommandBuffer> {
public:
    using Handler = std::function<void(CommandBuffer&)>;

    // background: the device runs it as background work (CommandQueue::background).
    explicit CommandBuffer(std::shared_ptr<detail::DeviceCore> core, bool background = false);
    ~CommandBuffer();

    // Null once the buffer was committed. Opening an encoder ends the one
    // still open, as does commit.
    std::shared_ptr<RenderCommandEncoder> renderCommandEncoder(const RenderPassDescriptor& pass);
    std::shared_ptr<ComputeCommandEncoder> computeCommandEncoder();
    std::shared_ptr<BlitCommandEncoder> blitCommandEncoder();

    void addScheduledHandler(Handler handler);
    void addCompletedHandler(Handler handler);
    // The drawable is handed to its layer's presenter after this buffer's work,
    // at once or not before atMicros (uptime clock).
    void presentDrawable(const std::shared_ptr<Drawable>& drawable);
    void presentDrawableAtTime(const std::shared_ptr<Drawable>& drawable, std::int64_t atMicros);

    // Once; later calls are ignored. An encoder left open is ended here.
    void commit();
    void waitUntilScheduled();
    void waitUntilCompleted();

    CommandBufferStatus status() const;
    // Set when status() is Error.
    Error error() const;
    // Uptime (µs) when the device thread started the work and when the GPU
    // was seen to finish it; 0 before.
    std::int64_t gpuStartMicros() const;
    std::int64_t gpuEndMicros() const;

    std::string label;

    // Encoders append here (recording thread); ignored after commit. While a
    // window drawable's pass is open, its commands go to that pass.
    void record(detail::Command command);
    // Ends the open render pass (recording thread).
    void endRenderPass();
    // The window drawable's pass being recorded, if one is open (recording
    // thread): encoders note what its commands do.
    detail::WindowPass* recordingWindowPass() const { return windowPass_.get(); }

private:
    void endWindowPass();  // hands an open window pass to its drawable
    void execute();        // device thread
    void finish(CommandBufferStatus status, Error error);

    std::shared_ptr<detail::DeviceCore> core_;
    // Recording state: the recording thread only, until commit.
    std::vector<detail::Command> commands_;
    std::vector<Handler> scheduledHandlers_, completedHandlers_;
    struct Presentation {
        std::shared_ptr<Drawable> drawable;
        std::int64_t atMicros;
    };
    std::vector<Presentation> presentations_;
    // The window drawable's pass being recorded, handed to it when it ends.
    std::shared_ptr<Drawable> windowDrawable_;
    std::shared_ptr<detail::WindowPass> windowPass_;
    bool committed_ = false;
    const bool background_ = false;

    mutable Mutex mutex_;
    ConditionVariable changed_;
    CommandBufferStatus status_ GUARDED_BY(mutex_) = CommandBufferStatus::NotEnqueued;
    Error error_ GUARDED_BY(mutex_);
    std::int64_t startMicros_ GUARDED_BY(mutex_) = 0;
    std::int64_t endMicros_ GUARDED_BY(mutex_) = 0;
};

class CommandQueue {
public:
    explicit CommandQueue(std::shared_ptr<detail::DeviceCore> core) : core_(std::move(core)) {}
    // Null while the device is unavailable.
    std::shared_ptr<CommandBuffer> commandBuffer();
    std::string label;
    // Its buffers are work no picture waits for (frame interpolation's):
    // the device runs them in commit order among themselves, each starting
    // only while no other device work is due and after what was committed
    // before it, in a second context on a thread of its own where the
    // driver gives one, so drawing never queues behind them. Their results
    // reach others through completion handlers only. A buffer that presents
    // a drawable is never background work.
    bool background = false;

private:
    std::shared_ptr<detail::DeviceCore> core_;
};

}  // namespace platform::gpu
