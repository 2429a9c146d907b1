/*
 * Smooths a picture vertically in place, plane by plane, to blend its two fields. The public
 * function picks the sample width from the pixel format and runs the plane filter on each plane
 * while the base address is locked.
 */
#include "Deinterlace.hpp"

#include "platform/PixelFormat.hpp"

#include <cstring>
#include <vector>

namespace platform {
namespace {

template <typename T>
void filterPlane(std::uint8_t* base, std::size_t bytesPerRow, int rows, std::size_t samplesPerRow) {
    // The first and last rows lack a neighbour and stay unchanged, so fewer than three rows leave
    // nothing to filter.
    if (rows < 3) return;
    // Rows are overwritten as the filter moves down, so these hold unfiltered copies. Without them
    // each row would mix in the already filtered row above.
    std::vector<T> above(samplesPerRow), current(samplesPerRow);
    std::memcpy(above.data(), base, samplesPerRow * sizeof(T));
    for (int y = 1; y + 1 < rows; ++y) {
        auto* row = reinterpret_cast<T*>(base + static_cast<std::size_t>(y) * bytesPerRow);
        const auto* below = reinterpret_cast<const T*>(base + static_cast<std::size_t>(y + 1) * bytesPerRow);
        std::memcpy(current.data(), row, samplesPerRow * sizeof(T));
        // Samples 10, 20 and 40 give (10 + 40 + 40 + 2) / 4 = 23; the added 2 rounds to nearest.
        // Four 16-bit maxima still fit in unsigned.
        for (std::size_t x = 0; x < samplesPerRow; ++x)
            row[x] = static_cast<T>((static_cast<unsigned>(above[x]) + 2u * current[x] + below[x] + 2u) / 4u);
        above.swap(current);
    }
}

}  // namespace

bool deinterlaceVerticalFilter(PixelBuffer& buffer) {
    const OSType f = buffer.pixelFormatType();
    if (f == kCVPixelFormatType_64RGBAHalf) return false;
    auto desc = pixelFormatDescription(f);
    if (!desc) return false;
    const bool wide = desc->containsYCbCr && desc->bitsPerBlock == 16;  // 16-bit words per sample
    buffer.lockBaseAddress(0);
    const std::size_t planes = buffer.isPlanar() ? buffer.planeCount() : 1;
    for (std::size_t p = 0; p < planes; ++p) {
        // Counts picture bytes only, so row padding is not filtered.
        const std::size_t bytes = static_cast<std::size_t>(buffer.widthOfPlane(p)) *
                                  static_cast<std::size_t>(buffer.ioSurface()->bytesPerElementOfPlane(p));
        if (wide)
            filterPlane<std::uint16_t>(buffer.baseAddressOfPlane(p), buffer.bytesPerRowOfPlane(p), buffer.heightOfPlane(p), bytes / 2);
        else
            filterPlane<std::uint8_t>(buffer.baseAddressOfPlane(p), buffer.bytesPerRowOfPlane(p), buffer.heightOfPlane(p), bytes);
    }
    buffer.unlockBaseAddress(0);
    return true;
}

}  // namespace platform
