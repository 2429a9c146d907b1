// Every property of a layer as one value: the model layer holds one, each
// frame's presentation is another. Key paths name a property or a part of one
// ("position.x", "transform.rotation.z", "bounds.size.width").
#pragma once

#include "platform/ui/Color.hpp"
#include "platform/ui/Geometry.hpp"
#include "platform/ui/Image.hpp"
#include "platform/ui/Path.hpp"
#include "platform/ui/Text.hpp"
#include "platform/ui/Value.hpp"

#include <optional>
#include <string_view>

namespace platform::ui {

enum class LayerKind { plain, shape, gradient, text };
enum class LineCap { butt, round, square };
enum class LineJoin { miter, round, bevel };
enum class FillRule { nonZero, evenOdd };
enum class GradientType { axial, radial };
// How contents fill the bounds.
enum class ContentsGravity { resize, resizeAspect, resizeAspectFill, center };

enum class LayerProperty {
    opacity, position, bounds, anchorPoint, transform, hidden, zPosition,
    backgroundColor, borderColor, borderWidth, cornerRadius,
    contents,
    shadowColor, shadowOpacity, shadowOffset, shadowRadius,
    path, fillColor, strokeColor, lineWidth, lineDashPhase, strokeStart, strokeEnd,
    colors, locations, startPoint, endPoint,
    foregroundColor,
};
constexpr int kLayerPropertyCount = static_cast<int>(LayerProperty::foregroundColor) + 1;

// The part of a property a key path names.
enum class ValuePart { whole, x, y, width, height, originX, originY, rotation, scale, scaleX, scaleY, translationX, translationY };

struct KeyPath {
    LayerProperty property = LayerProperty::opacity;
    ValuePart part = ValuePart::whole;
    friend bool operator==(const KeyPath&, const KeyPath&) = default;
};

// Nothing for a key path the model does not know.
std::optional<KeyPath> parseKeyPath(std::string_view keyPath);
// The named part of a whole value (the whole value for ValuePart::whole).
Value partOf(const Value& whole, ValuePart part);
// The whole value with its named part replaced by `part`.
Value withPart(const Value& whole, ValuePart part, const Value& value);

struct LayerState {
    LayerKind kind = LayerKind::plain;
    // Geometry (y up).
    Rect bounds;
    Point position;
    Point anchorPoint{0.5, 0.5};
    Transform transform;
    double zPosition = 0;
    double opacity = 1;
    bool hidden = false;
    bool masksToBounds = false;
    // Look of every layer.
    OptionalColor backgroundColor;
    OptionalColor borderColor = Color::black();
    double borderWidth = 0;
    double cornerRadius = 0;
    ImageRef contents;
    ContentsGravity contentsGravity = ContentsGravity::resize;
    double contentsScale = 1;
    OptionalColor shadowColor = Color::black();
    double shadowOpacity = 0;
    Size shadowOffset{0, -3};
    double shadowRadius = 3;
    // Shape layers.
    std::optional<Path> path;
    OptionalColor fillColor = Color::black();
    FillRule fillRule = FillRule::nonZero;
    OptionalColor strokeColor;
    double lineWidth = 1;
    LineCap lineCap = LineCap::butt;
    LineJoin lineJoin = LineJoin::miter;
    NumberList lineDashPattern;
    double lineDashPhase = 0;
    double strokeStart = 0;
    double strokeEnd = 1;
    // Gradient layers: colours at locations (even spacing when the counts differ)
    // from startPoint to endPoint, both in unit coordinates of the bounds.
    ColorList colors;
    NumberList locations;
    Point startPoint{0.5, 0};
    Point endPoint{0.5, 1};
    GradientType gradientType = GradientType::axial;
    // Text layers.
    AttributedString text;
    Font font = Font::system(12);
    OptionalColor foregroundColor = Color::white();
    TextAlignment alignment = TextAlignment::left;

    Value get(LayerProperty p) const;
    void set(LayerProperty p, const Value& v);
    Value get(const KeyPath& k) const { return partOf(get(k.property), k.part); }
    void set(const KeyPath& k, const Value& v) { set(k.property, withPart(get(k.property), k.part, v)); }

    // The layer's frame in its superlayer without its transform.
    Rect untransformedFrame() const {
        return {position.x - anchorPoint.x * bounds.width(), position.y - anchorPoint.y * bounds.height(), bounds.width(), bounds.height()};
    }
    // Layer coordinates (bounds space) to the superlayer's.
    Affine toSuperlayer() const {
        const Point anchor{bounds.minX() + anchorPoint.x * bounds.width(), bounds.minY() + anchorPoint.y * bounds.height()};
        return Affine::translation(position.x, position.y) * transform.matrix() * Affine::translation(-anchor.x, -anchor.y);
    }
};

}  // namespace platform::ui
