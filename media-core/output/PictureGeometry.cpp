#include "output/PictureGeometry.hpp"

#include <algorithm>

namespace qx {

namespace {

// Forced and crop aspects count only above this (the setters store 0 for off).
constexpr float kAspectSetThreshold = 0.1f;
constexpr float kUnknownPictureAspect = 16.0f / 9.0f;

bool isSet(float aspect) { return aspect > kAspectSetThreshold; }

// A 2 x 2 integer matrix (a, b; c, d) acting on column vectors with y up.
struct Mat2 {
    int a, b, c, d;
    Mat2 operator*(const Mat2& o) const {
        return {a * o.a + b * o.c, a * o.b + b * o.d, c * o.a + d * o.c, c * o.b + d * o.d};
    }
    int det() const { return a * d - b * c; }
};

// Counter-clockwise quarter turns.
constexpr Mat2 kQuarterTurns[4] = {{1, 0, 0, 1}, {0, -1, 1, 0}, {-1, 0, 0, -1}, {0, 1, -1, 0}};

// A turn followed by a horizontal mirror: the first row negated.
Mat2 turnThenMirror(int turns, bool mirrored) {
    Mat2 m = kQuarterTurns[turns & 3];
    if (mirrored) m.a = -m.a, m.b = -m.b;
    return m;
}

bool unit(int v) { return v >= -1 && v <= 1; }

}  // namespace

PictureGeometry pictureGeometry(VideoOrientation stream, int width, int height, float sampleAspect,
                                float forcedAspect, float cropAspect) {
    const float s = sampleAspect > 0 ? sampleAspect : 1.0f;
    const bool odd = (stream.turnsCCW & 1) != 0;
    const bool sized = width > 0 && height > 0;
    float base;
    if (isSet(forcedAspect)) base = forcedAspect;
    else if (!sized) base = kUnknownPictureAspect;
    else base = odd ? height / (width * s) : width * s / height;

    PictureGeometry g;
    if (isSet(cropAspect)) {
        const float c = cropAspect;
        if (odd) {
            g.aspectOverride = 1.0f / c;
            g.cropU = std::min(base / c, 1.0f);
            g.cropV = std::min(c / base, 1.0f);
        } else {
            g.aspectOverride = c;
            g.cropU = std::min(c / base, 1.0f);
            g.cropV = std::min(base / c, 1.0f);
        }
    } else if (isSet(forcedAspect)) {
        g.aspectOverride = odd ? 1.0f / forcedAspect : forcedAspect;
    }
    return g;
}

DisplayOrientation composeOrientation(std::int32_t userRotation, std::int32_t userMirror, VideoOrientation stream) {
    const bool flipped = userMirror == 1 || userMirror == 2;
    // A vertical mirror is a horizontal mirror after a further half turn.
    const int k = (userMirror == 2 ? (userRotation ^ 2) : userRotation) & 3;
    const Mat2 r = turnThenMirror(k, flipped) * turnThenMirror(stream.turnsCCW, stream.hflip);
    const int det = r.det();
    if (!unit(r.a) || !unit(r.b) || !unit(r.c) || !unit(r.d) || (det != 1 && det != -1)) return {};
    DisplayOrientation o;
    o.mirror = det < 0 ? 1 : 0;
    const int a = o.mirror ? -r.a : r.a;
    if (r.c == 0 && a == 1) o.rotation = 0;
    else if (r.c == 1 && a == 0) o.rotation = 1;
    else if (r.c == 0 && a == -1) o.rotation = 2;
    else o.rotation = 3;  // (c, a) = (-1, 0)
    return o;
}

}  // namespace qx
