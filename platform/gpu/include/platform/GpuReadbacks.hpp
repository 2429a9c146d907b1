// How many drawables the process has read back from the GPU: what a picture
// costs beyond its draw when no window surface shows it (the offscreen
// platform, screenshots, tests). A window that shows its pictures and its
// controls' GPU parts in its own surface reads nothing back while it plays;
// the window's pacing summary (QX_VSTATS) says so.
//
// Threads: any.
#pragma once

#include <cstdint>

namespace platform::gpu {

// Drawables read back so far, by every layer of the process.
std::uint64_t readbacksSoFar();

}  // namespace platform::gpu
