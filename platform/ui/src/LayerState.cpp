/*
 * Reads and writes layer properties through one variant type, Value, so that a number, a colour
 * and a path can be handled alike. parseKeyPath turns a dotted string into a property and a part
 * of it. LayerState::get fetches the whole property, partOf can take a single number out of it,
 * and withPart puts a number back, giving a new whole that suits LayerState::set. Only set changes
 * a LayerState; the other functions work on copies. set reports no error for a value of the wrong
 * type: depending on the property, it keeps the old value, clears the field or tries the value as
 * a number.
 */
#include "platform/ui/LayerState.hpp"

#include <cstring>

namespace platform::ui {

namespace {
Value optionalColor(const OptionalColor& c) { return c ? Value{*c} : Value{}; }
// Anything that is not a Color, an empty Value included, comes back as nullopt, so setting a
// colour property to such a value removes the colour.
OptionalColor toColor(const Value& v) {
    if (auto* c = std::get_if<Color>(&v)) return *c;
    return std::nullopt;
}
// Callers in set pass the field's present value as the fallback, which turns a value of another
// type into a no-op. Only a double counts: a bool or a Point is not converted.
double toNumber(const Value& v, double fallback) {
    if (auto* x = std::get_if<double>(&v)) return *x;
    return fallback;
}
}  // namespace

// Matches the whole string exactly, case included, by scanning the table from the top; an unknown
// key gives nullopt. For example "position.y" gives {position, y}, which partOf answers from
// Point::y.
std::optional<KeyPath> parseKeyPath(std::string_view k) {
    struct Entry { std::string_view name; KeyPath path; };
    using P = LayerProperty;
    using V = ValuePart;
    // Built once, on the first call. Several spellings may share one target, as
    // "transform.rotation" and "transform.rotation.z" do. A new property needs a row here and a
    // case in both get and set; a new part needs handling in partOf and withPart.
    static const Entry table[] = {
        {"opacity", {P::opacity, V::whole}},
        {"position", {P::position, V::whole}},
        {"position.x", {P::position, V::x}},
        {"position.y", {P::position, V::y}},
        {"bounds", {P::bounds, V::whole}},
        {"bounds.size", {P::bounds, V::whole}},
        {"bounds.size.width", {P::bounds, V::width}},
        {"bounds.size.height", {P::bounds, V::height}},
        {"bounds.origin.x", {P::bounds, V::originX}},
        {"bounds.origin.y", {P::bounds, V::originY}},
        {"anchorPoint", {P::anchorPoint, V::whole}},
        {"transform", {P::transform, V::whole}},
        {"transform.rotation", {P::transform, V::rotation}},
        {"transform.rotation.z", {P::transform, V::rotation}},
        {"transform.scale", {P::transform, V::scale}},
        {"transform.scale.x", {P::transform, V::scaleX}},
        {"transform.scale.y", {P::transform, V::scaleY}},
        {"transform.translation.x", {P::transform, V::translationX}},
        {"transform.translation.y", {P::transform, V::translationY}},
        {"hidden", {P::hidden, V::whole}},
        {"zPosition", {P::zPosition, V::whole}},
        {"backgroundColor", {P::backgroundColor, V::whole}},
        {"borderColor", {P::borderColor, V::whole}},
        {"borderWidth", {P::borderWidth, V::whole}},
        {"cornerRadius", {P::cornerRadius, V::whole}},
        {"contents", {P::contents, V::whole}},
        {"shadowColor", {P::shadowColor, V::whole}},
        {"shadowOpacity", {P::shadowOpacity, V::whole}},
        {"shadowOffset", {P::shadowOffset, V::whole}},
        {"shadowRadius", {P::shadowRadius, V::whole}},
        {"path", {P::path, V::whole}},
        {"fillColor", {P::fillColor, V::whole}},
        {"strokeColor", {P::strokeColor, V::whole}},
        {"lineWidth", {P::lineWidth, V::whole}},
        {"lineDashPhase", {P::lineDashPhase, V::whole}},
        {"strokeStart", {P::strokeStart, V::whole}},
        {"strokeEnd", {P::strokeEnd, V::whole}},
        {"colors", {P::colors, V::whole}},
        {"locations", {P::locations, V::whole}},
        {"startPoint", {P::startPoint, V::whole}},
        {"endPoint", {P::endPoint, V::whole}},
        {"foregroundColor", {P::foregroundColor, V::whole}},
    };
    for (const Entry& e : table)
        if (e.name == k) return e.path;
    return std::nullopt;
}

// The part must fit the type held by the Value: x and y need a Point, width, height and the
// origins a Rect, the rest a Transform. On a mismatch the case breaks out of the switch and the
// result is 0.0, which can't be told apart from a real zero.
Value partOf(const Value& whole, ValuePart part) {
    switch (part) {
    case ValuePart::whole: return whole;
    case ValuePart::x: if (auto* p = std::get_if<Point>(&whole)) return p->x; break;
    case ValuePart::y: if (auto* p = std::get_if<Point>(&whole)) return p->y; break;
    case ValuePart::width: if (auto* r = std::get_if<Rect>(&whole)) return r->width(); break;
    case ValuePart::height: if (auto* r = std::get_if<Rect>(&whole)) return r->height(); break;
    case ValuePart::originX: if (auto* r = std::get_if<Rect>(&whole)) return r->minX(); break;
    case ValuePart::originY: if (auto* r = std::get_if<Rect>(&whole)) return r->minY(); break;
    case ValuePart::rotation: if (auto* t = std::get_if<Transform>(&whole)) return t->rotation; break;
    // Uniform scale is read from scaleX alone, while withPart writes both axes. With scaleX 2 and
    // scaleY 3 this gives 2, and writing that 2 back makes both axes 2.
    case ValuePart::scale: if (auto* t = std::get_if<Transform>(&whole)) return t->scaleX; break;
    case ValuePart::scaleX: if (auto* t = std::get_if<Transform>(&whole)) return t->scaleX; break;
    case ValuePart::scaleY: if (auto* t = std::get_if<Transform>(&whole)) return t->scaleY; break;
    case ValuePart::translationX: if (auto* t = std::get_if<Transform>(&whole)) return t->translationX; break;
    case ValuePart::translationY: if (auto* t = std::get_if<Transform>(&whole)) return t->translationY; break;
    }
    return 0.0;
}

// Copies the whole and overwrites one field, so the neighbours keep their values: Point {3, 4}
// with part y and value 10 gives {3, 10}. A part that doesn't belong to the held type returns the
// copy unchanged.
Value withPart(const Value& whole, ValuePart part, const Value& value) {
    // Must come before the conversion below, since a whole value may be a colour, a path or
    // another type that is not a number.
    if (part == ValuePart::whole) return value;
    const double v = numberOf(value);
    Value out = whole;
    if (auto* p = std::get_if<Point>(&out)) {
        if (part == ValuePart::x) p->x = v;
        if (part == ValuePart::y) p->y = v;
    } else if (auto* r = std::get_if<Rect>(&out)) {
        if (part == ValuePart::width) r->size.width = v;
        if (part == ValuePart::height) r->size.height = v;
        if (part == ValuePart::originX) r->origin.x = v;
        if (part == ValuePart::originY) r->origin.y = v;
    } else if (auto* t = std::get_if<Transform>(&out)) {
        switch (part) {
        case ValuePart::rotation: t->rotation = v; break;
        case ValuePart::scale: t->scaleX = v; t->scaleY = v; break;
        case ValuePart::scaleX: t->scaleX = v; break;
        case ValuePart::scaleY: t->scaleY = v; break;
        case ValuePart::translationX: t->translationX = v; break;
        case ValuePart::translationY: t->translationY = v; break;
        default: break;
        }
    }
    return out;
}

// Optional fields that are unset come back as an empty Value, so callers must be ready for one
// even when the property itself is known.
Value LayerState::get(LayerProperty p) const {
    using P = LayerProperty;
    switch (p) {
    case P::opacity: return opacity;
    case P::position: return position;
    case P::bounds: return bounds;
    case P::anchorPoint: return anchorPoint;
    case P::transform: return transform;
    case P::hidden: return hidden;
    case P::zPosition: return zPosition;
    case P::backgroundColor: return optionalColor(backgroundColor);
    case P::borderColor: return optionalColor(borderColor);
    case P::borderWidth: return borderWidth;
    case P::cornerRadius: return cornerRadius;
    // A null image is reported as an empty Value, not as a Value that holds a null ImageRef, which
    // gives "no contents" a single form.
    case P::contents: return contents ? Value{contents} : Value{};
    case P::shadowColor: return optionalColor(shadowColor);
    case P::shadowOpacity: return shadowOpacity;
    case P::shadowOffset: return shadowOffset;
    case P::shadowRadius: return shadowRadius;
    case P::path: return path ? Value{*path} : Value{};
    case P::fillColor: return optionalColor(fillColor);
    case P::strokeColor: return optionalColor(strokeColor);
    case P::lineWidth: return lineWidth;
    case P::lineDashPhase: return lineDashPhase;
    case P::strokeStart: return strokeStart;
    case P::strokeEnd: return strokeEnd;
    case P::colors: return colors;
    case P::locations: return locations;
    case P::startPoint: return startPoint;
    case P::endPoint: return endPoint;
    case P::foregroundColor: return optionalColor(foregroundColor);
    }
    return {};
}

// Type mismatches follow two main policies. Plain numbers, points, sizes, rects, transforms and
// lists keep their old value, while colours, contents and path are cleared, because for them
// "none" is a valid state. Numbers are stored without a range check, so readers handle extremes
// themselves: LayerTree treats an opacity of zero or less as hidden and a negative shadowRadius as
// zero.
void LayerState::set(LayerProperty p, const Value& v) {
    using P = LayerProperty;
    switch (p) {
    case P::opacity: opacity = toNumber(v, opacity); break;
    case P::position: if (auto* x = std::get_if<Point>(&v)) position = *x; break;
    case P::bounds: if (auto* x = std::get_if<Rect>(&v)) bounds = *x; break;
    case P::anchorPoint: if (auto* x = std::get_if<Point>(&v)) anchorPoint = *x; break;
    case P::transform: if (auto* x = std::get_if<Transform>(&v)) transform = *x; break;
    // A value that is not a bool goes through numberOf and switches at the midpoint: 0.4 leaves
    // the layer visible, 0.5 hides it.
    case P::hidden: if (auto* x = std::get_if<bool>(&v)) hidden = *x; else hidden = numberOf(v) >= 0.5; break;
    case P::zPosition: zPosition = toNumber(v, zPosition); break;
    case P::backgroundColor: backgroundColor = toColor(v); break;
    case P::borderColor: borderColor = toColor(v); break;
    case P::borderWidth: borderWidth = toNumber(v, borderWidth); break;
    case P::cornerRadius: cornerRadius = toNumber(v, cornerRadius); break;
    case P::contents: if (auto* x = std::get_if<ImageRef>(&v)) contents = *x; else contents = nullptr; break;
    case P::shadowColor: shadowColor = toColor(v); break;
    case P::shadowOpacity: shadowOpacity = toNumber(v, shadowOpacity); break;
    // The offset is a Size, so a Point passed here is ignored even though it also holds two
    // numbers.
    case P::shadowOffset: if (auto* x = std::get_if<Size>(&v)) shadowOffset = *x; break;
    case P::shadowRadius: shadowRadius = toNumber(v, shadowRadius); break;
    case P::path: if (auto* x = std::get_if<Path>(&v)) path = *x; else path.reset(); break;
    case P::fillColor: fillColor = toColor(v); break;
    case P::strokeColor: strokeColor = toColor(v); break;
    case P::lineWidth: lineWidth = toNumber(v, lineWidth); break;
    case P::lineDashPhase: lineDashPhase = toNumber(v, lineDashPhase); break;
    case P::strokeStart: strokeStart = toNumber(v, strokeStart); break;
    case P::strokeEnd: strokeEnd = toNumber(v, strokeEnd); break;
    // An empty Value does not clear the list; pass an empty ColorList for that. The same holds for
    // locations and its NumberList.
    case P::colors: if (auto* x = std::get_if<ColorList>(&v)) colors = *x; break;
    case P::locations: if (auto* x = std::get_if<NumberList>(&v)) locations = *x; break;
    case P::startPoint: if (auto* x = std::get_if<Point>(&v)) startPoint = *x; break;
    case P::endPoint: if (auto* x = std::get_if<Point>(&v)) endPoint = *x; break;
    case P::foregroundColor: foregroundColor = toColor(v); break;
    }
}

}  // namespace platform::ui
