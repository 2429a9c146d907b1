/*
 * Saves a drawn texture as a PNG in three steps that must run in order. A blit into a second
 * texture is encoded on the caller's command buffer, the finished copy is read into CPU memory as
 * a DrawnPicture, and that picture is converted to 8-bit sRGB, encoded and written. The functions
 * share no state: the copy and the picture pass through the caller, who also submits the command
 * buffer between the first two steps.
 */
#include "output/RenderDump.hpp"

#include "output/PictureToSrgb.hpp"

#include "platform/GpuDrawnPixels.hpp"
#include "platform/Log.hpp"
#include "platform/ReplaceFile.hpp"

#include <cstring>

namespace qx {

using namespace platform::gpu;

// Any other pixel format, an empty size or a short buffer returns the default result, so the
// caller gets no separate sign that nothing was measured.
ExtendedRangePeak extendedRangePeak(const DrawnPicture& picture) {
    ExtendedRangePeak result;
    if (picture.format != PixelFormat::RGBA16Float || picture.width <= 0 || picture.height <= 0) return result;
    const std::size_t count = static_cast<std::size_t>(picture.width) * static_cast<std::size_t>(picture.height);
    if (picture.pixels.size() < count * 8) return result;
    std::size_t aboveWhite = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::uint16_t h[3];
        // Pixels are 8 bytes apart without row padding: pixel 3 starts at byte 24, and its alpha
        // at bytes 30-31 is not read.
        std::memcpy(h, picture.pixels.data() + i * 8, sizeof h);
        const float r = halfToFloat(h[0]), g = halfToFloat(h[1]), b = halfToFloat(h[2]);
        for (const float v : {r, g, b})
            if (v > result.peak) result.peak = v;  // NaN never wins
        if (g > 1.0f) ++aboveWhite;
    }
    // The size check above keeps count above zero here; 25 counted pixels out of 200 give 12.5.
    result.percentAboveWhite = 100.0 * static_cast<double>(aboveWhite) / static_cast<double>(count);
    return result;
}

// Only encodes the copy; its pixels are valid once the GPU has completed cb. On failure it returns
// null and writes the reason through why, which must not be null.
std::shared_ptr<Texture> encodeRenderDumpCopy(Device& device, CommandBuffer& cb, const std::shared_ptr<Texture>& source,
                                              std::string* why) {
    if (!source) {
        *why = "the drawable has no texture";
        return nullptr;
    }
    platform::Error error;
    // Same format and size as the source, because a blit copies raw texels without converting or
    // scaling.
    auto copy = device.newTexture(
        TextureDescriptor::texture2D(source->pixelFormat(), source->width(), source->height(), TextureUsageShaderRead),
        &error);
    if (!copy) {
        *why = "no copy texture: " + error.localizedDescription;
        return nullptr;
    }
    auto blit = cb.blitCommandEncoder();
    if (!blit) {
        *why = "no blit encoder";
        return nullptr;
    }
    blit->copyFromTexture(source, Region::make2D(0, 0, source->width(), source->height()), copy, Origin{0, 0});
    blit->endEncoding();
    return copy;
}

std::optional<DrawnPicture> readRenderDumpCopy(const Texture& copy, std::string colorSpace, double potentialHeadroom,
                                               std::string* why) {
    DrawnPicture picture;
    picture.width = copy.width();
    picture.height = copy.height();
    picture.format = copy.pixelFormat();
    picture.colorSpace = std::move(colorSpace);
    picture.potentialHeadroom = potentialHeadroom;
    // Rows are tightly packed, as extendedRangePeak expects: 100 RGBA16Float pixels take 800
    // bytes.
    const std::size_t bytesPerRow = bytesPerPixel(picture.format) * static_cast<std::size_t>(picture.width);
    picture.pixels.resize(bytesPerRow * static_cast<std::size_t>(picture.height));
    platform::Error error;
    if (!copy.getBytes(picture.pixels.data(), bytesPerRow, Region::make2D(0, 0, picture.width, picture.height),
                       &error)) {
        *why = "the copy could not be read: " + error.localizedDescription;
        return std::nullopt;
    }
    return picture;
}

bool writeRenderDump(const DrawnPicture& picture, const std::string& path, std::uint32_t logId) {
    if (picture.format == PixelFormat::RGBA16Float) {
        const ExtendedRangePeak p = extendedRangePeak(picture);
        // The nits figure counts 1.0 as 100 nits, so a peak of 2.5 logs as 250.
        platform::log::printf("[c%u][Renderer] render dump peak=%.4f (%.0f nits) above_white=%.2f%%", logId, p.peak,
                              static_cast<double>(p.peak) * 100.0, p.percentAboveWhite);
    }
    std::string error;
    const std::size_t bytesPerRow = bytesPerPixel(picture.format) * static_cast<std::size_t>(picture.width);
    auto rgb = drawnPixelsToSrgb8(picture.colorSpace, picture.potentialHeadroom, picture.format,
                                  picture.pixels.data(), bytesPerRow, picture.width, picture.height, &error);
    std::optional<std::vector<std::uint8_t>> png;
    // A failed conversion leaves png empty too, so the branch below reports either failure with
    // the text in error.
    if (rgb) png = encodeSrgbPNG(*rgb, picture.width, picture.height, &error);
    if (!png) {
        platform::log::printf("[c%u][Renderer] render dump not written to %s: encoding failed for pixel format %u (%s)",
                              logId, path.c_str(), static_cast<unsigned>(picture.format), error.c_str());
        return false;
    }
    // A nonzero result is an errno value, which strerror turns into text.
    if (const int e = platform::replaceFileContents(path, *png)) {
        platform::log::printf("[c%u][Renderer] render dump not written to %s: %s", logId, path.c_str(),
                              std::strerror(e));
        return false;
    }
    platform::log::printf("[c%u][Renderer] render dump saved to %s (%dx%d)", logId, path.c_str(), picture.width,
                          picture.height);
    return true;
}

}  // namespace qx
