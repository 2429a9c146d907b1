/*
 * Lets GPU work write into one plane of a pixel buffer. make uses the plane's device-resident
 * texture if there is one and otherwise creates a texture of the plane's size. After the drawing
 * or compute work, encodeWriteBack must be called before the command buffer is committed. For a
 * created texture it copies through a staging buffer, and a completion handler then moves the rows
 * into the plane, so the pixel buffer's memory changes only when that handler runs.
 */
#include "platform/GpuPixelBufferTargets.hpp"

#include "platform/GpuPixelBufferTextures.hpp"
#include "platform/GpuResidentPlanes.hpp"

#include <cstring>

namespace platform::gpu {

namespace {

struct PlaneGeometry {
    int width = 0;
    int height = 0;
    std::size_t bytesPerRow = 0;
};

// A buffer that reports no planes is treated as having a single plane 0, so packed and planar
// formats share one path. For an index out of range it returns false and leaves out untouched.
bool planeGeometry(const PixelBuffer& buffer, std::size_t plane, PlaneGeometry* out) {
    if (buffer.planeCount() == 0) {
        if (plane != 0) return false;
        *out = {buffer.width(), buffer.height(), buffer.bytesPerRow()};
        return true;
    }
    if (plane >= buffer.planeCount()) return false;
    *out = {buffer.widthOfPlane(plane), buffer.heightOfPlane(plane), buffer.bytesPerRowOfPlane(plane)};
    return true;
}

std::uint8_t* planeBase(const PixelBuffer& buffer, std::size_t plane) {
    return buffer.planeCount() == 0 ? buffer.baseAddress() : buffer.baseAddressOfPlane(plane);
}

}  // namespace

PixelBufferPlaneTarget::PixelBufferPlaneTarget(std::shared_ptr<Device> device, PixelBufferRef buffer, std::size_t plane,
                                               std::shared_ptr<Texture> texture, bool onDevice)
    : device_(std::move(device)),
      buffer_(std::move(buffer)),
      plane_(plane),
      texture_(std::move(texture)),
      onDevice_(onDevice) {}

std::shared_ptr<PixelBufferPlaneTarget> PixelBufferPlaneTarget::make(const std::shared_ptr<Device>& device,
                                                                     PixelBufferRef buffer, std::size_t plane,
                                                                     PixelFormat format, Error* error) {
    PlaneGeometry geometry;
    if (!device || !buffer || !planeGeometry(*buffer, plane, &geometry)) {
        platform::fail(error, gpuError(GpuErrorCode::InvalidArgument, "no such plane"));
        return nullptr;
    }
    // The texture form of the plane must be this format (same bytes per pixel
    // and components), so the rows copy back unchanged.
    const std::vector<PlaneUpload> natural = planeUploadsForPixelBuffer(*buffer);
    // The list is empty for a pixel format with no texture form, so the size test rejects that
    // case too.
    if (plane >= natural.size() || natural[plane].format != format) {
        platform::fail(error,
                       gpuError(GpuErrorCode::InvalidArgument, std::string("plane is not ") + pixelFormatName(format)));
        return nullptr;
    }
    // Writes to a resident texture need no copy; the final true makes encodeWriteBack return at
    // once.
    if (auto resident = deviceResidentPlane(*buffer, plane)) {
        return std::make_shared<PixelBufferPlaneTarget>(device, std::move(buffer), plane, std::move(resident), true);
    }
    // The plane's present pixels are not uploaded here, yet the write-back copies the full
    // texture, so the GPU work has to cover every pixel.
    auto texture = device->newTexture(TextureDescriptor::texture2D(format, geometry.width, geometry.height,
                                                                   TextureUsageShaderRead | TextureUsageShaderWrite),
                                      error);
    if (!texture) return nullptr;
    return std::make_shared<PixelBufferPlaneTarget>(device, std::move(buffer), plane, std::move(texture));
}

bool PixelBufferPlaneTarget::encodeWriteBack(CommandBuffer& commandBuffer, Error* error) {
    if (onDevice_) return true;
    const int width = texture_->width(), height = texture_->height();
    // Staging rows are tightly packed: 960 pixels of two bytes each take 1920 bytes, whatever
    // padding the plane has.
    const std::size_t rowBytes = static_cast<std::size_t>(width) * bytesPerPixel(texture_->pixelFormat());
    countPixelBytesThroughMemory(rowBytes * static_cast<std::size_t>(height));
    auto staging = device_->newBuffer(rowBytes * static_cast<std::size_t>(height), error);
    if (!staging) return false;
    auto blit = commandBuffer.blitCommandEncoder();
    if (!blit) return platform::fail(error, gpuError(GpuErrorCode::InvalidArgument, "command buffer committed"));
    blit->copyFromTextureToBuffer(texture_, Region::make2D(0, 0, width, height), staging, 0, rowBytes);
    blit->endEncoding();
    // Captures copies of what it needs instead of this, so it does not rely on the target still
    // existing when the GPU finishes.
    commandBuffer.addCompletedHandler([staging, buffer = buffer_, plane = plane_, rowBytes, height](CommandBuffer& cb) {
        if (cb.status() != CommandBufferStatus::Completed) return;
        if (buffer->lockBaseAddress(0) != 0) return;
        PlaneGeometry geometry;
        // The geometry is read again under the lock, and the row test keeps each memcpy inside one
        // row of the plane.
        if (planeGeometry(*buffer, plane, &geometry) && geometry.bytesPerRow >= rowBytes) {
            const auto* from = static_cast<const std::uint8_t*>(staging->contents());
            std::uint8_t* to = planeBase(*buffer, plane);
            // The strides may differ: with 1920 packed bytes and 2048 per plane row, row 2 is read
            // at offset 3840 and written at 4096, leaving the padding alone.
            for (int y = 0; y < height; ++y) {
                std::memcpy(to + static_cast<std::size_t>(y) * geometry.bytesPerRow,
                            from + static_cast<std::size_t>(y) * rowBytes, rowBytes);
            }
        }
        buffer->unlockBaseAddress(0);
    });
    return true;
}

}  // namespace platform::gpu
