// qx::MemorySource: bytes held in memory, shown to the demuxer as a local file
// so that they are read through the engine's own file I/O (LocalFileIO, its
// reader channel, the patch overlay, every repair's positional readers)
// exactly as a file on disk is. The bytes live in an anonymous memory file,
// sealed against any change, whose path the demuxer opens like any other.
// Used where media arrive as a buffer: the fuzz targets and tests.
//
// Threads: made and destroyed on one thread; path() may be read from any
// thread while the source lives. The demuxer must be closed before the
// source goes (its descriptors stay valid, but the path does not).
#pragma once

#include "platform/UniqueFd.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace qx {

class MemorySource {
public:
    // Copies the bytes; valid() is false when the memory file cannot be made
    // (error() then holds minus errno).
    MemorySource(const std::uint8_t* data, std::size_t size);
    MemorySource(const MemorySource&) = delete;
    MemorySource& operator=(const MemorySource&) = delete;

    bool valid() const { return static_cast<bool>(fd_); }
    int error() const { return error_; }
    // The path to open, "/proc/self/fd/N"; empty when not valid.
    const std::string& path() const { return path_; }

private:
    platform::UniqueFd fd_;
    std::string path_;
    int error_ = 0;
};

}  // namespace qx
