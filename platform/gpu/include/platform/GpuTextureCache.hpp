// platform::gpu::TextureCache: turns the planes of a picture in memory into
// textures, uploading through pixel-unpack buffers. The caller's thread copies
// the rows into a mapped staging buffer; the device thread then fills the
// texture from it, ordered before any command buffer committed afterwards, so
// a texture can be used in the next pass without waiting.
//
// Textures are recycled: a texture whose last reference goes (the pending
// upload holds one until the device thread has issued it) returns to the
// cache and serves the next plane of the same format and size; flush() lets
// the idle ones go (a session change). Any thread may call any method.
#pragma once

#include "platform/GpuTexture.hpp"
#include "platform/GpuTypes.hpp"

#include <cstddef>
#include <memory>
#include <vector>

namespace platform::gpu {

class Device;
namespace detail { struct TextureCacheState; }

// One plane as it lies in memory: rows bytesPerRow apart, each width pixels of
// the format (for example NV12: R8Unorm luma, RG8Unorm chroma at half size;
// P010: R16Unorm and RG16Unorm).
struct PlaneUpload {
    const void* data = nullptr;
    std::size_t bytesPerRow = 0;
    int width = 0;
    int height = 0;
    PixelFormat format = PixelFormat::Invalid;
};

class TextureCache {
public:
    // Pictures have at most three planes.
    static constexpr std::size_t kMaxPlanes = 3;

    static std::shared_ptr<TextureCache> create(std::shared_ptr<Device> device, Error* error = nullptr);
    explicit TextureCache(std::shared_ptr<Device> device);
    ~TextureCache();
    TextureCache(const TextureCache&) = delete;
    TextureCache& operator=(const TextureCache&) = delete;

    // One texture per plane, in plane order; empty with *error set when a
    // plane is invalid or the device is unavailable (nothing is uploaded then).
    // The caller may reuse its memory as soon as this returns.
    std::vector<std::shared_ptr<Texture>> uploadPlanes(const std::vector<PlaneUpload>& planes, Error* error = nullptr);
    std::shared_ptr<Texture> uploadPlane(const PlaneUpload& plane, Error* error = nullptr);

    // Lets the recycled textures and staging buffers go.
    void flush();
    // Idle textures kept for reuse.
    std::size_t idleTextureCount() const;

private:
    std::shared_ptr<detail::TextureCacheState> state_;
};

}  // namespace platform::gpu
