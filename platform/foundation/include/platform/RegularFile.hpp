// platform::openRegularFile: opens a path for reading without ever blocking
// and keeps it only when it is a regular file. O_NONBLOCK makes the open of a
// FIFO with no writer (or of a device) return at once instead of waiting for
// good; the flag is cleared again once the descriptor is known to be a
// regular file, where it changes nothing. Any thread.
#pragma once

#include <sys/stat.h>

#include <string>

namespace platform {

// The descriptor (>= 0, close-on-exec, the caller owns it) with `st` filled,
// or minus an errno value: the open's or fstat's own error, EISDIR for a
// directory, EINVAL for any other file that is not regular.
int openRegularFile(const std::string& path, struct stat& st);

}  // namespace platform
