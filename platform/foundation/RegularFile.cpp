/*
 * Opens a path for reading if it is a regular file, returning a descriptor that the caller must
 * close, or a negative errno value.
 */
#include "platform/RegularFile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

int openRegularFile(const std::string& path, struct stat& st) {
    // O_NONBLOCK keeps open from hanging on a FIFO without a writer; it is cleared once fstat has
    // shown a regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -errno;
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return -err;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return S_ISDIR(st.st_mode) ? -EISDIR : -EINVAL;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

}  // namespace platform
