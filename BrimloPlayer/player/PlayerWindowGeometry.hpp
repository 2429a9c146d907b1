// Sizing rules of the player window, in points, as pure functions. Rectangles
// use Qt's orientation: the origin is the top-left corner and y grows downwards.
// Main thread or any: no state.
#pragma once

struct WindowSize {
    double width = 0;
    double height = 0;
    bool operator==(const WindowSize&) const = default;
};

struct WindowRect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    double midX() const { return x + width / 2; }
    double midY() const { return y + height / 2; }
    bool operator==(const WindowRect&) const = default;
};

inline constexpr WindowSize kFallbackContentSize{1280, 720};
inline constexpr WindowSize kSmallContentSize{640, 360};  // audio files and the welcome screen
inline constexpr WindowSize kMinimumContentSize{480, 270};

// 16:9, 40 points narrower than the visible frame, at most 1280 wide, never
// taller than the visible frame; 1280 x 720 when either side is not above 0.
WindowSize defaultContentSize(double visibleWidth, double visibleHeight);

// True when the two sizes differ by 1 point or more in width or height.
bool contentSizeNeedsChange(WindowSize current, WindowSize target);

// Where a window frame resized from `oldFrame` to `newSize` goes so its centre
// stays put: the rounded centred origin, then kept inside `visible` when given.
// When the frame is larger than the visible area its top-left edge wins, so the
// title bar stays reachable.
struct WindowOrigin {
    double x = 0;
    double y = 0;
    bool operator==(const WindowOrigin&) const = default;
};
WindowOrigin originKeepingCentre(const WindowRect& oldFrame, WindowSize newSize, const WindowRect* visible);

// Where a new window of frame size size goes when cascaded from a reference
// window: offset right and down from the reference's top-left corner (screen
// coordinates, y growing downwards), kept inside the visible frame when there
// is one; the visible frame's top-left edge wins for an oversized window.
WindowOrigin cascadedOrigin(const WindowRect& referenceFrame, double offset, WindowSize size, const WindowRect* visible);
