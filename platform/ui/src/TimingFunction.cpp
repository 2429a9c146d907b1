#include "platform/ui/TimingFunction.hpp"

#include <algorithm>
#include <cmath>

namespace platform::ui {

namespace {
// One coordinate of the Bézier with end points 0 and 1 at parameter t.
double bezier(double p1, double p2, double t) {
    const double u = 1 - t;
    return 3 * u * u * t * p1 + 3 * u * t * t * p2 + t * t * t;
}
double bezierSlope(double p1, double p2, double t) {
    const double u = 1 - t;
    return 3 * u * u * p1 + 6 * u * t * (p2 - p1) + 3 * t * t * (1 - p2);
}
}  // namespace

double TimingFunction::operator()(double x) const {
    x = std::clamp(x, 0.0, 1.0);
    if (x1_ == y1_ && x2_ == y2_) return x;  // linear
    if (x <= 0) return 0;
    if (x >= 1) return 1;
    // Solve bezier_x(t) = x: Newton from t = x, then bisection when the slope is flat.
    double t = x;
    for (int i = 0; i < 8; ++i) {
        const double err = bezier(x1_, x2_, t) - x;
        if (std::abs(err) < 1e-7) return bezier(y1_, y2_, t);
        const double slope = bezierSlope(x1_, x2_, t);
        if (std::abs(slope) < 1e-6) break;
        t -= err / slope;
        if (t < 0 || t > 1) break;
    }
    double lo = 0, hi = 1;
    t = x;
    for (int i = 0; i < 60; ++i) {
        const double v = bezier(x1_, x2_, t);
        if (std::abs(v - x) < 1e-9) break;
        if (v < x) lo = t; else hi = t;
        t = (lo + hi) / 2;
    }
    return bezier(y1_, y2_, t);
}

}  // namespace platform::ui
