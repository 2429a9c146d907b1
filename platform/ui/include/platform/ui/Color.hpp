// Colours of the layer model: sRGB components and alpha, each 0...1, not
// premultiplied. An absent colour (std::optional without a value) draws nothing.
#pragma once

#include <algorithm>
#include <optional>

namespace platform::ui {

struct Color {
    double red = 0, green = 0, blue = 0, alpha = 1;

    static Color rgb(double r, double g, double b, double a = 1) { return {r, g, b, a}; }
    // A grey of the given white level.
    static Color white(double level = 1, double a = 1) { return {level, level, level, a}; }
    static Color black(double a = 1) { return white(0, a); }
    static Color clear() { return {0, 0, 0, 0}; }
    Color withAlpha(double a) const { return {red, green, blue, a}; }
    Color clamped() const {
        auto c = [](double v) { return std::clamp(v, 0.0, 1.0); };
        return {c(red), c(green), c(blue), c(alpha)};
    }
    friend bool operator==(const Color&, const Color&) = default;
};

using OptionalColor = std::optional<Color>;

}  // namespace platform::ui
