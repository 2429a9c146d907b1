/*
 * Reads a regular file into memory chunk by chunk, under a byte limit and with a callback that can
 * stop it before each read. Content is returned only with status ok; a failed, stopped or
 * oversized read drops what it had gathered.
 */
#include "platform/BoundedFileRead.hpp"

#include "platform/UniqueFd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace platform {

BoundedFileRead readBoundedFile(const std::string& path, std::uint64_t maxBytes, std::size_t chunkBytes,
                                const std::function<bool()>& beforeChunk) {
    using Status = BoundedFileRead::Status;
    BoundedFileRead r;
    // An empty callback means never stop. The first call comes before the open, so a stopped
    // request does not touch the file.
    const auto goOn = [&] { return !beforeChunk || beforeChunk(); };
    if (chunkBytes == 0) return r;
    if (!goOn()) {
        r.status = Status::stopped;
        return r;
    }
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. The type is then checked
    // on the open descriptor, so it describes the very file being read.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return r;
    r.size = static_cast<std::uint64_t>(st.st_size);
    if (r.size > maxBytes) {
        r.status = Status::tooLarge;
        return r;
    }
    // One byte more than allowed tells a file that grew past the limit.
    const std::uint64_t ceiling = maxBytes + 1;
    r.bytes.reserve(static_cast<std::size_t>(std::min(r.size > 0 ? r.size : chunkBytes, ceiling)));
    std::vector<char> chunk(chunkBytes);
    while (true) {
        if (!goOn()) {
            r.bytes = {};
            r.status = Status::stopped;
            return r;
        }
        // With a limit of 10 and chunks of 8 the ceiling is 11: the reads ask for 8, then 3.
        // Reaching 11 bytes means too large; with exactly 10 the next read returns 0 and the
        // result is ok.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunkBytes, ceiling - r.bytes.size()));
        const ssize_t n = ::read(fd.get(), chunk.data(), want);
        // An interrupted read is retried through the top of the loop, so the callback is asked
        // again first.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            r.bytes = {};
            return r;
        }
        if (n == 0) break;
        r.bytes.append(chunk.data(), static_cast<std::size_t>(n));
        if (r.bytes.size() >= ceiling) {
            r.bytes = {};
            r.status = Status::tooLarge;
            return r;
        }
    }
    r.status = Status::ok;
    return r;
}

}  // namespace platform
