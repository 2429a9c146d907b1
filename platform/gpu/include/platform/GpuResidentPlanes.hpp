// Pixel buffers whose planes live on the device. The pictures passed between
// the GPU stages of one piece of work (frame interpolation's converted inputs,
// and its output before the conversion back) are written by one kernel and
// read by the next, and nothing on the CPU reads them: such a plane is a
// texture of its own. PixelBufferPlaneTarget writes into that texture without
// copying it back to memory, and textureForPixelBufferPlane gives it without
// an upload; the buffer's memory is never written.
//
// Also the count of pixel bytes that did go through memory (uploads of planes
// and write-backs of targets), for benchmarks.
//
// Thread-safety: any thread; the table has its own lock. The texture is
// written and read by command buffers in their commit order.
#pragma once

#include "platform/GpuDevice.hpp"
#include "platform/PixelBuffer.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform::gpu {

// Gives the buffer's plane a texture of the plane's size in its natural
// format, for as long as the buffer lives. False with *error when the plane
// has no texture form or the texture cannot be made.
bool keepPlaneOnDevice(const std::shared_ptr<Device>& device, const PixelBufferRef& buffer, std::size_t plane,
                       Error* error = nullptr);

// The plane's texture when it lives on the device; null otherwise.
std::shared_ptr<Texture> deviceResidentPlane(const PixelBuffer& buffer, std::size_t plane);

// Pixel bytes moved between memory and textures so far in this process.
std::uint64_t pixelBytesThroughMemory();
void countPixelBytesThroughMemory(std::uint64_t bytes);

}  // namespace platform::gpu
