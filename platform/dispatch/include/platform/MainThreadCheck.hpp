// The main thread's owner check: at the entry of a method only the main
// thread may call. Off the main thread (or while no executor is installed)
// the call is reported as an owner violation (platform/OwnerCheck.hpp:
// counted and logged in every build, fatal in debug and sanitizer builds).
//
// Threads: any.
#pragma once

namespace platform {

// where: the method that was called. True when the caller is the main thread.
bool checkOnMainThread(const char* where);

}  // namespace platform
