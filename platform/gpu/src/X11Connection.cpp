#include "X11Connection.hpp"

#include "platform/ThreadSafety.hpp"

namespace platform::gpu::detail {

xcb_connection_t* connectX11(const char* displayName, int* screen) {
    // Guards no data: it lets one connection be made at a time. Never
    // destroyed: used by threads that may outlive statics.
    static platform::Mutex& connectMutex = *new platform::Mutex;
    platform::MutexLock lock(connectMutex);
    return xcb_connect(displayName, screen);
}

}  // namespace platform::gpu::detail
