// One picture the engine's layer has finished: what the host view shows until
// the next one. Pixels are shared and immutable once handed over, so the layer
// may hand the same buffer on without a copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct PresentedImage {
    enum class Format : std::uint8_t {
        rgba8,    // 4 bytes per pixel, R G B A, straight alpha
        rgba16f,  // 8 bytes per pixel, four IEEE half floats; values above 1.0 are extended range
    };

    int width = 0;              // pixels
    int height = 0;             // pixels
    Format format = Format::rgba8;
    std::size_t stride = 0;     // bytes from one row to the next, at least width * bytesPerPixel
    std::shared_ptr<const std::vector<std::uint8_t>> pixels;  // row 0 is the top row

    static constexpr std::size_t bytesPerPixel(Format f) { return f == Format::rgba8 ? 4 : 8; }

    // Largest side accepted: twice the largest drawable a 8K display asks for.
    static constexpr int kMaxSide = 16384;

    // Sizes within (0, kMaxSide], a stride that holds a row, and a buffer that
    // holds every row. An image that fails this is dropped, never read.
    bool isValid() const;
};
