// platform::gpu::Texture: a 2D texture owned by the device. Created by
// Device::newTexture; destroyed on the device thread when the last reference
// goes. replaceRegion and getBytes may be called from any thread: they run on
// the device thread after every command buffer committed before them and
// return when the copy is done.
#pragma once

#include "platform/GpuTypes.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace platform::gpu {

namespace detail { class DeviceCore; }

enum TextureUsage : std::uint32_t {
    TextureUsageShaderRead = 1,
    TextureUsageShaderWrite = 2,   // image stores in compute kernels
    TextureUsageRenderTarget = 4,
};

struct TextureDescriptor {
    PixelFormat pixelFormat = PixelFormat::Invalid;
    int width = 0;
    int height = 0;
    std::uint32_t usage = TextureUsageShaderRead;

    static TextureDescriptor texture2D(PixelFormat format, int width, int height,
                                       std::uint32_t usage = TextureUsageShaderRead) {
        return TextureDescriptor{format, width, height, usage};
    }
};

class Texture {
public:
    Texture(std::shared_ptr<detail::DeviceCore> core, unsigned glName, const TextureDescriptor& descriptor);
    ~Texture();
    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;

    PixelFormat pixelFormat() const { return descriptor_.pixelFormat; }
    int width() const { return descriptor_.width; }
    int height() const { return descriptor_.height; }
    std::uint32_t usage() const { return descriptor_.usage; }

    // Copies rows of client pixels (in the format's byte order; BGRA8 as B, G,
    // R, A) into the region. bytesPerRow must be a whole number of pixels and
    // at least the region's width.
    bool replaceRegion(const Region& region, const void* bytes, std::size_t bytesPerRow, Error* error = nullptr);
    // Reads the region back into dst, rows bytesPerRow apart.
    bool getBytes(void* dst, std::size_t bytesPerRow, const Region& region, Error* error = nullptr) const;

    std::string label;

    // Device thread only.
    unsigned glName() const { return name_; }

private:
    bool checkRegion(const Region& region, std::size_t bytesPerRow, Error* error) const;

    std::shared_ptr<detail::DeviceCore> core_;
    unsigned name_;
    TextureDescriptor descriptor_;
};

}  // namespace platform::gpu
