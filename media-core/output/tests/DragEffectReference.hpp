// Scalar reference of the window-drag effect's two shader stages
// (dragFxDownsample, dragFxComposite), for comparing the GPU's pixels with:
// the same sampling (bilinear, clamped to the edge), the same taps and the
// same composition, in floats.
#pragma once

#include "output/WindowDragEffect.hpp"

#include <array>
#include <vector>

namespace dragref {

struct Rgb {
    float r = 0, g = 0, b = 0;
};

// RGBA floats, row 0 at the top.
struct Image {
    int width = 0, height = 0;
    std::vector<float> rgba;
    Rgb at(int x, int y) const;  // clamped to the edge
};

// A bilinear sample at texture coordinates (u, v), as a linear sampler with
// clamp-to-edge addressing reads it.
Rgb bilinear(const Image& image, float u, float v);
// One downsample pass from src into a target of the given size.
Image downsample(const Image& src, int width, int height);
// The composite's colour for the pixel whose centre is (px, py); levels 0-6
// (level 5 again at 6).
Rgb composite(const std::array<const Image*, 7>& levels, const qx::DragFxUniforms& u, float ceiling, float px,
              float py);

}  // namespace dragref
