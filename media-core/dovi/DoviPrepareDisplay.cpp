// The renderer's per-draw preparation of its copy of the block, and the
// active area's normalised bounds.
#include "dovi/DoviGpuBlock.hpp"

#include <cmath>

namespace qx {

namespace g = dovi_gpu;

// The bounds overwrite the offsets in the same four slots, so this must run once on a freshly
// copied block; a second pass would take the bounds for pixel offsets.
void doviPrepareActiveArea(float* v, std::size_t width, std::size_t height) {
    const double left = v[g::ActiveLeft];
    const double right = v[g::ActiveRight];
    const double top = v[g::ActiveTop];
    const double bottom = v[g::ActiveBottom];
    auto usable = [](double x) { return std::isfinite(x) && x >= 0.0; };
    const double w = static_cast<double>(width);
    const double h = static_cast<double>(height);
    // The sums must stay strictly below the size so that some picture remains: 960 + 960 in a
    // width of 1920 fails. One unusable edge resets all four bounds.
    if (width != 0 && height != 0 && usable(left) && usable(right) && usable(top) && usable(bottom) &&
        left + right < w && top + bottom < h) {
        v[g::ActiveLeft] = static_cast<float>(left / w);
        v[g::ActiveRight] = static_cast<float>(1.0 - right / w);
        v[g::ActiveTop] = static_cast<float>(top / h);
        v[g::ActiveBottom] = static_cast<float>(1.0 - bottom / h);
        return;
    }
    v[g::ActiveLeft] = 0.0f;
    v[g::ActiveRight] = 1.0f;
    v[g::ActiveTop] = 0.0f;
    v[g::ActiveBottom] = 1.0f;
}

std::int32_t doviPrepareDisplay(float* v, float peakNits, DoviDisplayGamut gamut, std::size_t width,
                                std::size_t height) {
    const std::int32_t result = doviSelectDisplayTrims(v, peakNits, gamut);
    // This has to follow the trim selection, which decides Cm4Selected; run earlier, it would test
    // a flag not yet set for this output.
    if (v[g::Cm4Selected] > 0.5f) v[g::SceneMaxPq] = v[g::Cm4MaxPq];
    doviPrepareActiveArea(v, width, height);
    return result;
}

}  // namespace qx
