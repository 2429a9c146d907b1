#include "engine/PresentedImage.hpp"

bool PresentedImage::isValid() const {
    if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) return false;
    if (!pixels) return false;
    const std::size_t row = static_cast<std::size_t>(width) * bytesPerPixel(format);
    if (stride < row) return false;
    // Sizes are bounded by kMaxSide, so neither product can overflow.
    const std::size_t needed = stride * static_cast<std::size_t>(height - 1) + row;
    return pixels->size() >= needed;
}
