// Points, sizes, rectangles and 2-D transforms of the layer and view model.
//
// Coordinates are points (device-independent), y grows upwards: a rectangle's
// origin is its bottom-left corner. The Qt host flips to its y-down space.
#pragma once

#include <algorithm>
#include <cmath>

namespace platform::ui {

struct Point {
    double x = 0;
    double y = 0;
    friend bool operator==(const Point&, const Point&) = default;
    Point operator+(const Point& o) const { return {x + o.x, y + o.y}; }
    Point operator-(const Point& o) const { return {x - o.x, y - o.y}; }
};

struct Size {
    double width = 0;
    double height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
    Point origin;
    Size size;

    Rect() = default;
    Rect(double x, double y, double w, double h) : origin{x, y}, size{w, h} {}
    Rect(Point o, Size s) : origin(o), size(s) {}
    friend bool operator==(const Rect&, const Rect&) = default;

    double minX() const { return origin.x; }
    double minY() const { return origin.y; }
    double maxX() const { return origin.x + size.width; }
    double maxY() const { return origin.y + size.height; }
    double midX() const { return origin.x + size.width / 2; }
    double midY() const { return origin.y + size.height / 2; }
    double width() const { return size.width; }
    double height() const { return size.height; }
    Point center() const { return {midX(), midY()}; }
    bool isEmpty() const { return !(size.width > 0) || !(size.height > 0); }
    // Half-open: the minimum edges are inside, the maximum edges are not.
    bool contains(Point p) const { return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY(); }
    bool intersects(const Rect& o) const {
        return !isEmpty() && !o.isEmpty() && minX() < o.maxX() && o.minX() < maxX() && minY() < o.maxY() && o.minY() < maxY();
    }
    Rect united(const Rect& o) const {
        if (isEmpty()) return o;
        if (o.isEmpty()) return *this;
        const double x0 = std::min(minX(), o.minX()), y0 = std::min(minY(), o.minY());
        return {x0, y0, std::max(maxX(), o.maxX()) - x0, std::max(maxY(), o.maxY()) - y0};
    }
    Rect intersected(const Rect& o) const {
        const double x0 = std::max(minX(), o.minX()), y0 = std::max(minY(), o.minY());
        const double x1 = std::min(maxX(), o.maxX()), y1 = std::min(maxY(), o.maxY());
        if (x1 <= x0 || y1 <= y0) return {};
        return {x0, y0, x1 - x0, y1 - y0};
    }
    Rect insetBy(double dx, double dy) const { return {origin.x + dx, origin.y + dy, size.width - 2 * dx, size.height - 2 * dy}; }
    // The smallest rectangle on whole numbers that holds this one.
    Rect integral() const {
        const double x0 = std::floor(minX()), y0 = std::floor(minY());
        return {x0, y0, std::ceil(maxX()) - x0, std::ceil(maxY()) - y0};
    }
};

// An affine map: x' = a·x + c·y + tx, y' = b·x + d·y + ty.
struct Affine {
    double a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;

    static Affine translation(double x, double y) { return {1, 0, 0, 1, x, y}; }
    static Affine scale(double sx, double sy) { return {sx, 0, 0, sy, 0, 0}; }
    static Affine rotation(double radians) {
        const double co = std::cos(radians), si = std::sin(radians);
        return {co, si, -si, co, 0, 0};
    }
    Point map(Point p) const { return {a * p.x + c * p.y + tx, b * p.x + d * p.y + ty}; }
    // This map after `first`: (this * first)(p) = this(first(p)).
    Affine operator*(const Affine& first) const {
        return {a * first.a + c * first.b, b * first.a + d * first.b,
                a * first.c + c * first.d, b * first.c + d * first.d,
                a * first.tx + c * first.ty + tx, b * first.tx + d * first.ty + ty};
    }
    double determinant() const { return a * d - b * c; }
    bool isInvertible() const { return std::abs(determinant()) > 1e-12; }
    Affine inverted() const {
        const double det = determinant();
        if (std::abs(det) <= 1e-12) return {};
        const double ia = d / det, ib = -b / det, ic = -c / det, id = a / det;
        return {ia, ib, ic, id, -(ia * tx + ic * ty), -(ib * tx + id * ty)};
    }
    // The bounding box of the mapped rectangle.
    Rect mapRect(const Rect& r) const {
        const Point p[4] = {map({r.minX(), r.minY()}), map({r.maxX(), r.minY()}), map({r.minX(), r.maxY()}), map({r.maxX(), r.maxY()})};
        double x0 = p[0].x, x1 = p[0].x, y0 = p[0].y, y1 = p[0].y;
        for (const Point& q : p) {
            x0 = std::min(x0, q.x); x1 = std::max(x1, q.x);
            y0 = std::min(y0, q.y); y1 = std::max(y1, q.y);
        }
        return {x0, y0, x1 - x0, y1 - y0};
    }
    friend bool operator==(const Affine&, const Affine&) = default;
};

// A layer transform as components: translate, then rotate about z, then scale,
// applied about the layer's anchor point: matrix = T(translation) · R(rotation) · S(scale).
// Animations address the parts by the key paths "transform.translation.x",
// "transform.translation.y", "transform.rotation.z", "transform.scale",
// "transform.scale.x" and "transform.scale.y".
struct Transform {
    double translationX = 0;
    double translationY = 0;
    double rotation = 0;  // radians, counter-clockwise in y-up space
    double scaleX = 1;
    double scaleY = 1;

    static Transform identity() { return {}; }
    static Transform makeScale(double sx, double sy) { return {0, 0, 0, sx, sy}; }
    static Transform makeScale(double s) { return makeScale(s, s); }
    static Transform makeRotation(double radians) { return {0, 0, radians, 1, 1}; }
    static Transform makeTranslation(double x, double y) { return {x, y, 0, 1, 1}; }
    // A scale about a point given relative to the anchor point (the usual use:
    // scale about a layer's centre when its anchor is its origin).
    static Transform makeScaleAbout(double sx, double sy, Point centerFromAnchor) {
        return {centerFromAnchor.x * (1 - sx), centerFromAnchor.y * (1 - sy), 0, sx, sy};
    }
    bool isIdentity() const { return *this == Transform{}; }
    Affine matrix() const {
        return Affine::translation(translationX, translationY) * Affine::rotation(rotation) * Affine::scale(scaleX, scaleY);
    }
    friend bool operator==(const Transform&, const Transform&) = default;
};

}  // namespace platform::ui
