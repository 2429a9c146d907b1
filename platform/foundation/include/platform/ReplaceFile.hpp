// platform::replaceFileContents: writes bytes to a path without ever writing
// through what already stands there. The bytes go to a new file created
// exclusively beside the path (never following a link), which is then renamed
// over it: a symbolic link or another file at the path is replaced, not
// written into, and a reader sees either the old file or the whole new one.
// A temporary file that could not be completed is removed. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

// 0 on success, else the errno value of the step that failed (EISDIR when the
// path names a directory).
int replaceFileContents(const std::string& path, const std::vector<std::uint8_t>& bytes);

}  // namespace platform
