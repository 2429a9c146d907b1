// The drawing surface handed to a layer's draw callback: a small vector
// drawing interface in the layer's own coordinates (y up, bounds space),
// implemented by the host's painter. Saved state covers clip, transform and
// alpha.
#pragma once

#include "platform/ui/Color.hpp"
#include "platform/ui/Geometry.hpp"
#include "platform/ui/LayerState.hpp"
#include "platform/ui/Path.hpp"
#include "platform/ui/Text.hpp"

namespace platform::ui {

struct GradientStop {
    double location = 0;
    Color color;
};

class DrawContext {
public:
    virtual ~DrawContext() = default;
    virtual void save() = 0;
    virtual void restore() = 0;
    virtual void concat(const Affine& m) = 0;
    virtual void clip(const Path& path, FillRule rule = FillRule::nonZero) = 0;
    // Multiplies the alpha of everything drawn after it.
    virtual void setAlpha(double alpha) = 0;
    virtual void fill(const Path& path, const Color& color, FillRule rule = FillRule::nonZero) = 0;
    virtual void stroke(const Path& path, const Color& color, double lineWidth, LineCap cap = LineCap::butt,
                        LineJoin join = LineJoin::miter, const NumberList& dash = {}, double dashPhase = 0) = 0;
    virtual void fillLinearGradient(const Path& area, Point start, Point end, const std::vector<GradientStop>& stops) = 0;
    // A radial gradient from startRadius at center to endRadius, not extended past either end.
    virtual void fillRadialGradient(const Path& area, Point center, double startRadius, double endRadius,
                                    const std::vector<GradientStop>& stops) = 0;
    // Text on one line with its baseline's left end at `origin`; runs without a
    // colour use `color`.
    virtual void drawText(const AttributedString& text, Point origin, const Color& color) = 0;
    virtual void drawImage(const Image& image, const Rect& rect) = 0;
};

}  // namespace platform::ui
