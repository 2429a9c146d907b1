/*
 * Replaces a file's contents by writing a temporary file and renaming it over the path, so that
 * readers find the old or the new contents but not a half-written file; returns 0 or a positive
 * errno value.
 */
#include "platform/ReplaceFile.hpp"

#include "platform/Uuid.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace platform {

int replaceFileContents(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    struct stat st {};
    // lstat doesn't follow links, so a symbolic link at path is itself replaced, even if it leads
    // to a directory.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return EISDIR;
    const std::filesystem::path target(path);
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    // The temporary file sits in the target's own folder because rename can't cross filesystems.
    const std::string temporary =
        (folder / ("." + target.filename().string() + "." + randomUuidString() + ".tmp")).string();
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    int error = 0;
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // An earlier write error is kept. EINTR doesn't count as a failure, since Linux has already
    // released the descriptor.
    if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
    if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) ::unlink(temporary.c_str());
    return error;
}

}  // namespace platform
