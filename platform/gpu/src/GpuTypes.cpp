/*
 * Describes each pixel format through parallel switches: its size in bytes, its channel count, its
 * printable name and its GL triple. A format added to the enum needs a case in all four, or it
 * falls through to the same answer as Invalid. The file also wraps a GPU error code into the
 * general Error type.
 */
#include "platform/GpuTypes.hpp"

#include "GlFormats.hpp"

namespace platform::gpu {

// Channels times bytes per channel: RGBA16Float is 4 x 2 = 8, RG8Unorm is 2 x 1 = 2.
std::size_t bytesPerPixel(PixelFormat format) {
    switch (format) {
    case PixelFormat::R8Unorm: return 1;
    case PixelFormat::RG8Unorm: return 2;
    case PixelFormat::R16Unorm: return 2;
    case PixelFormat::RG16Unorm: return 4;
    case PixelFormat::RGBA8Unorm: return 4;
    case PixelFormat::BGRA8Unorm: return 4;
    case PixelFormat::R16Float: return 2;
    case PixelFormat::RGBA16Float: return 8;
    case PixelFormat::Invalid: break;
    }
    // Zero marks a format with no storage, so callers must test for it before dividing by the
    // result.
    return 0;
}

int channelCount(PixelFormat format) {
    switch (format) {
    case PixelFormat::R8Unorm:
    case PixelFormat::R16Unorm:
    case PixelFormat::R16Float: return 1;
    case PixelFormat::RG8Unorm:
    case PixelFormat::RG16Unorm: return 2;
    case PixelFormat::RGBA8Unorm:
    case PixelFormat::BGRA8Unorm:
    case PixelFormat::RGBA16Float: return 4;
    case PixelFormat::Invalid: break;
    }
    return 0;
}

const char* pixelFormatName(PixelFormat format) {
    switch (format) {
    case PixelFormat::R8Unorm: return "R8Unorm";
    case PixelFormat::RG8Unorm: return "RG8Unorm";
    case PixelFormat::R16Unorm: return "R16Unorm";
    case PixelFormat::RG16Unorm: return "RG16Unorm";
    case PixelFormat::RGBA8Unorm: return "RGBA8Unorm";
    case PixelFormat::BGRA8Unorm: return "BGRA8Unorm";
    case PixelFormat::R16Float: return "R16Float";
    case PixelFormat::RGBA16Float: return "RGBA16Float";
    case PixelFormat::Invalid: break;
    }
    return "Invalid";
}

// The code becomes a 64-bit integer under the GPU error domain, and the last member stays empty.
Error gpuError(GpuErrorCode code, std::string description) {
    return Error{kGpuErrorDomain, static_cast<std::int64_t>(code), std::move(description), {}};
}

namespace detail {

GlFormat glFormat(PixelFormat format) {
    switch (format) {
    case PixelFormat::R8Unorm: return {GL_R8, GL_RED, GL_UNSIGNED_BYTE};
    case PixelFormat::RG8Unorm: return {GL_RG8, GL_RG, GL_UNSIGNED_BYTE};
    case PixelFormat::R16Unorm: return {GL_R16, GL_RED, GL_UNSIGNED_SHORT};
    case PixelFormat::RG16Unorm: return {GL_RG16, GL_RG, GL_UNSIGNED_SHORT};
    case PixelFormat::RGBA8Unorm: return {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE};
    // Desktop GL has no sized BGRA internal format, so storage is RGBA8 and GL swaps red and blue
    // during transfers.
    case PixelFormat::BGRA8Unorm: return {GL_RGBA8, GL_BGRA, GL_UNSIGNED_BYTE};
    case PixelFormat::R16Float: return {GL_R16F, GL_RED, GL_HALF_FLOAT};
    case PixelFormat::RGBA16Float: return {GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT};
    case PixelFormat::Invalid: break;
    }
    return {};
}

}  // namespace detail
}  // namespace platform::gpu
