#include "X11Connection.hpp"

#include <mutex>

namespace platform::gpu::detail {

xcb_connection_t* connectX11(const char* displayName, int* screen) {
    static std::mutex& connectMutex = *new std::mutex;  // used by threads that may outlive statics
    std::lock_guard lock(connectMutex);
    return xcb_connect(displayName, screen);
}

}  // namespace platform::gpu::detail
