// Reading a whole small file that comes from anywhere: opened without
// blocking (a FIFO or a device never stalls the reader), refused unless it is
// a regular file of at most maxBytes, read in chunks with a test before the
// open and before every chunk so a caller can pause between chunks or give up.
//
// Threads: any thread; blocks on the file's reads (call it off the main thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace platform {

struct BoundedFileRead {
    enum class Status {
        ok,
        unreadable,  // missing, not openable, not a regular file, or a read error
        tooLarge,    // over maxBytes by its size or by what it held when read
        stopped,     // the test before a chunk answered false
    };
    Status status = Status::unreadable;
    std::string bytes;       // the whole file when ok
    std::uint64_t size = 0;  // the size the file system gave, when it was opened
};

// beforeChunk (may be empty) is called before the open and before every read;
// answering false ends the read with `stopped`. It may block (to wait while
// something else needs the disk) as long as it returns when asked to stop.
BoundedFileRead readBoundedFile(const std::string& path, std::uint64_t maxBytes, std::size_t chunkBytes,
                                const std::function<bool()>& beforeChunk = {});

}  // namespace platform
