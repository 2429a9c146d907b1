// The values a layer property holds and an animation moves between, with the
// blending an animation needs: interpolation from one value to another and the
// sum of an additive animation with what lies under it.
#pragma once

#include "platform/ui/Color.hpp"
#include "platform/ui/Geometry.hpp"
#include "platform/ui/Image.hpp"
#include "platform/ui/Path.hpp"

#include <string>
#include <variant>
#include <vector>

namespace platform::ui {

using NumberList = std::vector<double>;
using ColorList = std::vector<Color>;

// std::monostate is "none": an absent colour, path or image.
using Value = std::variant<std::monostate, double, Point, Size, Rect, Color, Transform, Path, NumberList, ColorList, ImageRef, bool>;

// a + (b − a)·t for values that blend; others switch from a to b at t = 0.5.
// An absent colour blends as the other colour at alpha 0.
Value interpolate(const Value& a, const Value& b, double t);
// base + delta for additive animations: numbers, points, sizes, rectangles,
// colours and lists add part by part; transforms add translation and rotation
// and multiply scale. Values that do not add give delta.
Value add(const Value& base, const Value& delta);

// Numbers of a value by convention (0 when it is no number).
double numberOf(const Value& v);

}  // namespace platform::ui
