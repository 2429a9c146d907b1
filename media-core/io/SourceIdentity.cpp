/*
 * Opens a path once and builds its identity from that single descriptor: status fields through
 * fstat, then a hash of the leading bytes. The valid flag is set last, so a failure part way may
 * leave fields filled in but never a record that sameAs accepts.
 */
#include "io/SourceIdentity.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qx {

namespace {

struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

std::uint64_t fnv1a64(const unsigned char* data, std::size_t n) {
    // An empty input returns this starting value unchanged, so an empty file still gets a defined
    // hash.
    std::uint64_t hash = 14695981039346656037ULL;
    for (std::size_t i = 0; i < n; ++i) {
        hash ^= data[i];
        hash *= 1099511628211ULL;
    }
    return hash;
}

}  // namespace

bool readSourceIdentity(const std::string& path, SourceIdentity& out) {
    out = SourceIdentity{};
    out.path = path;
    // One open for both the status and the head: a path swapped between a
    // stat and an open would otherwise pair one file's status with another's bytes.
    Descriptor file;
    do {
        // O_NOCTTY keeps a terminal at this path from becoming the process's controlling terminal.
        file.fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (file.fd < 0 && errno == EINTR);
    if (file.fd < 0) return false;
    struct stat st {};
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    out.device = static_cast<std::uint64_t>(st.st_dev);
    out.inode = static_cast<std::uint64_t>(st.st_ino);
    out.size = static_cast<std::int64_t>(st.st_size);
    out.modifiedNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    unsigned char head[kSourceIdentityHeadBytes];
    std::size_t got = 0;
    while (got < sizeof head) {
        const ssize_t r = ::pread(file.fd, head + got, sizeof head - got, static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        // End of file before 4096 bytes is normal for a short file; the hash then covers just the
        // bytes got.
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    out.headHash = fnv1a64(head, got);
    out.valid = true;
    return true;
}

}  // namespace qx
