/*
 * Builds vector paths as a list of move, line, quad, cubic and close elements, and measures,
 * transforms and blends them. Rectangles, ellipses, arcs and polygons are all made from the basic
 * builder methods, with curves approximated by cubics. The builders keep a non-empty path starting
 * with a move and update current_ as they append. The later methods rely on pointCount to know how
 * many points of an element are in use.
 */
#include "platform/ui/Path.hpp"

#include <cmath>
#include <numbers>

namespace platform::ui {

namespace {
int pointCount(Path::Op op) {
    switch (op) {
    case Path::Op::move:
    case Path::Op::line: return 1;
    case Path::Op::quad: return 2;
    case Path::Op::cubic: return 3;
    case Path::Op::close: return 0;
    }
    return 0;
}
}  // namespace

Path& Path::moveTo(Point p) {
    elements_.push_back({Op::move, {p}});
    current_ = p;
    return *this;
}
// With no starting point yet, the line becomes a move, so the first lineTo draws nothing.
Path& Path::lineTo(Point p) {
    if (elements_.empty()) return moveTo(p);
    elements_.push_back({Op::line, {p}});
    current_ = p;
    return *this;
}
// On an empty path the control point doubles as the start; cubicTo does the same with its first
// control point.
Path& Path::quadTo(Point control, Point end) {
    if (elements_.empty()) moveTo(control);
    elements_.push_back({Op::quad, {control, end}});
    current_ = end;
    return *this;
}
Path& Path::cubicTo(Point c1, Point c2, Point end) {
    if (elements_.empty()) moveTo(c1);
    elements_.push_back({Op::cubic, {c1, c2, end}});
    current_ = end;
    return *this;
}
Path& Path::close() {
    if (!elements_.empty()) elements_.push_back({Op::close, {}});
    return *this;
}
Path& Path::addRect(const Rect& r) {
    moveTo({r.minX(), r.minY()});
    lineTo({r.maxX(), r.minY()});
    lineTo({r.maxX(), r.maxY()});
    lineTo({r.minX(), r.maxY()});
    return close();
}
Path& Path::addRoundedRect(const Rect& r, double radius) {
    // Limits the radius to half the shorter side so that opposite corners can't overlap: for 100
    // by 40, a radius of 30 becomes 20.
    radius = std::min({radius, r.width() / 2, r.height() / 2});
    // The negated test sends zero, negative and NaN radii to the plain rectangle.
    if (!(radius > 0)) return addRect(r);
    constexpr double k = 0.5522847498;  // cubic approximation of a quarter circle
    // Distance from the rectangle's corner to each control point along the edge. A radius of 10
    // gives about 4.48, which puts the control point about 5.52 from where the arc begins.
    const double o = radius * (1 - k);
    moveTo({r.minX() + radius, r.minY()});
    lineTo({r.maxX() - radius, r.minY()});
    cubicTo({r.maxX() - o, r.minY()}, {r.maxX(), r.minY() + o}, {r.maxX(), r.minY() + radius});
    lineTo({r.maxX(), r.maxY() - radius});
    cubicTo({r.maxX(), r.maxY() - o}, {r.maxX() - o, r.maxY()}, {r.maxX() - radius, r.maxY()});
    lineTo({r.minX() + radius, r.maxY()});
    cubicTo({r.minX() + o, r.maxY()}, {r.minX(), r.maxY() - o}, {r.minX(), r.maxY() - radius});
    lineTo({r.minX(), r.minY() + radius});
    cubicTo({r.minX(), r.minY() + o}, {r.minX() + o, r.minY()}, {r.minX() + radius, r.minY()});
    return close();
}
// Four quarter curves, starting at the largest x and heading towards larger y.
Path& Path::addEllipse(const Rect& r) {
    constexpr double k = 0.5522847498;
    const double rx = r.width() / 2, ry = r.height() / 2, cx = r.midX(), cy = r.midY();
    moveTo({cx + rx, cy});
    cubicTo({cx + rx, cy + ry * k}, {cx + rx * k, cy + ry}, {cx, cy + ry});
    cubicTo({cx - rx * k, cy + ry}, {cx - rx, cy + ry * k}, {cx - rx, cy});
    cubicTo({cx - rx, cy - ry * k}, {cx - rx * k, cy - ry}, {cx, cy - ry});
    cubicTo({cx + rx * k, cy - ry}, {cx + rx, cy - ry * k}, {cx + rx, cy});
    return close();
}
// The sweep is shifted by full turns until its sign fits the direction. From 0 to -π/2, clockwise
// keeps -π/2 and uses one segment, while the other direction becomes 3π/2 and uses three. A sweep
// that already has the right sign is not reduced, so 4π goes round twice.
Path& Path::addArc(Point c, double radius, double a0, double a1, bool clockwise) {
    double sweep = a1 - a0;
    const double full = 2 * std::numbers::pi;
    if (clockwise) {
        while (sweep > 0) sweep -= full;
    } else {
        while (sweep < 0) sweep += full;
    }
    const Point start{c.x + radius * std::cos(a0), c.y + radius * std::sin(a0)};
    // On a path that already has elements, the arc is joined to them by a straight line.
    if (elements_.empty()) moveTo(start); else lineTo(start);
    // At most about a quarter turn per cubic keeps the approximation close. The small subtraction
    // stops rounding noise from adding a segment to an exact multiple of π/2, and the minimum of 1
    // avoids dividing by zero when the sweep is zero.
    const int segments = std::max(1, static_cast<int>(std::ceil(std::abs(sweep) / (std::numbers::pi / 2) - 1e-9)));
    const double step = sweep / segments;
    // Control point distance for a unit circle; a quarter turn gives about 0.5523, the constant
    // used for ellipses. A negative step makes k negative, which turns the control points the
    // other way for clockwise arcs.
    const double k = 4.0 / 3.0 * std::tan(step / 4);
    double a = a0;
    for (int i = 0; i < segments; ++i) {
        const double b = a + step;
        const Point p0{c.x + radius * std::cos(a), c.y + radius * std::sin(a)};
        const Point p3{c.x + radius * std::cos(b), c.y + radius * std::sin(b)};
        const Point p1{p0.x - k * radius * std::sin(a), p0.y + k * radius * std::cos(a)};
        const Point p2{p3.x + k * radius * std::sin(b), p3.y - k * radius * std::cos(b)};
        cubicTo(p1, p2, p3);
        a = b;
    }
    return *this;
}
Path Path::polygon(const std::vector<Point>& points) {
    Path p;
    if (points.empty()) return p;
    p.moveTo(points.front());
    for (std::size_t i = 1; i < points.size(); ++i) p.lineTo(points[i]);
    return p.close();
}

// Bounds the control points, not the curve. The curve lies within their hull, so the box contains
// it but may be too large: a quad through (0, 0), (5, 10), (10, 0) gives height 10 though the
// curve only reaches 5.
Rect Path::controlBox() const {
    bool any = false;
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    for (const Element& e : elements_) {
        for (int i = 0; i < pointCount(e.op); ++i) {
            const Point q = e.points[static_cast<std::size_t>(i)];
            // The first point seeds the box; starting from the zeros above would pull the origin
            // into it.
            if (!any) { x0 = x1 = q.x; y0 = y1 = q.y; any = true; continue; }
            x0 = std::min(x0, q.x); x1 = std::max(x1, q.x);
            y0 = std::min(y0, q.y); y1 = std::max(y1, q.y);
        }
    }
    return any ? Rect{x0, y0, x1 - x0, y1 - y0} : Rect{};
}

// Mapping only the points is exact, since an affine map of a Bézier curve is the curve of its
// mapped points.
Path Path::transformed(const Affine& m) const {
    Path out = *this;
    for (Element& e : out.elements_)
        for (int i = 0; i < pointCount(e.op); ++i) e.points[static_cast<std::size_t>(i)] = m.map(e.points[static_cast<std::size_t>(i)]);
    out.current_ = m.map(current_);
    return out;
}

// Compares the sequence of operations and ignores coordinates. interpolate needs this match to
// pair up points by index.
bool Path::isCompatible(const Path& other) const {
    if (elements_.size() != other.elements_.size()) return false;
    for (std::size_t i = 0; i < elements_.size(); ++i)
        if (elements_[i].op != other.elements_[i].op) return false;
    return true;
}

// Incompatible paths can't be blended, so the result jumps from a to b at t = 0.5. Otherwise each
// point moves linearly: x from 10 to 20 at t = 0.25 gives 12.5. t is not clamped, so values
// outside 0 to 1 extrapolate.
Path Path::interpolate(const Path& a, const Path& b, double t) {
    if (!a.isCompatible(b)) return t >= 0.5 ? b : a;
    Path out = a;
    for (std::size_t i = 0; i < out.elements_.size(); ++i) {
        Element& e = out.elements_[i];
        const Element& f = b.elements_[i];
        for (int k = 0; k < pointCount(e.op); ++k) {
            Point& p = e.points[static_cast<std::size_t>(k)];
            const Point q = f.points[static_cast<std::size_t>(k)];
            p = {p.x + (q.x - p.x) * t, p.y + (q.y - p.y) * t};
        }
    }
    return out;
}

}  // namespace platform::ui
