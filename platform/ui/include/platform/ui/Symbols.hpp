// The interface's icons, drawn as vector paths: the player has no system
// symbol artwork, so every symbol the controls name is drawn here. Each symbol
// is a filled part and a stroked part (round caps and joins) in a box of
// about the point size (y up); the weight thickens the strokes.
#pragma once

#include "platform/ui/Path.hpp"
#include "platform/ui/Text.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::ui {

struct Symbol {
    Path fill;
    Path stroke;
    double strokeWidth = 0;
    Size size;  // the box the paths lie in, origin (0, 0)
};

// Nothing for a name this file does not draw.
std::optional<Symbol> symbolNamed(std::string_view name, double pointSize, FontWeight weight = FontWeight::medium);
// Every name symbolNamed draws.
std::vector<std::string> symbolNames();

}  // namespace platform::ui
