/*
 * Applies opacity, path and colour changes directly to the layers passed in and keeps no state
 * between calls. The boost colours come from the palette's heat ramp, so fill and knob follow the
 * same scale.
 */
#include "controls/ControlBarDrawing.hpp"

#include "controls/ControlBarPalette.hpp"
#include "controls/QXVolumeControl.hpp"
#include "platform/ui/InterfaceSettings.hpp"

#include <cmath>

using namespace platform::ui;

void setStateOpacity(Layer& layer, bool animated, double opacity) {
    // Read before the new value is set, so a fade that reverses midway starts from what is on
    // screen and does not jump.
    const double start = numberOf(layer.presentationValue("opacity"));
    {
        TransactionScope quiet(true);
        layer.setOpacity(opacity);
    }
    // A difference of 0.001 or less is not worth a fade; any running one is then removed and the
    // layer rests at its target.
    if (animated && !InterfaceSettings::reduceMotion() && std::abs(start - opacity) > 0.001) {
        BasicAnimation fade("opacity");
        fade.fromValue = start;
        fade.toValue = opacity;
        fade.duration = opacity > start ? 0.17 : 0.12;
        fade.timingFunction = TimingFunction::easeOut();
        layer.addAnimation(fade, "stateOpacity");
    } else {
        layer.removeAnimation("stateOpacity");
    }
}

std::optional<std::array<double, 4>> rgbaComponents(const OptionalColor& color) {
    if (!color) return std::nullopt;
    return std::array<double, 4>{color->red, color->green, color->blue, color->alpha};
}

Path closedPolygonPath(const std::vector<Point>& points) {
    if (points.empty()) return {};
    return Path::polygon(points);
}

void applyBoostColors(QXVolumeControl& control, const Color& knobColour, bool increaseContrast, double level) {
    control.boostFillLayer().setColors(heatGradient(0.45, level, 1));
    Layer& knob = control.knobLayer();
    if (control.volumePercent() > 100) {
        // The knob's first colour trails the fill by 0.2 but never drops below 0.45: level 0.9
        // gives 0.7, level 0.5 gives 0.45.
        knob.setColors({heatColor(std::max(level - 0.2, 0.45)), knobColour});
    } else {
        knob.setColors({Color::white(), Color::white()});
    }
    knob.setBorderWidth(increaseContrast ? 1.5 : 0.5);
}

Font lampPlaceholderFont() { return Font::system(8, FontWeight::regular); }

AttributedString lampPlaceholder() { return AttributedString("\u25cf", lampPlaceholderFont(), Color::clear()); }
