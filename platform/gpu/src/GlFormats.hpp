// How each pixel format maps onto GL: the sized internal format (also the
// image-unit format), and the client format and type of uploads and readbacks.
#pragma once

#include "Gl.hpp"
#include "platform/GpuTypes.hpp"

namespace platform::gpu::detail {

struct GlFormat {
    GLenum internalFormat = 0;
    GLenum clientFormat = 0;
    GLenum clientType = 0;
};

// internalFormat 0 for Invalid or an unknown value.
GlFormat glFormat(PixelFormat format);

}  // namespace platform::gpu::detail
