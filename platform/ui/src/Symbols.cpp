/*
 * Draws a fixed set of icons as vector paths, looked up by name. symbolNamed matches the name
 * against a chain of branches, and the branch taken puts solid shapes into the symbol's fill path
 * and lines into its stroke path, in grid units. The code after the branches then scales both
 * paths, the stroke width and the overall size together. A new icon therefore needs a branch in
 * symbolNamed, written in grid units, and an entry in symbolNames, which repeats the names by
 * hand.
 */
#include "platform/ui/Symbols.hpp"

#include <cmath>
#include <numbers>

namespace platform::ui {

namespace {
// Symbols are designed on a 24-unit grid, y up, then scaled to the point size.
constexpr double kGrid = 24;
constexpr double kDeg = std::numbers::pi / 180;

// The factor multiplies the stroke width and nothing else, so filled shapes look the same in all
// weights. The return after the switch serves a value outside the enumerators.
double weightFactor(FontWeight w) {
    switch (w) {
    case FontWeight::regular: return 0.85;
    case FontWeight::medium: return 1.0;
    case FontWeight::semibold: return 1.15;
    case FontWeight::bold: return 1.3;
    }
    return 1.0;
}

void polyline(Path& p, std::initializer_list<Point> points) {
    bool first = true;
    for (Point q : points) {
        if (first) p.moveTo(q); else p.lineTo(q);
        first = false;
    }
}

// A circular arrow turning backwards (counter-clockwise): the arc runs from the
// top clockwise round to the upper left, the head sits at the top pointing left.
void circularArrow(Symbol& s, bool forward) {
    // The arc is built in a path of its own so that it can be mirrored before it is appended to
    // the symbol. It sweeps 295 degrees, from 90 down to -205, which leaves a gap at the upper
    // left beside the arrow head.
    Path arc;
    arc.addArc({12, 11.5}, 8.5, 90 * kDeg, -205 * kDeg, true);
    Path head = Path::polygon({{12.5, 23.2}, {12.5, 16.8}, {7.6, 20}});
    if (forward) {
        // This maps x to 24 - x, so the tip of the head moves from 7.6 to 16.4 and points right.
        // The digits are added later by symbolNamed and so stay readable.
        const Affine mirror{-1, 0, 0, 1, kGrid, 0};
        arc = arc.transformed(mirror);
        head = head.transformed(mirror);
    }
    for (const auto& e : arc.elements()) {
        switch (e.op) {
        case Path::Op::move: s.stroke.moveTo(e.points[0]); break;
        case Path::Op::line: s.stroke.lineTo(e.points[0]); break;
        case Path::Op::quad: s.stroke.quadTo(e.points[0], e.points[1]); break;
        case Path::Op::cubic: s.stroke.cubicTo(e.points[0], e.points[1], e.points[2]); break;
        case Path::Op::close: s.stroke.close(); break;
        }
    }
    // The head is a polygon with straight edges, so curve elements need no case here.
    for (const auto& e : head.elements()) {
        if (e.op == Path::Op::move) s.fill.moveTo(e.points[0]);
        else if (e.op == Path::Op::line) s.fill.lineTo(e.points[0]);
        else if (e.op == Path::Op::close) s.fill.close();
    }
}

void digitFive(Path& p) { polyline(p, {{14, 15}, {10.3, 15}, {10, 11.9}, {12.2, 12.2}, {13.9, 11}, {13.9, 9}, {12.3, 7.9}, {10, 8.3}}); }
void digitsTen(Path& p) {
    polyline(p, {{7.8, 13.9}, {9.4, 15}, {9.4, 8}});
    p.addEllipse({12.4, 8, 3.6, 7});
}

void speakerBody(Symbol& s) { s.fill = Path::polygon({{2.5, 9}, {2.5, 15}, {6.5, 15}, {11.5, 19.5}, {11.5, 4.5}, {6.5, 9}}); }
}  // namespace

std::vector<std::string> symbolNames() {
    return {"play.fill", "pause.fill", "gobackward.5", "goforward.5", "gobackward.10", "goforward.10",
            "speaker.wave.2.fill", "speaker.slash.fill", "arrow.up.left.and.arrow.down.right"};
}

std::optional<Symbol> symbolNamed(std::string_view name, double pointSize, FontWeight weight) {
    Symbol s;
    double strokeUnits = 1.9;
    if (name == "play.fill") {
        s.fill = Path::polygon({{5.5, 3}, {5.5, 21}, {20.5, 12}});
    } else if (name == "pause.fill") {
        s.fill.addRoundedRect({5, 3.5, 5, 17}, 1.2).addRoundedRect({14, 3.5, 5, 17}, 1.2);
    } else if (name == "gobackward.5" || name == "goforward.5" || name == "gobackward.10" || name == "goforward.10") {
        circularArrow(s, name.starts_with("goforward"));
        // The enclosing branch admits names ending in ".5" or ".10", so whatever fails this test
        // is a ten.
        if (name.ends_with(".5")) digitFive(s.stroke); else digitsTen(s.stroke);
        strokeUnits = 1.6;
    } else if (name == "speaker.wave.2.fill") {
        speakerBody(s);
        s.stroke.addArc({11.5, 12}, 4.5, -40 * kDeg, 40 * kDeg, false);
        // The outer wave needs its own starting point, or its curve would continue from the end of
        // the inner wave. The loop below copies just the cubic pieces of the arc, so this move, to
        // about (17.2, 5.7), supplies the start at -48 degrees.
        s.stroke.moveTo({11.5 + 8.5 * std::cos(-48 * kDeg), 12 + 8.5 * std::sin(-48 * kDeg)});
        Path outer;
        outer.addArc({11.5, 12}, 8.5, -48 * kDeg, 48 * kDeg, false);
        for (const auto& e : outer.elements())
            if (e.op == Path::Op::cubic) s.stroke.cubicTo(e.points[0], e.points[1], e.points[2]);
    } else if (name == "speaker.slash.fill") {
        speakerBody(s);
        polyline(s.stroke, {{3, 21.5}, {21, 2.5}});
    } else if (name == "arrow.up.left.and.arrow.down.right") {
        polyline(s.stroke, {{10.5, 13.5}, {4, 20}});
        polyline(s.stroke, {{4, 14}, {4, 20}, {10, 20}});
        polyline(s.stroke, {{13.5, 10.5}, {20, 4}});
        polyline(s.stroke, {{20, 10}, {20, 4}, {14, 4}});
    } else {
        return std::nullopt;
    }
    // A point size of 20 gives scale 1 and a 24 by 24 symbol. At 10 points the scale is 0.5, the
    // size 12 by 12, and a bold 1.9-unit stroke becomes 1.9 * 0.5 * 1.3 = 1.235 wide.
    const double scale = pointSize / 20.0;
    const Affine m = Affine::scale(scale, scale);
    s.fill = s.fill.transformed(m);
    s.stroke = s.stroke.transformed(m);
    s.strokeWidth = strokeUnits * scale * weightFactor(weight);
    s.size = {kGrid * scale, kGrid * scale};
    return s;
}

}  // namespace platform::ui
