/*
 * Makes the two 16-bit planar 4:2:0 formats known to the pixel format table, and names the
 * bi-planar format that each planar one converts to.
 */
#include "platform/PlanarPixelFormats.hpp"

#include "platform/PixelFormat.hpp"

#include <mutex>

namespace platform {

void qxRegisterPlanarPixelFormats() {
    static std::once_flag once;
    // Later calls do nothing, and concurrent first callers wait until both formats are in.
    std::call_once(once, [] {
        for (const bool full : {false, true}) {
            PixelFormatDescription d;
            d.name = full ? "BrimloPlayer 4:2:0 planar 16-bit (full range)"
                          : "BrimloPlayer 4:2:0 planar 16-bit (video range)";
            d.constant = full ? kPlanar16FullRange : kPlanar16VideoRange;
            d.planes = {{1, 1, 16, 1, 1}, {1, 1, 16, 2, 2}, {1, 1, 16, 2, 2}};
            d.containsYCbCr = true;
            d.componentRange = full ? PixelFormatComponentRange::FullRange : PixelFormatComponentRange::VideoRange;
            d.bitsPerBlock = 16;
            registerPixelFormatDescription(d);  // refused when known already: the first description stays
        }
    });
}

// Keeps the range of the input, so converting needs no rescaling. 0 means there is no counterpart,
// which callers must test before using the result as a format.
OSType biPlanarCounterpart(OSType planarFormat) {
    switch (planarFormat) {
        case kPlanar16VideoRange: return kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange;
        case kPlanar16FullRange: return kCVPixelFormatType_420YpCbCr10BiPlanarFullRange;
        case kCVPixelFormatType_420YpCbCr8Planar: return kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange;
        case kCVPixelFormatType_420YpCbCr8PlanarFullRange: return kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
        default: return 0;
    }
}

}  // namespace platform
