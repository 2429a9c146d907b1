// A texture that kernels write for one plane of a pixel buffer: the stand-in
// for a texture made on the buffer's own memory. The GPU does not share the
// buffer's memory here, so the pixels travel back: encodeWriteBack records,
// into the command buffer that writes the texture, a copy into a mapped
// staging buffer and a completed handler that writes the rows into the plane.
// Completed handlers run in the order they were added, so a caller's handler
// added after encodeWriteBack finds the pixels in place; a command buffer
// that does not complete leaves the pixel buffer untouched.
//
// A plane that lives on the device (GpuResidentPlanes.hpp) is written in
// place: the target is its texture and nothing travels back.
//
// Thread-safety: made and encoded on the recording thread; the write into the
// pixel buffer happens on the handler thread under a write lock of the buffer.
#pragma once

#include "platform/GpuCommandBuffer.hpp"
#include "platform/GpuDevice.hpp"
#include "platform/PixelBuffer.hpp"

#include <cstddef>
#include <memory>

namespace platform::gpu {

class PixelBufferPlaneTarget {
public:
    // plane 0 of a packed buffer is the whole picture. The format's pixel must
    // fill the plane's rows as the pixel buffer lays them out (for example
    // RG8Unorm for the interleaved chroma of '420v', RGBA16Float for 'RGhA');
    // otherwise null with InvalidArgument.
    static std::shared_ptr<PixelBufferPlaneTarget> make(const std::shared_ptr<Device>& device, PixelBufferRef buffer,
                                                        std::size_t plane, PixelFormat format, Error* error = nullptr);

    // Readable and writable by kernels, the plane's size.
    const std::shared_ptr<Texture>& texture() const { return texture_; }
    const PixelBufferRef& pixelBuffer() const { return buffer_; }

    // Once per command buffer, after the passes that write the texture.
    bool encodeWriteBack(CommandBuffer& commandBuffer, Error* error = nullptr);

    // onDevice: the texture is the plane's own (GpuResidentPlanes.hpp), and
    // encodeWriteBack copies nothing.
    PixelBufferPlaneTarget(std::shared_ptr<Device> device, PixelBufferRef buffer, std::size_t plane,
                           std::shared_ptr<Texture> texture, bool onDevice = false);

private:
    std::shared_ptr<Device> device_;
    PixelBufferRef buffer_;
    std::size_t plane_;
    std::shared_ptr<Texture> texture_;
    bool onDevice_ = false;
};

}  // namespace platform::gpu
