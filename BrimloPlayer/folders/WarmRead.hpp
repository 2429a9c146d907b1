// Opening a file for a background warm read: never blocking (O_NONBLOCK, so a
// FIFO at the path does not wait for a writer) and only regular files, so a
// warm never reads a device or a pipe. Any thread.
#pragma once

#include <cstddef>
#include <string>

// A descriptor of the regular file at path (the caller closes it), or -1.
// followLinks false refuses a symbolic link at the path itself.
int openForWarmRead(const std::string& path, bool followLinks);

// Reads up to maxBytes from the start of the regular file at path and drops
// them; the bytes read, or -1 when the file could not be opened or read.
long warmReadHead(const std::string& path, std::size_t maxBytes, bool followLinks);
