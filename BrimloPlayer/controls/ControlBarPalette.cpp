/*
 * Supplies the control bar's fixed colours, the text of a playback rate and the heat ramp for the
 * boost range. Fixed colours are built on first use and then shared by reference. heatColor picks
 * two neighbouring stops and blends them, and heatGradient samples it at five even steps.
 */
#include "controls/ControlBarPalette.hpp"

#include <cmath>
#include <cstdio>

namespace ControlBarPalette {

const Color& primaryText() { static const Color c = Color::white(1, 1.0); return c; }
const Color& iconTint() { static const Color c = Color::white(1, 0.95); return c; }
const Color& secondaryText() { static const Color c = Color::white(1, 0.72); return c; }
const Color& hoverGlow() { static const Color c = Color::white(1, 0.16); return c; }
const Color& chipFill() { static const Color c = Color::white(1, 0.15); return c; }
const Color& trackRemain() { static const Color c = Color::white(1, 0.28); return c; }
const Color& bubbleBackground() { static const Color c = Color::black(0.72); return c; }
const Color& bubbleBorder() { static const Color c = Color::white(1, 0.14); return c; }
// The layer model has one colour space (sRGB): the calibrated colours keep
// their components.
const Color& damagePartial() { static const Color c = Color::rgb(1.0, 0.72, 0.22, 0.62); return c; }
const Color& damageNone() { static const Color c = Color::rgb(1.0, 0.34, 0.30, 0.42); return c; }
const Color& damagePending() { static const Color c = Color::white(0, 0.5); return c; }
// The same red, green and blue as the fourth heat stop, which heatColor reaches at 0.75.
const Color& turboOrange() { static const Color c = Color::rgb(1.0, 182.0 / 255, 92.0 / 255, 1.0); return c; }

}  // namespace ControlBarPalette

std::string rateText(double rate) {
    // NaN and the infinities read as normal speed.
    if (!std::isfinite(rate)) rate = 1.0;
    char text[512];  // "%.0f" of the largest finite double is about 310 characters
    // Uses the fewest decimals that fit, up to two: 2 gives "2×", 1.5 gives "1.5×" and 1.25 gives
    // "1.25×".
    if (rate == std::floor(rate)) {
        std::snprintf(text, sizeof text, "%.0f\u00d7", rate);
    } else if (rate * 10 == std::floor(rate * 10)) {
        std::snprintf(text, sizeof text, "%.1f\u00d7", rate);
    } else {
        std::snprintf(text, sizeof text, "%.2f\u00d7", rate);
    }
    return text;
}

namespace {
struct Stop {
    double r, g, b;
};
constexpr Stop kHeatStops[5] = {
    {1.0, 1.0, 1.0},
    {1.0, 239.0 / 255, 201.0 / 255},
    {1.0, 217.0 / 255, 142.0 / 255},
    {1.0, 182.0 / 255, 92.0 / 255},
    {1.0, 148.0 / 255, 64.0 / 255},
};
constexpr double kGamma = 2.2;

double blend(double a, double b, double f) {
    // Raises both parts to the gamma, mixes them in roughly linear light and converts back, so the
    // ends come out as the stops themselves, apart from rounding.
    return std::pow((1 - f) * std::pow(a, kGamma) + f * std::pow(b, kGamma), 1 / kGamma);
}
}  // namespace

platform::ui::Color heatColor(double t) {
    // `t >= 0` is false for NaN, which therefore gives white too.
    const double s = t >= 0 ? std::min(t, 0.9999) * 4 : 0;
    // Five stops make four segments. 0.5 gives s = 2, the third stop exactly; 1 is capped to
    // 3.9996, so i is 3 and i + 1 stays inside the table.
    const int i = std::min(static_cast<int>(s), 3);
    const double f = s - i;
    const Stop& a = kHeatStops[i];
    const Stop& b = kHeatStops[i + 1];
    return platform::ui::Color::rgb(blend(a.r, b.r, f), blend(a.g, b.g, f), blend(a.b, b.b, f), 1);
}

std::vector<platform::ui::Color> heatGradient(double from, double to, double alpha) {
    std::vector<platform::ui::Color> colors;
    colors.reserve(5);
    // Both ends are included: 0.45 to 0.85 samples 0.45, 0.55, 0.65, 0.75 and 0.85. If `to` is
    // below `from`, the colours simply run the other way.
    for (int k = 0; k < 5; ++k) colors.push_back(heatColor(from + (to - from) * k * 0.25).withAlpha(alpha));
    return colors;
}
