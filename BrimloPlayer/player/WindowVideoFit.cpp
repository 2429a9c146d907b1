/*
 * Computes a content size with the video's aspect, then the outer frame around it. Width is chosen
 * first and height follows; only a height too large for the screen makes the width follow instead.
 */
#include "player/WindowVideoFit.hpp"

#include <algorithm>
#include <cmath>

namespace {
constexpr double kMaxFirstFitWidth = 1280;
constexpr double kScreenMargin = 40;
constexpr double kWidthWithoutScreen = 1240;
}  // namespace

std::optional<WindowVideoFit> fitWindowToVideo(const WindowRect& frame, WindowSize content, bool firstFit,
                                               const WindowRect* visible, double vw, double vh) {
    if (!(vw > 0 && vh > 0) || !std::isfinite(vw) || !std::isfinite(vh)) return std::nullopt;
    const double titleBar = frame.height - content.height;
    double w = content.width;
    if (firstFit) w = visible ? std::min(visible->width - kScreenMargin, kMaxFirstFitWidth) : kWidthWithoutScreen;
    double h = std::round(vh * w / vw);
    if (visible) {
        const double available = visible->height - titleBar;
        // For a 1000x2000 video, width 1280 asks for height 2560; with 872 available the content
        // becomes 436x872.
        if (h > available) {
            h = std::floor(available);
            w = std::round(vw * h / vh);
        }
    }
    // Ends the fit when rounding alone separates the sizes, so repeated calls settle.
    if (std::fabs(h - content.height) < 1 && std::fabs(w - content.width) < 1) return std::nullopt;

    WindowRect out;
    out.width = w + (frame.width - content.width);
    out.height = h + titleBar;
    if (firstFit) {
        out.x = std::round(frame.midX() - out.width * 0.5);
        out.y = std::round(frame.midY() - out.height * 0.5);
    } else {
        out.x = frame.x;
        out.y = frame.y;  // the top edge stays
    }
    if (visible) {
        // The outer max wins: a frame wider than the visible area lines up with its left edge.
        out.x = std::max(visible->x, std::min(visible->x + visible->width - out.width, out.x));
        out.y = std::max(visible->y, std::min(visible->y + visible->height - out.height, out.y));
    }
    return WindowVideoFit{{w, h}, out};
}
