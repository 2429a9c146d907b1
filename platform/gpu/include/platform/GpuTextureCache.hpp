// platform::gpu::TextureCache: turns the planes of a picture in memory into
// textures. uploadPlanes copies the rows on the caller's thread into a mapped
// staging buffer (a pixel-unpack buffer) the device thread fills the texture
// from; uploadPlanesInPlace lets the device thread read the caller's memory
// itself, one copy fewer, for memory that stays unchanged until then (a
// picture's surface). Either upload is ordered before any command buffer
// committed afterwards, so a texture can be used in the next pass without
// waiting.
//
// Textures are recycled: a texture whose last reference goes (the pending
// upload holds one until the device thread has issued it) returns to the
// cache and serves the next plane of the same format and size. The cache
// keeps as many of a kind as were ever in use at once (up to a cap), so steady
// playback allocates nothing; flush() lets the idle ones go (a session
// change). Any thread may call any method.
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
    // A two-component format (RG8Unorm, RG16Unorm) whose components lie in
    // two planes of one component each: data holds the first component's
    // samples, secondData the second's (rows secondBytesPerRow apart), and
    // the upload interleaves them into the texture. A three-plane picture's
    // chroma becomes one texture so: a software rasteriser filters one texel
    // of two components for about what one of one component costs.
    const void* secondData = nullptr;
    std::size_t secondBytesPerRow = 0;
};

class TextureCache {
public:
    // Pictures have at most three planes.
    static constexpr std::size_t kMaxPlanes = 3;
    // Most textures of one format and size kept (idle plus handed out): what
    // a burst beyond it leaves behind is let go as it comes back.
    static constexpr std::size_t kMaxTexturesPerKind = 12;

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
    // The same without a copy on this thread: the device thread reads the
    // planes' rows where they lie. keeper stands for the reader's hold on that
    // memory (alive, and unchanged by its owner): the cache lets it go on the
    // device thread once the upload has been issued (an interleaved plane is
    // put together there, in memory of the device thread's own). Rows whose
    // length is not a whole number of pixels go through the staging copy
    // instead (keeper goes at once then).
    std::vector<std::shared_ptr<Texture>> uploadPlanesInPlace(const std::vector<PlaneUpload>& planes,
                                                              std::shared_ptr<const void> keeper,
                                                              Error* error = nullptr);

    // Lets the recycled textures, staging buffers and weaving memory go.
    void flush();
    // Idle textures kept for reuse.
    std::size_t idleTextureCount() const;

private:
    // keeper set: in place (see uploadPlanesInPlace); null: through staging.
    std::vector<std::shared_ptr<Texture>> upload(const std::vector<PlaneUpload>& planes,
                                                 std::shared_ptr<const void> keeper, Error* error);

    std::shared_ptr<detail::TextureCacheState> state_;
};

}  // namespace platform::gpu
