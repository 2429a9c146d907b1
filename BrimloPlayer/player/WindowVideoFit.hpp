// How a player window fits itself to the video once playback starts: pure
// geometry in points, Qt's orientation (origin top-left, y grows downwards).
#pragma once

#include "player/PlayerWindowGeometry.hpp"

#include <optional>

struct WindowVideoFit {
    WindowSize content;  // the new content size
    WindowRect frame;    // the new outer frame
    bool operator==(const WindowVideoFit&) const = default;
};

// frame: the window's outer frame; content: its content size (the title bar
// is the difference in height). firstFit: the first fit after the welcome
// screen or the window's creation: the width comes from the screen (at most
// 1280, 40 points narrower than the visible area; 1240 without a screen) and
// the window is centred on its old centre; later fits keep the width and the
// top edge. The height follows the video's aspect and never exceeds the
// visible area; the frame is kept inside it. None when the video size is not
// positive or the content would change by less than a point either way.
std::optional<WindowVideoFit> fitWindowToVideo(const WindowRect& frame, WindowSize content, bool firstFit,
                                               const WindowRect* visible, double videoWidth, double videoHeight);
