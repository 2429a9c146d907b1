// Screenshots: the presented picture, read back on the CPU and turned into
// upright sRGB (convertPictureToSrgb: matrix and range, transfer undone,
// primaries to BT.709, HDR tone-mapped with the renderer's SDR mapping), so
// the PNG shows what the window shows.
#include "BrimloPlayerZovudArod/QXScreenshotPNG.hpp"

#include "output/ColorDescription.hpp"
#include "output/PictureToSrgb.hpp"

#include <png.h>

namespace qx {

// libpng's simplified writer marks non-linear 8-bit images as sRGB.
std::optional<std::vector<std::uint8_t>> encodeSrgbPNG(const std::vector<std::uint8_t>& rgb, int width, int height,
                                                       std::string* error) {
    if (width <= 0 || height <= 0 || rgb.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3) {
        if (error) *error = "the picture's size does not match its pixels";
        return std::nullopt;
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    const png_int_32 stride = width * 3;
    if (!png_image_write_get_memory_size(image, size, 0, rgb.data(), stride, nullptr)) {
        if (error) *error = std::string("the PNG could not be encoded: ") + image.message;
        png_image_free(&image);
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(size);
    if (!png_image_write_to_memory(&image, bytes.data(), &size, 0, rgb.data(), stride, nullptr)) {
        if (error) *error = std::string("the PNG could not be encoded: ") + image.message;
        png_image_free(&image);
        return std::nullopt;
    }
    bytes.resize(size);
    return bytes;
}

}  // namespace qx

std::optional<std::vector<std::uint8_t>> QXScreenshotPNG(const QXPlayerCore::PresentedPicture& picture,
                                                         std::string* error) {
    if (!picture.buffer) {
        if (error) *error = "no picture has been shown yet";
        return std::nullopt;
    }
    platform::PixelBuffer& buffer = *picture.buffer;
    qx::ColorDescription color;
    color.fullRange = qx::videoFormatTraits(buffer.pixelFormatType()).fullRange;
    qx::refineColorDescriptionFromFrame(buffer.attachments(), color);

    qx::SrgbConversion conversion;
    conversion.quarterTurns = picture.quarterTurns;
    conversion.mirrored = picture.mirrored;
    const std::optional<qx::SrgbPicture> srgb = qx::convertPictureToSrgb(buffer, color, conversion, error);
    if (!srgb) return std::nullopt;
    return qx::encodeSrgbPNG(srgb->rgb, srgb->width, srgb->height, error);
}
