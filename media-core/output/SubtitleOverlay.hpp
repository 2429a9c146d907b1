// The subtitle overlay a frame is drawn with: a premultiplied BGRA8 texture
// covering the ink's bounding box and where it lies in drawable pixels.
#pragma once

#include "platform/GpuTexture.hpp"

#include <memory>

namespace qx {

// A rectangle in drawable pixels (top-left origin).
struct PixelRect {
    double x = 0, y = 0, width = 0, height = 0;
};

struct SubtitleOverlay {
    std::shared_ptr<platform::gpu::Texture> texture;  // null: no overlay
    PixelRect rect;
};

}  // namespace qx
