// The time labels of the window, the control bar and the captions status.
#pragma once

#include <string>

// "m:ss" under one hour, "h:mm:ss" from one hour on, counting whole seconds
// (truncated); "0:00" for anything that is not a finite number above 0. The
// hour count is not limited; values beyond a 64-bit second count show that
// count. Any thread.
std::string formatPlaybackTime(double seconds);
