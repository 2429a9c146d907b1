#include "demux/MemorySource.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace qx {

MemorySource::MemorySource(const std::uint8_t* data, std::size_t size) {
    platform::UniqueFd fd(memfd_create("qx-memory-source", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd) {
        error_ = -errno;
        return;
    }
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd.get(), data + written, size - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error_ = n < 0 ? -errno : -EIO;
            return;
        }
        written += static_cast<std::size_t>(n);
    }
    // Sealed: the demuxer treats a file that changes under it as a stale
    // source, and nothing here should ever make it one.
    if (fcntl(fd.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
        error_ = -errno;
        return;
    }
    path_ = "/proc/self/fd/" + std::to_string(fd.get());
    fd_ = std::move(fd);
}

}  // namespace qx
