// Plain values shared by the GPU layer: pixel formats, regions, load and store
// actions, blend settings and the errors every GPU call reports.
//
// Coordinates follow the convention the renderers are written against: the
// origin of a texture and of a render target is its top-left texel (row 0 is
// the first row in memory), and clip-space y = +1 is the top of the target.
#pragma once

#include "platform/Error.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::gpu {

// Texture and attachment formats. 16-bit normalised formats keep 10-bit
// content in the low bits only when the caller scales it; the GPU layer
// never rescales.
enum class PixelFormat : std::uint32_t {
    Invalid = 0,
    R8Unorm,
    RG8Unorm,
    R16Unorm,
    RG16Unorm,
    RGBA8Unorm,
    BGRA8Unorm,   // stored as RGBA; uploads and readbacks use BGRA byte order
    R16Float,
    RGBA16Float,
};

// Bytes per pixel of a format (0 for Invalid).
std::size_t bytesPerPixel(PixelFormat format);
int channelCount(PixelFormat format);
const char* pixelFormatName(PixelFormat format);

struct Origin {
    int x = 0;
    int y = 0;
};
struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};
struct Region {
    Origin origin;
    Size size;
    static Region make2D(int x, int y, int w, int h) { return Region{{x, y}, {w, h}}; }
};

struct ClearColor {
    double red = 0, green = 0, blue = 0, alpha = 1;
};

enum class LoadAction { DontCare, Load, Clear };
enum class StoreAction { DontCare, Store };

enum class BlendOperation { Add, Subtract, ReverseSubtract, Min, Max };
enum class BlendFactor {
    Zero, One, SourceColor, OneMinusSourceColor, SourceAlpha, OneMinusSourceAlpha,
    DestinationColor, OneMinusDestinationColor, DestinationAlpha, OneMinusDestinationAlpha,
};

enum ColorWriteMask : std::uint8_t {
    ColorWriteMaskNone = 0,
    ColorWriteMaskRed = 1,
    ColorWriteMaskGreen = 2,
    ColorWriteMaskBlue = 4,
    ColorWriteMaskAlpha = 8,
    ColorWriteMaskAll = 15,
};

enum class PrimitiveType { Point, Line, LineStrip, Triangle, TriangleStrip };

struct Viewport {
    double originX = 0, originY = 0, width = 0, height = 0, znear = 0, zfar = 1;
};
struct ScissorRect {
    int x = 0, y = 0, width = 0, height = 0;
};

// Errors of the GPU layer, domain kGpuErrorDomain.
inline constexpr const char* kGpuErrorDomain = "platform.gpu";
// User-info key carrying a compiler or linker log.
inline constexpr const char* kGpuErrorLogKey = "log";

enum class GpuErrorCode : std::int64_t {
    DeviceUnavailable = 1,   // no device, or the device was lost: nothing runs
    CompileFailed = 2,       // a shader stage did not compile; the log is under "log"
    LinkFailed = 3,          // a program did not link; the log is under "log"
    InvalidArgument = 4,     // bad size, format, region or missing object
    ResourceFailed = 5,      // the driver refused to create an object
    NotFound = 6,            // missing library file or function
    Timeout = 7,             // a wait ran out (next drawable)
};

Error gpuError(GpuErrorCode code, std::string description);

}  // namespace platform::gpu
