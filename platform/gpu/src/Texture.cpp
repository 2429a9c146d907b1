/*
 * Owns a GL texture name and copies pixel regions between the texture and the caller's memory.
 * Both directions check their arguments against the descriptor first, then make the GL calls
 * through the device core's runSync. Deletion is posted to the core with the name copied, because
 * the object may be gone when the task runs.
 */
#include "platform/GpuTexture.hpp"

#include "DeviceCore.hpp"
#include "GlFormats.hpp"

namespace platform::gpu {

Texture::Texture(std::shared_ptr<detail::DeviceCore> core, unsigned glName, const TextureDescriptor& descriptor)
    : core_(std::move(core)), name_(glName), descriptor_(descriptor) {}

Texture::~Texture() {
    // GL names may only be deleted with the context current.
    core_->post([name = name_] { glDeleteTextures(1, &name); });
}

bool Texture::checkRegion(const Region& region, std::size_t bytesPerRow, Error* error) const {
    const std::size_t bpp = bytesPerPixel(descriptor_.pixelFormat);
    const bool inside = region.origin.x >= 0 && region.origin.y >= 0 && region.size.width > 0 &&
                        region.size.height > 0 && region.origin.x + region.size.width <= descriptor_.width &&
                        region.origin.y + region.size.height <= descriptor_.height;
    if (!inside) {
        return platform::fail(error, gpuError(GpuErrorCode::InvalidArgument, "region outside the texture"));
    }
    // GL takes the stride in whole pixels, hence the remainder test. With 4-byte pixels and a
    // width of 100, 402 bytes per row fail the remainder, 396 hold only 99 pixels, and 512 pass as
    // 128.
    if (bpp == 0 || bytesPerRow % bpp != 0 || bytesPerRow / bpp < static_cast<std::size_t>(region.size.width)) {
        return platform::fail(error, gpuError(GpuErrorCode::InvalidArgument, "bytes per row do not fit the region"));
    }
    return true;
}

bool Texture::replaceRegion(const Region& region, const void* bytes, std::size_t bytesPerRow, Error* error) {
    if (!bytes) return platform::fail(error, gpuError(GpuErrorCode::InvalidArgument, "no pixels"));
    if (!checkRegion(region, bytesPerRow, error)) return false;
    const auto gl = detail::glFormat(descriptor_.pixelFormat);
    // checkRegion has already refused a zero pixel size, so this division is defined.
    const auto rowPixels = static_cast<GLint>(bytesPerRow / bytesPerPixel(descriptor_.pixelFormat));
    return core_->runSync(
        [&] {
            glPixelStorei(GL_UNPACK_ROW_LENGTH, rowPixels);
            glTextureSubImage2D(name_, 0, region.origin.x, region.origin.y, region.size.width, region.size.height,
                                gl.clientFormat, gl.clientType, bytes);
            // Back to the default, where rows are as wide as the region, so this stride does not
            // leak into later uploads.
            glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        },
        error);
}

bool Texture::getBytes(void* dst, std::size_t bytesPerRow, const Region& region, Error* error) const {
    if (!dst) return platform::fail(error, gpuError(GpuErrorCode::InvalidArgument, "no destination"));
    if (!checkRegion(region, bytesPerRow, error)) return false;
    const auto gl = detail::glFormat(descriptor_.pixelFormat);
    const auto rowPixels = static_cast<GLint>(bytesPerRow / bytesPerPixel(descriptor_.pixelFormat));
    // Tells GL how large dst is, so that it raises an error rather than writing past the end. The
    // caller's memory is taken to hold the full stride for each row.
    const auto size = static_cast<GLsizei>(bytesPerRow * static_cast<std::size_t>(region.size.height));
    return core_->runSync(
        [&] {
            glPixelStorei(GL_PACK_ROW_LENGTH, rowPixels);
            glGetTextureSubImage(name_, 0, region.origin.x, region.origin.y, 0, region.size.width,
                                 region.size.height, 1, gl.clientFormat, gl.clientType, size, dst);
            glPixelStorei(GL_PACK_ROW_LENGTH, 0);
        },
        error);
}

}  // namespace platform::gpu
