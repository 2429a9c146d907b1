// Whether the window system tells a program where its windows stand. Wayland
// does not: a window's position reads the same however the person moves it,
// and while the compositor moves it the program hears no button release. What
// follows a window's movement (the drag effect) is not started there.
// Main thread.
#pragma once

#include <string_view>

// For Qt's running platform plugin.
bool windowOriginKnown();
// For a platform plugin's name ("xcb", "offscreen", "wayland", "wayland-egl", ...).
bool windowOriginKnownOn(std::string_view platformName);
