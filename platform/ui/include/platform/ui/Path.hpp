// A vector path in layer coordinates (y up): move, line, quadratic and cubic
// segments, closed figures. Paths with the same sequence of elements
// interpolate point by point, which is how a path animation morphs one shape
// into another.
#pragma once

#include "platform/ui/Geometry.hpp"

#include <array>
#include <vector>

namespace platform::ui {

class Path {
public:
    enum class Op { move, line, quad, cubic, close };
    struct Element {
        Op op = Op::move;
        std::array<Point, 3> points{};  // move/line: [0]; quad: control [0], end [1]; cubic: [0], [1], end [2]
        friend bool operator==(const Element&, const Element&) = default;
    };

    Path& moveTo(Point p);
    Path& lineTo(Point p);
    Path& quadTo(Point control, Point end);
    Path& cubicTo(Point c1, Point c2, Point end);
    Path& close();
    Path& addRect(const Rect& r);
    Path& addRoundedRect(const Rect& r, double radius);
    Path& addEllipse(const Rect& r);
    // An arc of a circle from startAngle to endAngle (radians, counter-clockwise
    // when clockwise is false), drawn with cubic segments; it starts with a
    // line from the current point (a move when the path is empty).
    Path& addArc(Point center, double radius, double startAngle, double endAngle, bool clockwise);
    // A closed polygon through the points (at least one).
    static Path polygon(const std::vector<Point>& points);

    const std::vector<Element>& elements() const { return elements_; }
    bool isEmpty() const { return elements_.empty(); }
    // The box of every point, control points included (a cheap superset).
    Rect controlBox() const;
    Path transformed(const Affine& m) const;
    // Same elements in the same order: the two can be interpolated.
    bool isCompatible(const Path& other) const;
    // Point-by-point blend; t outside 0...1 extrapolates. Incompatible paths give
    // `b` from t >= 0.5 on and `a` before.
    static Path interpolate(const Path& a, const Path& b, double t);

    friend bool operator==(const Path&, const Path&) = default;

private:
    std::vector<Element> elements_;
    Point current_{};
};

}  // namespace platform::ui
