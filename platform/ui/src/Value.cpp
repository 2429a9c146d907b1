/*
 * Does the arithmetic on animatable values: interpolate blends two of them, add puts a delta on a
 * base, and numberOf reads one as a plain number. Both binary functions first compare the kinds
 * held by their operands and then branch on the first operand. That comparison is what lets them
 * read the second operand with std::get without a throw. Kinds that cannot be blended or added
 * still give a result, by choosing one operand.
 */
#include "platform/ui/Value.hpp"

#include <algorithm>

namespace platform::ui {

namespace {
double mix(double a, double b, double t) { return a + (b - a) * t; }
Color mix(const Color& a, const Color& b, double t) {
    return {mix(a.red, b.red, t), mix(a.green, b.green, t), mix(a.blue, b.blue, t), mix(a.alpha, b.alpha, t)};
}
template <class T>
std::vector<T> mixList(const std::vector<T>& a, const std::vector<T>& b, double t) {
    // Lists of different lengths have no pairing of elements, so the result jumps from a to b at
    // the halfway point.
    if (a.size() != b.size()) return t >= 0.5 ? b : a;
    std::vector<T> out(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = mix(a[i], b[i], t);
    return out;
}
}  // namespace

// The two cases with an absent colour must come before the comparison of kinds, which would
// otherwise turn the fade into a jump. From nothing to an opaque colour, t = 0.25 gives that
// colour at alpha 0.25.
Value interpolate(const Value& a, const Value& b, double t) {
    // An absent colour fades: it blends as the other colour at alpha 0.
    if (std::holds_alternative<std::monostate>(a) && std::holds_alternative<Color>(b)) {
        const Color& c = std::get<Color>(b);
        return mix(c.withAlpha(0), c, t);
    }
    if (std::holds_alternative<Color>(a) && std::holds_alternative<std::monostate>(b)) {
        const Color& c = std::get<Color>(a);
        return mix(c, c.withAlpha(0), t);
    }
    if (a.index() != b.index()) return t >= 0.5 ? b : a;
    if (auto* x = std::get_if<double>(&a)) return mix(*x, std::get<double>(b), t);
    if (auto* p = std::get_if<Point>(&a)) {
        const Point& q = std::get<Point>(b);
        return Point{mix(p->x, q.x, t), mix(p->y, q.y, t)};
    }
    if (auto* s = std::get_if<Size>(&a)) {
        const Size& q = std::get<Size>(b);
        return Size{mix(s->width, q.width, t), mix(s->height, q.height, t)};
    }
    if (auto* r = std::get_if<Rect>(&a)) {
        const Rect& q = std::get<Rect>(b);
        return Rect{mix(r->minX(), q.minX(), t), mix(r->minY(), q.minY(), t), mix(r->width(), q.width(), t), mix(r->height(), q.height(), t)};
    }
    if (auto* c = std::get_if<Color>(&a)) return mix(*c, std::get<Color>(b), t);
    if (auto* m = std::get_if<Transform>(&a)) {
        const Transform& q = std::get<Transform>(b);
        // The components are blended rather than a matrix, so a turn from 0 to pi passes through
        // the angles between and keeps its scale.
        return Transform{mix(m->translationX, q.translationX, t), mix(m->translationY, q.translationY, t), mix(m->rotation, q.rotation, t),
                         mix(m->scaleX, q.scaleX, t), mix(m->scaleY, q.scaleY, t)};
    }
    if (auto* p = std::get_if<Path>(&a)) return Path::interpolate(*p, std::get<Path>(b), t);
    if (auto* l = std::get_if<NumberList>(&a)) return mixList(*l, std::get<NumberList>(b), t);
    if (auto* l = std::get_if<ColorList>(&a)) return mixList(*l, std::get<ColorList>(b), t);
    // Kinds with no blend, such as bool, switch over at the halfway point.
    return t >= 0.5 ? b : a;
}

// If the kinds differ, or the kind has no sum here (paths, colour lists and bools, for example),
// the delta replaces the base.
Value add(const Value& base, const Value& delta) {
    if (base.index() != delta.index()) return delta;
    if (auto* x = std::get_if<double>(&base)) return *x + std::get<double>(delta);
    if (auto* p = std::get_if<Point>(&base)) return *p + std::get<Point>(delta);
    if (auto* s = std::get_if<Size>(&base)) {
        const Size& d = std::get<Size>(delta);
        return Size{s->width + d.width, s->height + d.height};
    }
    if (auto* r = std::get_if<Rect>(&base)) {
        const Rect& d = std::get<Rect>(delta);
        return Rect{r->minX() + d.minX(), r->minY() + d.minY(), r->width() + d.width(), r->height() + d.height()};
    }
    if (auto* c = std::get_if<Color>(&base)) {
        const Color& d = std::get<Color>(delta);
        return Color{c->red + d.red, c->green + d.green, c->blue + d.blue, c->alpha + d.alpha}.clamped();
    }
    if (auto* m = std::get_if<Transform>(&base)) {
        // Translation and rotation add up, but scales multiply, so a delta that changes nothing
        // has scale 1, not 0. A base scale of 2 with a delta of 1.5 gives 3.
        const Transform& d = std::get<Transform>(delta);
        return Transform{m->translationX + d.translationX, m->translationY + d.translationY, m->rotation + d.rotation,
                         m->scaleX * d.scaleX, m->scaleY * d.scaleY};
    }
    if (auto* l = std::get_if<NumberList>(&base)) {
        const NumberList& d = std::get<NumberList>(delta);
        if (l->size() != d.size()) return delta;
        NumberList out(*l);
        for (std::size_t i = 0; i < out.size(); ++i) out[i] += d[i];
        return out;
    }
    return delta;
}

// Booleans count as 1 or 0 and other non-numeric kinds as 0, so callers get no error for a value
// of the wrong kind.
double numberOf(const Value& v) {
    if (auto* x = std::get_if<double>(&v)) return *x;
    if (auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
    return 0;
}

}  // namespace platform::ui
