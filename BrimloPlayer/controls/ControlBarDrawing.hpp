// Drawing routines the control bar's widgets share: the fade of a part that
// comes and goes, colour components for blending, the polygon paths of the
// play/pause symbol, the boost colouring of the volume control and the lamp's
// place holder in a chip title. Main thread.
#pragma once

#include "platform/ui/Color.hpp"
#include "platform/ui/Layer.hpp"
#include "platform/ui/Path.hpp"
#include "platform/ui/Text.hpp"

#include <array>
#include <optional>
#include <vector>

class QXVolumeControl;

// Sets the layer's opacity without an implicit animation; when animated (and
// motion is not reduced) a fade from what is presented now, 0.17 s rising and
// 0.12 s falling, runs under "stateOpacity"; otherwise any such fade is removed.
void setStateOpacity(platform::ui::Layer& layer, bool animated, double opacity);

// Red, green, blue and alpha in sRGB, or nothing for an absent colour.
std::optional<std::array<double, 4>> rgbaComponents(const platform::ui::OptionalColor& color);

// A closed figure through the points in order; an empty list gives an empty path.
platform::ui::Path closedPolygonPath(const std::vector<platform::ui::Point>& points);

// The boost range's colours: the fill's heat gradient up to `level`, the knob
// tinted once the volume is above 100 %, and a heavier knob border with
// increased contrast.
void applyBoostColors(QXVolumeControl& control, const platform::ui::Color& knobColour, bool increaseContrast, double level);

// The lamp's place in a chip title: a "●" in the 8-point system font, clear,
// so the lamp drawn over it has room and the title stays centred.
platform::ui::AttributedString lampPlaceholder();
platform::ui::Font lampPlaceholderFont();
