/*
 * Opens a second descriptor for an open file through /proc/self/fd, so that it has its own offset
 * and status flags; failing that it returns a duplicate, which shares both.
 */
#include "demux/PrefetchTypes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace qx {

int qxOpenWorkerDescriptor(int fd) {
    if (fd < 0) return -1;
    struct stat want {};
    if (fstat(fd, &want) != 0) return -1;
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    // O_NONBLOCK keeps this open from hanging on a FIFO; it is cleared once the file proves
    // regular.
    const int reopened = ::open(link.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (reopened >= 0) {
        struct stat got {};
        if (fstat(reopened, &got) == 0 && got.st_dev == want.st_dev && got.st_ino == want.st_ino &&
            S_ISREG(got.st_mode)) {
            const int flags = fcntl(reopened, F_GETFL);
            if (flags >= 0) fcntl(reopened, F_SETFL, flags & ~O_NONBLOCK);
            return reopened;
        }
        ::close(reopened);
    }
    return fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

}  // namespace qx
