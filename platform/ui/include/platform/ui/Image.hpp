// A bitmap for layer contents: 32-bit premultiplied ARGB pixels in native byte
// order (the layout of Qt's Format_ARGB32_Premultiplied), rows top first.
// Immutable once shared; layers hold it by shared pointer.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace platform::ui {

struct Image {
    int width = 0;
    int height = 0;
    // Pixels per point: an image of scale 2 covers half as many points.
    double scale = 1;
    std::vector<std::uint32_t> pixels;  // width * height, rows top first

    bool isEmpty() const { return width <= 0 || height <= 0; }
};

using ImageRef = std::shared_ptr<const Image>;

}  // namespace platform::ui
