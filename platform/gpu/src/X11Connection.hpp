#pragma once
// One way for this library to open its own X server connections.
//
// Threads: any. Connections are opened one at a time: the X authority lookup
// inside xcb_connect formats the authority file's name into a static buffer
// of libXau, so two threads connecting at once race on it.

#include <xcb/xcb.h>

namespace platform::gpu::detail {

// xcb_connect under the library's connect lock. The display name as in
// DISPLAY (null: the environment's); screen receives the preferred screen.
xcb_connection_t* connectX11(const char* displayName, int* screen);

}  // namespace platform::gpu::detail
