/*
 * Warms a file by opening it, checking that it is a regular one, and reading its head once into a
 * buffer that is thrown away.
 */
#include "folders/WarmRead.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

int openForWarmRead(const std::string& path, bool followLinks) {
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (followLinks ? 0 : O_NOFOLLOW);
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) return -1;
    struct stat st {};
    // The check runs on the open descriptor, so it describes the very file that will be read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

long warmReadHead(const std::string& path, std::size_t maxBytes, bool followLinks) {
    const int fd = openForWarmRead(path, followLinks);
    if (fd < 0) return -1;
    std::vector<char> buffer(maxBytes);
    ssize_t n;
    do {
        n = ::read(fd, buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    return n < 0 ? -1 : static_cast<long>(n);
}
