#include "platform/GpuPixelBufferTextures.hpp"

#include "platform/GpuResidentPlanes.hpp"
#include "platform/PixelFormat.hpp"

namespace platform::gpu {

namespace {

// Texture format of one plane from its bits per sample block: a block is one
// pixel of the plane (interleaved chroma counts both components).
PixelFormat planeFormat(int bitsPerBlock) {
    switch (bitsPerBlock) {
    case 8: return PixelFormat::R8Unorm;
    case 16: return PixelFormat::RG8Unorm;  // two 8-bit components (CbCr)
    default: return PixelFormat::Invalid;
    }
}

PixelFormat planeFormat16(int bitsPerBlock) {
    switch (bitsPerBlock) {
    case 16: return PixelFormat::R16Unorm;
    case 32: return PixelFormat::RG16Unorm;
    default: return PixelFormat::Invalid;
    }
}

}  // namespace

std::vector<PlaneUpload> planeUploadsForPixelBuffer(const PixelBuffer& buffer) {
    const OSType code = buffer.pixelFormatType();
    auto description = pixelFormatDescription(code);
    if (!description) return {};

    std::vector<PlaneUpload> planes;
    if (description->planes.empty()) {
        PixelFormat format = PixelFormat::Invalid;
        if (code == kCVPixelFormatType_32BGRA) format = PixelFormat::BGRA8Unorm;
        if (code == kCVPixelFormatType_64RGBAHalf) format = PixelFormat::RGBA16Float;
        if (format == PixelFormat::Invalid) return {};
        planes.push_back({nullptr, buffer.bytesPerRow(), buffer.width(), buffer.height(), format});
        return planes;
    }
    if (description->planes.size() > TextureCache::kMaxPlanes || buffer.planeCount() != description->planes.size()) return {};

    // 10-bit formats keep their samples in 16-bit words, as do the 16-bit
    // three-plane formats: a plane is 16-bit when its block is twice the
    // 8-bit layout of the same component count.
    const bool wide = description->planes[0].bitsPerBlock >= 16;
    for (std::size_t i = 0; i < description->planes.size(); ++i) {
        const int bits = description->planes[i].bitsPerBlock;
        PixelFormat format = wide ? planeFormat16(bits) : planeFormat(bits);
        if (format == PixelFormat::Invalid) return {};
        planes.push_back({nullptr, buffer.bytesPerRowOfPlane(i), buffer.widthOfPlane(i), buffer.heightOfPlane(i), format});
    }
    return planes;
}

namespace {

// The two chroma planes of a three-plane layout as one plane to interleave,
// when both are one-component planes of one size: the first keeps its rows,
// the second's become the texture's second component.
void interleaveChroma(std::vector<PlaneUpload>& planes) {
    if (planes.size() != 3) return;
    const PlaneUpload& cb = planes[1];
    const PlaneUpload& cr = planes[2];
    if (cb.format != cr.format || cb.width != cr.width || cb.height != cr.height) return;
    PixelFormat both = PixelFormat::Invalid;
    if (cb.format == PixelFormat::R8Unorm) both = PixelFormat::RG8Unorm;
    if (cb.format == PixelFormat::R16Unorm) both = PixelFormat::RG16Unorm;
    if (both == PixelFormat::Invalid) return;
    PlaneUpload chroma = cb;
    chroma.format = both;
    chroma.secondData = cr.data;
    chroma.secondBytesPerRow = cr.bytesPerRow;
    planes.resize(1);
    planes.push_back(chroma);
}

// Every plane (only < 0) or the one plane only.
std::vector<std::shared_ptr<Texture>> uploadPixelBuffer(TextureCache& cache, const PixelBufferRef& buffer, int only,
                                                        ChromaTextures chroma, Error* error) {
    if (!buffer) {
        if (error) *error = gpuError(GpuErrorCode::InvalidArgument, "no pixel buffer");
        return {};
    }
    std::vector<PlaneUpload> planes = planeUploadsForPixelBuffer(*buffer);
    if (planes.empty()) {
        if (error) {
            *error = gpuError(GpuErrorCode::InvalidArgument,
                              "pixel format " + fourCCString(buffer->pixelFormatType()) + " has no texture form");
        }
        return {};
    }
    if (only >= 0 && static_cast<std::size_t>(only) >= planes.size()) {
        if (error) *error = gpuError(GpuErrorCode::InvalidArgument, "no such plane");
        return {};
    }
    if (buffer->lockBaseAddress(kCVPixelBufferLock_ReadOnly) != 0) {
        if (error) *error = gpuError(GpuErrorCode::InvalidArgument, "pixel buffer cannot be locked");
        return {};
    }
    const bool planar = buffer->planeCount() > 0;
    for (std::size_t i = 0; i < planes.size(); ++i) {
        planes[i].data = planar ? buffer->baseAddressOfPlane(i) : buffer->baseAddress();
    }
    if (only >= 0) planes = {planes[static_cast<std::size_t>(only)]};
    else if (chroma == ChromaTextures::interleaved) interleaveChroma(planes);
    for (const PlaneUpload& p : planes) {
        countPixelBytesThroughMemory(static_cast<std::uint64_t>(p.width) * static_cast<std::uint64_t>(p.height) *
                                     bytesPerPixel(p.format));
    }
    // The device thread reads the rows from the surface itself: the upload
    // holds a read lock on it until issued (pools hand out no locked surface,
    // so nothing writes it meanwhile, even once every texture is gone).
    const std::shared_ptr<IOSurface>& surface = buffer->ioSurface();
    surface->lock(kIOSurfaceLockReadOnly);
    std::shared_ptr<const void> reading(surface.get(), [surface](const void*) { surface->unlock(kIOSurfaceLockReadOnly); });
    auto textures = cache.uploadPlanesInPlace(planes, std::move(reading), error);
    buffer->unlockBaseAddress(kCVPixelBufferLock_ReadOnly);
    // Each texture uses the surface until its last reference goes, so pools
    // and decoders never hand the memory out again while a picture made from
    // it may still be drawn.
    for (auto& texture : textures) {
        Texture* raw = texture.get();
        surface->incrementUseCount();
        texture = std::shared_ptr<Texture>(raw, [inner = std::move(texture), surface](Texture*) mutable {
            inner.reset();
            surface->decrementUseCount();
        });
    }
    return textures;
}

}  // namespace

std::vector<std::shared_ptr<Texture>> texturesForPixelBuffer(TextureCache& cache, const PixelBufferRef& buffer,
                                                             Error* error) {
    return uploadPixelBuffer(cache, buffer, -1, ChromaTextures::asStored, error);
}

std::vector<std::shared_ptr<Texture>> texturesForPixelBuffer(TextureCache& cache, const PixelBufferRef& buffer,
                                                             ChromaTextures chroma, Error* error) {
    return uploadPixelBuffer(cache, buffer, -1, chroma, error);
}

std::shared_ptr<Texture> textureForPixelBufferPlane(TextureCache& cache, const PixelBufferRef& buffer,
                                                    std::size_t plane, Error* error) {
    if (plane >= TextureCache::kMaxPlanes) {
        if (error) *error = gpuError(GpuErrorCode::InvalidArgument, "no such plane");
        return nullptr;
    }
    if (buffer) {
        if (auto resident = deviceResidentPlane(*buffer, plane)) return resident;
    }
    auto textures = uploadPixelBuffer(cache, buffer, static_cast<int>(plane), ChromaTextures::asStored, error);
    return textures.empty() ? nullptr : textures.front();
}

}  // namespace platform::gpu
