/*
 * Paints a single lamp frame from the layer's public fields and keeps no time of its own. The
 * driver fills in those fields and then asks for display, since setting them alone redraws
 * nothing; the draw callback leads to drawLamp, which picks the orbit or the moon.
 */
#include "controls/QXChipLampLayer.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

using namespace platform::ui;

namespace {
Path circle(Point c, double radius) {
    Path p;
    p.addEllipse({c.x - radius, c.y - radius, 2 * radius, 2 * radius});
    return p;
}
// Subtracting the sine makes angles grow anticlockwise where y runs downwards.
Point at(Point c, double r, double angle) { return {c.x + r * std::cos(angle), c.y - r * std::sin(angle)}; }
}  // namespace

std::shared_ptr<QXChipLampLayer> QXChipLampLayer::make() { return std::shared_ptr<QXChipLampLayer>(new QXChipLampLayer()); }

QXChipLampLayer::QXChipLampLayer() : Layer(LayerKind::plain) {
    disableActions({"contents", "position", "bounds", "hidden", "opacity"});
    // The cast holds because the callback is installed only here, on a layer of this class.
    setDrawCallback([](DrawContext& ctx, const Layer& layer) { static_cast<const QXChipLampLayer&>(layer).drawLamp(ctx); });
}

void QXChipLampLayer::drawLamp(DrawContext& ctx) const {
    const Point c = bounds().center();
    if (kind == QXChipLampModel::Kind::moon) drawMoon(ctx, c);
    else drawOrbit(ctx, c);
}

void QXChipLampLayer::drawOrbit(DrawContext& ctx, Point c) const {
    const double r = 3 * state.radius;
    const double s = state.trail * state.smoothness;
    if (r > 0.05 && s > 0.01) {
        // Where the ball was i × 18 ms earlier at 1.1 turns a second.
        for (int i = 1; i <= 10; ++i) {
            // Each step back is about 7.1 degrees, so ten dots cover some 71 degrees while their
            // radius shrinks from 2.3 to 0.5.
            const double a = state.theta - i * 0.018 * 2.2 * std::numbers::pi;
            ctx.fill(circle(at(c, r, a), 2.5 - 0.2 * i), trailColor.withAlpha(0.1 * s));
        }
    }
    // Filled last, so the ball lies over its trail.
    ctx.fill(circle(at(c, r, state.angle), 2.5), ballColor);
}

void QXChipLampLayer::drawMoon(DrawContext& ctx, Point c) const {
    const Path disc = circle(c, 3);
    // The disabled look ignores light and bloom.
    if (!enabledLook) {
        ctx.stroke(disc, Color::white(1, 0.26), 1);
        ctx.fill(circle(c, 2.2), Color::white(1, 0.07));
        return;
    }
    const double L = std::clamp(state.light, 0.0, 1.0);
    const double B = state.bloom;
    // The glow starts at a light of 0.45. Without bloom its alpha is 0.22 at 0.725 and reaches
    // 0.44 at full light, where both branches meet.
    const double u = (L - 0.45) / 0.55;
    const double glowAlpha = (1 + 0.3 * B) * (u < 1 ? std::max(u, 0.0) * 0.8 * 0.55 : 0.44);
    if (glowAlpha > 0.001) {
        const double v = std::clamp((L - 0.35) / 0.65, 0.0, 1.0);
        // At full light the radius is 13 × 0.85 = 11.05, and about 14.9 with a bloom of 1, still
        // inside the 17 points from centre to edge.
        const double R = (1 + 0.35 * B) * (3 + 10 * (1 - std::pow(1 - v, 3))) * 0.85;
        const Color warm = Color::rgb(1.0, 248.0 / 255, 235.0 / 255);
        ctx.fillRadialGradient(circle(c, R), c, 0, R, {{0, warm.withAlpha(std::min(glowAlpha, 1.0))}, {1, warm.withAlpha(0)}});
    }
    ctx.save();
    // The clip hides the part of the shadow beyond the disc. At full light the shadow has moved
    // 6.4, more than the two radii together (3 + 3.15), so none of it remains.
    ctx.clip(disc);
    ctx.fill(disc, Color::rgb(1.0, 252.0 / 255, 244.0 / 255, 0.25 + 0.75 * L));
    // At L = 0 the shadow covers the disc (a dark moon); at 1 it has slid out of it.
    ctx.fill(circle({c.x - 6.4 * std::pow(L, 1.2), c.y}, 3.15), Color::rgb(40.0 / 255, 43.0 / 255, 52.0 / 255, 0.92));
    ctx.restore();
    // The rim keeps its 0.45 alpha up to a light of 0.6, is at 0.225 by 0.8 and gone at 1.
    const double w = (L - 0.6) / 0.4;
    const double rimAlpha = w < 1 ? (1 - std::max(w, 0.0)) * 0.45 : 0;
    if (rimAlpha > 0.001) ctx.stroke(disc, Color::white(1, rimAlpha), 1);
}
