/*
 * Completes a stream's colour values in order: Dolby Vision profile and compatibility id first,
 * then picture height, then the matrix for RGB. Earlier steps win, because later ones touch only
 * values still unspecified, except a matrix of 0, which is always replaced.
 */
#include "core/session/StreamColorValues.hpp"

namespace qx {
namespace {
constexpr int kUnspecified = 2;
}

StreamColorValues completeStreamColorValues(const StreamColorCompletion& in) {
    StreamColorValues c = in.stream;
    if (in.hasDovi) {
        const int p = in.doviProfile, id = in.doviCompatId;
        if (((p == 2 || p == 4) && id == 2) || (p == 6 && id == 1)) {
            if (c.primaries == kUnspecified) c.primaries = id == 1 ? 9 : 1;
            if (c.space == kUnspecified) c.space = id == 1 ? 9 : 1;
            if (c.trc == kUnspecified) c.trc = id == 1 ? 16 : 1;
            if (c.range == 0) c.range = 1;
        } else if ((p == 8 || p == 10 || p == 20) && (id == 1 || id == 4)) {
            if (c.trc == kUnspecified) c.trc = id == 1 ? 16 : 18;
            if (c.primaries == kUnspecified) c.primaries = 9;
            if (c.space == kUnspecified) c.space = 9;
        }
    }
    const bool sd = in.height >= 1 && in.height <= 576;
    // Both must still be unspecified, so a half-tagged stream keeps its gap: 480 lines give
    // primaries 6, 576 lines give 5.
    if (c.space == kUnspecified && c.primaries == kUnspecified && sd) {
        c.space = 6;
        c.primaries = in.height < 481 ? 6 : 5;
    }
    if (c.space == 0 || (c.space == kUnspecified && in.rgbPixelFormat)) c.space = sd ? 6 : 1;
    return c;
}

}  // namespace qx
