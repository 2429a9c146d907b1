#include "platform/GpuTextureCache.hpp"

#include "DeviceCore.hpp"
#include "GlFormats.hpp"
#include "platform/GpuDevice.hpp"

#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

namespace platform::gpu {

namespace detail {

// Idle textures kept per format and size, and idle staging buffers: enough
// for a few pictures in flight, without holding on to a burst's worth.
constexpr std::size_t kMaxIdleTexturesPerKey = 6;
constexpr std::size_t kMaxIdleStagingBuffers = 6;

struct TextureCacheState : std::enable_shared_from_this<TextureCacheState> {
    std::shared_ptr<Device> device;
    mutable std::mutex mutex;
    using Key = std::tuple<PixelFormat, int, int>;
    std::map<Key, std::vector<std::shared_ptr<Texture>>> idleTextures;  // guarded by mutex
    std::vector<std::shared_ptr<Buffer>> idleStaging;                  // guarded by mutex

    std::shared_ptr<Texture> takeTexture(const PlaneUpload& plane, Error* error) {
        std::shared_ptr<Texture> texture;
        {
            std::lock_guard lock(mutex);
            auto& idle = idleTextures[Key{plane.format, plane.width, plane.height}];
            if (!idle.empty()) {
                texture = std::move(idle.back());
                idle.pop_back();
            }
        }
        if (!texture) {
            texture = device->newTexture(
                TextureDescriptor::texture2D(plane.format, plane.width, plane.height,
                                             TextureUsageShaderRead | TextureUsageShaderWrite),
                error);
            if (!texture) return nullptr;
        }
        // The caller's reference hands the texture back here when it goes.
        std::weak_ptr<TextureCacheState> weak = weak_from_this();
        Texture* raw = texture.get();
        return std::shared_ptr<Texture>(raw, [weak, texture](Texture*) mutable {
            if (auto self = weak.lock()) {
                std::lock_guard lock(self->mutex);
                auto& idle = self->idleTextures[Key{texture->pixelFormat(), texture->width(), texture->height()}];
                if (idle.size() < kMaxIdleTexturesPerKey) idle.push_back(std::move(texture));
            }
        });
    }

    std::shared_ptr<Buffer> takeStaging(std::size_t length, Error* error) {
        {
            std::lock_guard lock(mutex);
            for (auto it = idleStaging.begin(); it != idleStaging.end(); ++it) {
                if ((*it)->length() >= length) {
                    auto buffer = std::move(*it);
                    idleStaging.erase(it);
                    return buffer;
                }
            }
        }
        return device->newBuffer(length, error);
    }

    void returnStaging(std::shared_ptr<Buffer> buffer) {
        std::lock_guard lock(mutex);
        if (idleStaging.size() < kMaxIdleStagingBuffers) idleStaging.push_back(std::move(buffer));
    }
};

}  // namespace detail

namespace {

bool validPlane(const PlaneUpload& p) {
    const std::size_t bpp = bytesPerPixel(p.format);
    return p.data && bpp > 0 && p.width > 0 && p.height > 0 && p.width <= kMaxTextureDimension &&
           p.height <= kMaxTextureDimension && p.bytesPerRow >= bpp * static_cast<std::size_t>(p.width);
}

}  // namespace

std::shared_ptr<TextureCache> TextureCache::create(std::shared_ptr<Device> device, Error* error) {
    if (!device || !device->isAvailable()) {
        platform::fail(error, gpuError(GpuErrorCode::DeviceUnavailable, "GPU device unavailable"));
        return nullptr;
    }
    return std::make_shared<TextureCache>(std::move(device));
}

TextureCache::TextureCache(std::shared_ptr<Device> device) : state_(std::make_shared<detail::TextureCacheState>()) {
    state_->device = std::move(device);
}

TextureCache::~TextureCache() = default;

std::shared_ptr<Texture> TextureCache::uploadPlane(const PlaneUpload& plane, Error* error) {
    auto textures = uploadPlanes({plane}, error);
    return textures.empty() ? nullptr : textures.front();
}

std::vector<std::shared_ptr<Texture>> TextureCache::uploadPlanes(const std::vector<PlaneUpload>& planes, Error* error) {
    if (planes.empty() || planes.size() > kMaxPlanes) {
        platform::fail(error, gpuError(GpuErrorCode::InvalidArgument, "a picture has one to three planes"));
        return {};
    }
    std::size_t total = 0;
    for (const auto& p : planes) {
        if (!validPlane(p)) {
            platform::fail(error, gpuError(GpuErrorCode::InvalidArgument, "invalid plane"));
            return {};
        }
        total += bytesPerPixel(p.format) * static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height);
    }
    auto& device = state_->device;
    if (!device->isAvailable()) {
        platform::fail(error, gpuError(GpuErrorCode::DeviceUnavailable, "GPU device unavailable"));
        return {};
    }
    std::vector<std::shared_ptr<Texture>> textures;
    for (const auto& p : planes) {
        auto texture = state_->takeTexture(p, error);
        if (!texture) return {};
        textures.push_back(std::move(texture));
    }
    auto staging = state_->takeStaging(total, error);
    if (!staging) return {};

    // Tightly packed rows in the staging buffer, copied on this thread.
    auto* out = static_cast<std::uint8_t*>(staging->contents());
    std::vector<std::size_t> offsets;
    std::size_t offset = 0;
    for (const auto& p : planes) {
        const std::size_t row = bytesPerPixel(p.format) * static_cast<std::size_t>(p.width);
        offsets.push_back(offset);
        const auto* in = static_cast<const std::uint8_t*>(p.data);
        if (p.bytesPerRow == row) {
            std::memcpy(out + offset, in, row * static_cast<std::size_t>(p.height));
        } else {
            for (int y = 0; y < p.height; ++y) std::memcpy(out + offset + row * y, in + p.bytesPerRow * y, row);
        }
        offset += row * static_cast<std::size_t>(p.height);
    }

    device->core()->post([state = state_, staging, textures, offsets, planes] {
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, staging->glName());
        for (std::size_t i = 0; i < planes.size(); ++i) {
            const auto gl = detail::glFormat(planes[i].format);
            glTextureSubImage2D(textures[i]->glName(), 0, 0, 0, planes[i].width, planes[i].height, gl.clientFormat,
                                gl.clientType, reinterpret_cast<const void*>(offsets[i]));
        }
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
        // The staging buffer is written again only after the GPU has read it.
        state->device->core()->afterGpu([state, staging] { state->returnStaging(staging); });
    });
    return textures;
}

void TextureCache::flush() {
    std::lock_guard lock(state_->mutex);
    state_->idleTextures.clear();
    state_->idleStaging.clear();
}

std::size_t TextureCache::idleTextureCount() const {
    std::lock_guard lock(state_->mutex);
    std::size_t n = 0;
    for (const auto& [key, idle] : state_->idleTextures) n += idle.size();
    return n;
}

}  // namespace platform::gpu
