/*
 * Uploads the planes of a picture into textures that are recycled by format and size. The upload
 * method checks the planes, takes a texture for each, and then has the device thread read either
 * the caller's rows directly or a staging buffer they were packed into. Textures come back through
 * the deleter of the pointer handed out, staging buffers once the GPU is done with them. Both
 * pools sit in a shared state object under one mutex; posted work holds that state strongly and
 * handed-out textures only weakly, so either may outlive the TextureCache.
 */
#include "platform/GpuTextureCache.hpp"

#include "DeviceCore.hpp"
#include "GlFormats.hpp"
#include "Interleave.hpp"
#include "platform/GpuDevice.hpp"
#include "platform/ThreadSafety.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>

namespace platform::gpu {

namespace detail {

// Idle textures are kept per format and size up to the most of that kind ever
// in use at once, so steady playback reuses the same few and never allocates;
// the cap bounds what a burst can leave behind. Idle staging buffers likewise.
constexpr std::size_t kMaxIdleStagingBuffers = 6;

struct TextureCacheState : std::enable_shared_from_this<TextureCacheState> {
    using Key = std::tuple<PixelFormat, int, int>;
    struct Kind {
        std::vector<std::shared_ptr<Texture>> idle;
        std::size_t live = 0;  // handed out, not yet returned
        std::size_t peak = 0;  // most ever live at once
    };
    std::shared_ptr<Device> device;
    mutable platform::Mutex mutex;
    std::map<Key, Kind> textures GUARDED_BY(mutex);
    std::vector<std::shared_ptr<Buffer>> idleStaging GUARDED_BY(mutex);
    // Interleaved planes put together for an upload in place: the device
    // thread's alone, and free again once the upload call returns (the
    // driver has copied the rows by then).
    std::vector<std::uint8_t> interleaved;

    std::shared_ptr<Texture> takeTexture(const PlaneUpload& plane, Error* error) {
        const Key key{plane.format, plane.width, plane.height};
        std::shared_ptr<Texture> texture;
        {
            platform::MutexLock lock(mutex);
            Kind& kind = textures[key];
            if (!kind.idle.empty()) {
                texture = std::move(kind.idle.back());
                kind.idle.pop_back();
            }
            // Counted before a new texture exists, in the same locked step as the idle search; a
            // failed allocation below takes the live count back.
            kind.peak = std::max(kind.peak, ++kind.live);
        }
        if (!texture) {
            texture = device->newTexture(
                TextureDescriptor::texture2D(plane.format, plane.width, plane.height,
                                             TextureUsageShaderRead | TextureUsageShaderWrite),
                error);
            if (!texture) {
                platform::MutexLock lock(mutex);
                --textures[key].live;
                return nullptr;
            }
        }
        // The caller's reference hands the texture back here when it goes.
        std::weak_ptr<TextureCacheState> weak = weak_from_this();
        Texture* raw = texture.get();
        // The pointer handed out has the same address but its own ownership: its deleter keeps the
        // real reference and passes it to giveBack. The weak link stops a texture from keeping the
        // cache state alive; if the state is gone, the texture goes with the deleter.
        return std::shared_ptr<Texture>(raw, [weak, key, texture](Texture*) mutable {
            if (auto self = weak.lock()) self->giveBack(key, std::move(texture));
        });
    }

    void giveBack(const Key& key, std::shared_ptr<Texture> texture) {
        platform::MutexLock lock(mutex);
        Kind& kind = textures[key];
        if (kind.live > 0) --kind.live;
        // The live count has already dropped by one here. With a peak of 3 and a cap no lower,
        // three textures returned in turn each see a sum of 2 and are kept; what exceeds
        // kMaxTexturesPerKind is let go.
        if (kind.idle.size() + kind.live < std::min(kind.peak, TextureCache::kMaxTexturesPerKind))
            kind.idle.push_back(std::move(texture));
    }

    std::shared_ptr<Buffer> takeStaging(std::size_t length, Error* error) {
        {
            platform::MutexLock lock(mutex);
            for (auto it = idleStaging.begin(); it != idleStaging.end(); ++it) {
                // First fit, not best fit: a small picture may take a large buffer, and newBuffer
                // runs only when none is long enough.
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
        platform::MutexLock lock(mutex);
        if (idleStaging.size() < kMaxIdleStagingBuffers) idleStaging.push_back(std::move(buffer));
    }
};

}  // namespace detail

namespace {

bool interleaves(const PlaneUpload& p) { return p.secondData != nullptr; }

// The upload code divides by the pixel size and copies a full row's bytes from each source row, so
// a zero pixel size or too short a stride is refused here. An interleaving plane is measured per
// source: at 960 texels RG8Unorm needs 960 bytes per row from each, RG16Unorm 1920.
bool validPlane(const PlaneUpload& p) {
    const std::size_t bpp = bytesPerPixel(p.format);
    if (!p.data || bpp == 0 || p.width <= 0 || p.height <= 0 || p.width > kMaxTextureDimension ||
        p.height > kMaxTextureDimension)
        return false;
    const std::size_t width = static_cast<std::size_t>(p.width);
    if (!interleaves(p)) return p.bytesPerRow >= bpp * width;
    // Two one-component sources of half the texel each.
    return (p.format == PixelFormat::RG8Unorm || p.format == PixelFormat::RG16Unorm) &&
           p.bytesPerRow >= bpp / 2 * width && p.secondBytesPerRow >= bpp / 2 * width;
}

// The rows of an interleaved plane into out, tightly packed: each texel its
// first component from data and its second from secondData.
void interleaveRows(const PlaneUpload& p, std::uint8_t* out) {
    const std::size_t width = static_cast<std::size_t>(p.width);
    // The output row holds both components, so 960 RG8Unorm texels make 1920 bytes; out must have
    // room for this times the height.
    const std::size_t row = bytesPerPixel(p.format) * width;
    const auto* first = static_cast<const std::uint8_t*>(p.data);
    const auto* second = static_cast<const std::uint8_t*>(p.secondData);
    for (int y = 0; y < p.height; ++y) {
        const std::size_t yy = static_cast<std::size_t>(y);
        if (p.format == PixelFormat::RG8Unorm)
            detail::interleave8(first + p.bytesPerRow * yy, second + p.secondBytesPerRow * yy, width, out + row * yy);
        else
            detail::interleave16(first + p.bytesPerRow * yy, second + p.secondBytesPerRow * yy, width, out + row * yy);
    }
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
    return upload(planes, nullptr, error);
}

std::vector<std::shared_ptr<Texture>> TextureCache::uploadPlanesInPlace(const std::vector<PlaneUpload>& planes,
                                                                        std::shared_ptr<const void> keeper,
                                                                        Error* error) {
    // A non-null keeper is what selects the in-place route in upload, so a caller without one gets
    // a dummy. Nothing then holds the rows, and the caller must keep them valid until the posted
    // upload has run.
    if (!keeper) keeper = std::make_shared<int>(0);
    return upload(planes, std::move(keeper), error);
}

std::vector<std::shared_ptr<Texture>> TextureCache::upload(const std::vector<PlaneUpload>& planes,
                                                           std::shared_ptr<const void> keeper, Error* error) {
    if (planes.empty() || planes.size() > kMaxPlanes) {
        platform::fail(error, gpuError(GpuErrorCode::InvalidArgument, "a picture has one to three planes"));
        return {};
    }
    std::size_t total = 0;
    bool rowsInPixels = true;
    for (const auto& p : planes) {
        if (!validPlane(p)) {
            platform::fail(error, gpuError(GpuErrorCode::InvalidArgument, "invalid plane"));
            return {};
        }
        // Bytes of the tightly packed picture, without source padding: a 1920x1080 one-byte plane
        // and a 960x540 RG8Unorm plane give 2073600 + 1036800 = 3110400.
        total += bytesPerPixel(p.format) * static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height);
        // GL_UNPACK_ROW_LENGTH counts pixels, so a stride of 1923 bytes with 2-byte pixels cannot
        // be expressed and rules out the in-place route for the whole picture. Interleaving planes
        // are exempt because they are woven into packed rows first.
        rowsInPixels = rowsInPixels && (interleaves(p) || p.bytesPerRow % bytesPerPixel(p.format) == 0);
    }
    auto& device = state_->device;
    if (!device->isAvailable()) {
        platform::fail(error, gpuError(GpuErrorCode::DeviceUnavailable, "GPU device unavailable"));
        return {};
    }
    std::vector<std::shared_ptr<Texture>> textures;
    for (const auto& p : planes) {
        auto texture = state_->takeTexture(p, error);
        // Textures already taken for earlier planes go back to the pool as the vector is
        // destroyed.
        if (!texture) return {};
        textures.push_back(std::move(texture));
    }

    if (keeper && rowsInPixels) {
        // Straight from the caller's memory: the driver copies the rows as the
        // call is issued, and the keeper goes right after, on this thread.
        device->core()->post([state = state_, textures, planes, keeper = std::move(keeper)]() mutable {
            // With an unpack buffer bound, GL would read the row pointer as an offset into that
            // buffer.
            glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
            glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
            for (std::size_t i = 0; i < planes.size(); ++i) {
                const auto gl = detail::glFormat(planes[i].format);
                const void* rows = planes[i].data;
                std::size_t bytesPerRow = planes[i].bytesPerRow;
                if (interleaves(planes[i])) {
                    bytesPerRow = bytesPerPixel(planes[i].format) * static_cast<std::size_t>(planes[i].width);
                    // One scratch vector serves the interleaving planes in turn: each is uploaded
                    // before the next overwrites it, and the capacity stays for the next picture.
                    state->interleaved.resize(bytesPerRow * static_cast<std::size_t>(planes[i].height));
                    interleaveRows(planes[i], state->interleaved.data());
                    rows = state->interleaved.data();
                }
                glPixelStorei(GL_UNPACK_ROW_LENGTH, static_cast<GLint>(bytesPerRow / bytesPerPixel(planes[i].format)));
                glTextureSubImage2D(textures[i]->glName(), 0, 0, 0, planes[i].width, planes[i].height, gl.clientFormat,
                                    gl.clientType, rows);
            }
            glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
            keeper.reset();
        });
        return textures;
    }
    keeper.reset();

    auto staging = state_->takeStaging(total, error);
    if (!staging) return {};

    // Tightly packed rows in the staging buffer, copied on this thread.
    auto* out = static_cast<std::uint8_t*>(staging->contents());
    std::vector<std::size_t> offsets;
    std::size_t offset = 0;
    for (const auto& p : planes) {
        const std::size_t row = bytesPerPixel(p.format) * static_cast<std::size_t>(p.width);
        // Where this plane starts in the staging buffer; for the 3110400-byte picture above the
        // offsets are 0 and 2073600.
        offsets.push_back(offset);
        const auto* in = static_cast<const std::uint8_t*>(p.data);
        if (interleaves(p)) {
            interleaveRows(p, out + offset);
        } else if (p.bytesPerRow == row) {
            std::memcpy(out + offset, in, row * static_cast<std::size_t>(p.height));
        } else {
            for (int y = 0; y < p.height; ++y) std::memcpy(out + offset + row * y, in + p.bytesPerRow * y, row);
        }
        offset += row * static_cast<std::size_t>(p.height);
    }

    // Holding the textures and the staging buffer in the task keeps them out of the idle pools
    // until the copy has been issued, even if the caller drops its textures at once.
    device->core()->post([state = state_, staging, textures, offsets, planes] {
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, staging->glName());
        // Rows are tightly packed whatever an earlier upload left set.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        for (std::size_t i = 0; i < planes.size(); ++i) {
            const auto gl = detail::glFormat(planes[i].format);
            // With the staging buffer bound, the last argument is a byte offset into it, not an
            // address.
            glTextureSubImage2D(textures[i]->glName(), 0, 0, 0, planes[i].width, planes[i].height, gl.clientFormat,
                                gl.clientType, reinterpret_cast<const void*>(offsets[i]));
        }
        // Unbound again so that uploads from plain memory, such as Texture::replaceRegion, do not
        // read from this buffer.
        glBindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
        // The staging buffer is written again only after the GPU has read it.
        state->device->core()->afterGpu([state, staging] { state->returnStaging(staging); });
    });
    return textures;
}

void TextureCache::flush() {
    {
        platform::MutexLock lock(state_->mutex);
        for (auto& [key, kind] : state_->textures) {
            kind.idle.clear();
            // Restarts the high-water mark at what is still out: with 2 live after a peak of 5,
            // the pool settles at 2 until more are in use at once.
            kind.peak = kind.live;
        }
        state_->idleStaging.clear();
    }
    // The weaving memory is the device thread's: it lets it go there.
    if (state_->device->isAvailable())
        state_->device->core()->post([state = state_] { std::vector<std::uint8_t>().swap(state->interleaved); });
}

// Textures still handed out are not included, and the count may be stale once the lock is
// released.
std::size_t TextureCache::idleTextureCount() const {
    platform::MutexLock lock(state_->mutex);
    std::size_t n = 0;
    for (const auto& [key, kind] : state_->textures) n += kind.idle.size();
    return n;
}

}  // namespace platform::gpu
