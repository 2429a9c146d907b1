/*
 * Computes sizes and positions from plain numbers: one function picks a default content size,
 * another decides whether a resize is worth doing, and the last two place a frame and share the
 * same clamp against an optional visible area. Nothing is stored between calls.
 */
#include "player/PlayerWindowGeometry.hpp"

#include <algorithm>
#include <cmath>

WindowSize defaultContentSize(double w, double h) {
    // Written so that NaN falls to the fallback too.
    if (!(w > 0) || !(h > 0)) return kFallbackContentSize;
    double width = std::clamp(w - 40, 1.0, 1280.0);
    double height = std::round(width * 9 / 16);
    // A wide, short area is limited by its height instead: 1440 by 600 first gives 1280 x 720,
    // then 600 high and 1067 wide.
    if (h < height) {
        height = std::floor(h);
        width = std::round(height * 16 / 9);
    }
    return {width, height};
}

bool contentSizeNeedsChange(WindowSize current, WindowSize target) {
    // The negated form makes a NaN side count as a change.
    return !(std::fabs(current.width - target.width) < 1 && std::fabs(current.height - target.height) < 1);
}

WindowOrigin originKeepingCentre(const WindowRect& oldFrame, WindowSize newSize, const WindowRect* visible) {
    double x = std::round(oldFrame.midX() - newSize.width / 2);
    double y = std::round(oldFrame.midY() - newSize.height / 2);
    if (visible) {
        // max after min: the visible frame's top-left edge wins for an oversized window.
        x = std::max(visible->x, std::min(visible->x + visible->width - newSize.width, x));
        y = std::max(visible->y, std::min(visible->y + visible->height - newSize.height, y));
    }
    return {x, y};
}

WindowOrigin cascadedOrigin(const WindowRect& referenceFrame, double offset, WindowSize size, const WindowRect* visible) {
    double x = referenceFrame.x + offset;
    double y = referenceFrame.y + offset;
    if (visible) {
        x = std::max(visible->x, std::min(visible->x + visible->width - size.width, x));
        y = std::max(visible->y, std::min(visible->y + visible->height - size.height, y));
    }
    return {x, y};
}
