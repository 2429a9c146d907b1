/*
 * Saves caption events as an SRT file that replaces its destination in one step, and builds and
 * checks the names of caption files that lie beside their media. The text goes to a temporary file
 * in the destination's folder, is flushed, takes over the metadata of the file it replaces and is
 * then renamed over it. Failures before the rename leave the destination as it was and pass
 * through one clean-up routine. The name builder and the placement check share one name pattern,
 * so they must change together.
 */
#include "captions/CaptionSubtitleFiles.hpp"

#include "captions/CaptionSRT.hpp"
#include "support/LocalizedText.hpp"
#include "platform/Uuid.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>

namespace CaptionSRT {
namespace {

constexpr const char* kAclXattr = "system.posix_acl_access";

// Gives "." for "a.srt", "/" for "/a.srt" and "/v" for "/v/a.srt".
std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Step failure: the injected error number, or the call's own.
struct Steps {
    const WriteFaultInjector& inject;
    // 0 means nothing was injected and the real call goes ahead. An empty injector gives 0 for
    // every step.
    int injected(WriteStep step) const { return inject ? inject(step) : 0; }
};

// A file system without the feature is no reason to lose the captions, so these errors are passed
// over.
bool ignorable(int e) { return e == ENOTSUP || e == EOPNOTSUPP; }

// Copies the user extended attributes and the access-control list.
int copyExtendedAttributes(int from, int to) {
    // The first call only asks for the size. If the list grows before the second call, that call
    // fails with ERANGE and the copy is given up.
    ssize_t size = flistxattr(from, nullptr, 0);
    if (size < 0) return ignorable(errno) ? 0 : errno;
    std::string names(static_cast<std::size_t>(size), '\0');
    size = flistxattr(from, names.data(), names.size());
    if (size < 0) return ignorable(errno) ? 0 : errno;
    names.resize(static_cast<std::size_t>(size));
    std::size_t at = 0;
    while (at < names.size()) {
        // The list is a run of NUL-terminated names, and the string stops at the NUL. For "user.a"
        // and "user.bc" the position goes 0, 7, 15.
        const std::string name(names.c_str() + at);
        at += name.size() + 1;
        // Other namespaces (security, trusted) belong to the system, not to
        // the file's content; the access-control list is copied on its own.
        if (!name.starts_with("user.") && name != kAclXattr) continue;
        ssize_t length = fgetxattr(from, name.c_str(), nullptr, 0);
        if (length < 0) {
            // ENODATA means the attribute went away after it was listed, so there is nothing left
            // to copy.
            if (errno == ENODATA || ignorable(errno)) continue;
            return errno;
        }
        std::string value(static_cast<std::size_t>(length), '\0');
        length = fgetxattr(from, name.c_str(), value.data(), value.size());
        if (length < 0) {
            if (errno == ENODATA || ignorable(errno)) continue;
            return errno;
        }
        if (fsetxattr(to, name.c_str(), value.data(), static_cast<std::size_t>(length), 0) != 0 &&
            !ignorable(errno))
            return errno;
    }
    return 0;
}

// The replaced file's metadata onto the temporary file. Returns an error
// number, or -1 for a destination that is not a regular file.
int copyFileMetadata(const std::string& destinationPath, int temporary) {
    // Opening for writing makes a file this process may not write fail here, although a rename
    // needs rights on the folder only. O_NONBLOCK avoids waiting on a FIFO, and O_NOFOLLOW turns a
    // symlink into ELOOP, answered as -1.
    const int destination = ::open(destinationPath.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    // A missing destination is the normal case of a new file: there is no metadata to take over.
    if (destination < 0) return errno == ENOENT ? 0 : (errno == ELOOP ? -1 : errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{destination};
    struct stat from {};
    struct stat to {};
    if (fstat(destination, &from) != 0 || fstat(temporary, &to) != 0) return errno;
    if (!S_ISREG(from.st_mode)) return -1;
    int flags = 0;
    // Where the flags cannot be read the ioctl fails and the file counts as unprotected.
    if (ioctl(destination, FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL))) return EPERM;
    // The mask keeps the permission, set-id and sticky bits and drops the file type. Unlike the
    // mode given to open, fchmod is not narrowed by the umask.
    if (fchmod(temporary, from.st_mode & 07777) != 0 && !ignorable(errno)) return errno;
    // Only the owner of the replaced file (or a privileged process) can hand
    // the new file to that owner; otherwise the writer keeps it, as a copy would.
    if ((from.st_uid != to.st_uid || from.st_gid != to.st_gid) && fchown(temporary, from.st_uid, from.st_gid) != 0 &&
        errno != EPERM && !ignorable(errno))
        return errno;
    if (const int e = copyExtendedAttributes(destination, temporary)) return e;
    // The new file keeps its own modification and access times (those of this
    // write); the creation time of a Linux file cannot be set.
    return 0;
}

// A write may take only part of the bytes: if 6 of 10 are accepted, the loop goes on with the
// other 4. The error is set only when the answer is false.
bool writeAll(int fd, std::string_view bytes, int& error) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

platform::Error outputError(OutputError kind, const platform::Url& destination) {
    const char* key = "captions.output.noContent";
    const char* fallback = "There are no valid subtitle cues to save";
    if (kind == OutputError::filenameTooLong) {
        key = "captions.output.nameTooLong";
        fallback = "Generated subtitle output name exceeds the destination filesystem limit";
    } else if (kind == OutputError::notRegularFile) {
        key = "captions.output.notRegularFile";
        fallback = "Generated subtitle destination is a directory, symlink or other nonregular file";
    }
    platform::Error error;
    error.domain = kOutputErrorDomain;
    error.code = static_cast<std::int64_t>(kind);
    std::string text = localizedText(key);
    // An empty answer or the key itself counts as a missing text, so the user never sees a bare
    // key.
    error.localizedDescription = (text.empty() || text == key) ? fallback : std::move(text);
    error.userInfo[kCaptionURLErrorKey] = destination.absoluteString();
    return error;
}

// An overlong name leaves in the output error domain, with the code of filenameTooLong instead of
// the error number.
platform::Error posixError(int errorNumber, const platform::Url& destination) {
    if (errorNumber == ENAMETOOLONG) return outputError(OutputError::filenameTooLong, destination);
    platform::Error error;
    error.domain = kCaptionPOSIXErrorDomain;
    error.code = errorNumber;
    error.localizedDescription = std::strerror(errorNumber);
    error.userInfo[kCaptionURLErrorKey] = destination.absoluteString();
    error.userInfo[kCaptionFilePathErrorKey] = destination.path();
    return error;
}

std::optional<platform::Error> validateDestination(const platform::Url& destination) {
    if (!destination.isFileURL()) {
        platform::Error error;
        error.domain = kCaptionCocoaErrorDomain;
        error.code = kCaptionFileWriteUnsupportedSchemeError;
        error.localizedDescription = localizedText("captions.output.unsupportedLocation");
        return error;
    }
    const std::string path = destination.path();
    struct stat st {};
    // lstat judges a symlink itself, so a link is refused even when it points to a regular file. A
    // missing destination is accepted.
    if (lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) return posixError(errno, destination);
    } else if (!S_ISREG(st.st_mode)) {
        return outputError(OutputError::notRegularFile, destination);
    }
    // The file is written beside the destination and renamed over it: a
    // folder this process may not write into fails now, before a job spends
    // its time on work it could not save.
    const std::string folder = std::filesystem::path(path).parent_path().string();
    // Creating and renaming entries needs both write and search rights on the folder. AT_EACCESS
    // tests the effective ids, which are the ones those calls go by.
    if (faccessat(AT_FDCWD, folder.empty() ? "." : folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return posixError(errno, destination);
    return std::nullopt;
}

std::optional<platform::Error> writeAtomically(const std::vector<CaptionRenderEvent>& events,
                                               const platform::Url& destination, const WriteFaultInjector& inject) {
    if (!hasContent(events)) return outputError(OutputError::noContent, destination);
    if (auto error = validateDestination(destination)) return error;
    const std::string document = srtText(events);
    const Steps steps{inject};

    const std::string folder = folderOf(destination.path());
    const std::string temporaryPath = folder + "/.brimloplayer-caption-" + platform::randomUuidString() + ".tmp";

    int e = steps.injected(WriteStep::createTemporary);
    // O_EXCL makes the call fail rather than open a file that already has this name. The umask
    // narrows 0666, and a new caption file keeps that mode.
    const int fd = e ? -1 : ::open(temporaryPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return posixError(e ? e : errno, destination);

    int writeFd = fd;  // open until the close step
    int watchFd = -1;  // an O_PATH descriptor naming the temporary file until the end
    auto cleanUp = [&] {
        if (writeFd >= 0) {
            // The unlink below is skipped when the name has passed to another file, so the
            // abandoned one is first cut down to owner access.
            fchmod(writeFd, 0600);
            fremovexattr(writeFd, kAclXattr);
            ::close(writeFd);
            writeFd = -1;
        }
        // Remove the temporary file only while its name still names it.
        struct stat named {};
        struct stat held {};
        // Device and inode together identify the file, and the open watch descriptor keeps the
        // inode number from being reused. Without a watch there is nothing to compare, and the
        // name is removed.
        const bool same = watchFd < 0 ||
                          (lstat(temporaryPath.c_str(), &named) == 0 && fstat(watchFd, &held) == 0 &&
                           named.st_dev == held.st_dev && named.st_ino == held.st_ino);
        if (same) ::unlink(temporaryPath.c_str());
        if (watchFd >= 0) ::close(watchFd);
        watchFd = -1;
    };
    // The number arrives by value, so calls in cleanUp that change errno cannot alter the reported
    // error.
    auto failWith = [&](int number) {
        cleanUp();
        return posixError(number, destination);
    };

    e = steps.injected(WriteStep::openWatch);
    watchFd = e ? -1 : ::open(temporaryPath.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (watchFd < 0) return failWith(e ? e : errno);

    e = steps.injected(WriteStep::write);
    // An injected number skips the write; otherwise writeAll puts its own error number into e.
    if (e || !writeAll(writeFd, document, e)) return failWith(e);

    e = steps.injected(WriteStep::flush);
    // Must come before the rename, or a crash could leave the destination's name on a file whose
    // data never reached the disk.
    if (e || ::fsync(writeFd) != 0) return failWith(e ? e : errno);

    e = steps.injected(WriteStep::recheck);
    if (e) return failWith(e);
    // The destination may have changed while the text was written. This error is already complete,
    // so it is returned directly and not through failWith.
    if (auto error = validateDestination(destination)) {
        cleanUp();
        return error;
    }

    e = steps.injected(WriteStep::copyMetadata);
    if (!e) e = copyFileMetadata(destination.path(), writeFd);
    // -1 is not an error number, so it has to be caught before failWith would treat it as one.
    if (e == -1) {
        cleanUp();
        return outputError(OutputError::notRegularFile, destination);
    }
    if (e) return failWith(e);

    e = steps.injected(WriteStep::close);
    if (e) return failWith(e);
    const int closing = writeFd;
    // Cleared before the close because Linux frees the descriptor even when close reports an
    // error; cleanUp would otherwise close it again. EINTR counts as closed for the same reason.
    writeFd = -1;
    if (::close(closing) != 0 && errno != EINTR) return failWith(errno);

    e = steps.injected(WriteStep::rename);
    // Both names lie in one folder, and readers find either the old file or the complete new one.
    if (e || ::rename(temporaryPath.c_str(), destination.path().c_str()) != 0) return failWith(e ? e : errno);
    ::close(watchFd);
    // The rename is durable once the folder is flushed; a folder that cannot be
    // flushed still holds the complete new file.
    const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd >= 0) {
        ::fsync(folderFd);
        ::close(folderFd);
    }
    return std::nullopt;
}

}  // namespace CaptionSRT

namespace CaptionSubtitleFiles {
namespace {

// Without dots and slashes in a tag, the name splits in only one way and cannot lead into another
// folder.
bool tagSafe(std::string_view tag) {
    if (tag.empty()) return false;
    for (char c : tag)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

}  // namespace

// /v/film.mkv with source en and target zh-Hans gives /v/film.mkv.ai.zh-Hans.en.srt, and without a
// target /v/film.mkv.ai.en.srt. Keeping the extension separates film.mkv from film.mp4. The tags
// are not checked here.
platform::Url sidecarURL(const platform::Url& mediaURL, const std::string& sourceTag,
                         const std::optional<std::string>& targetTag) {
    const std::string& path = mediaURL.path();
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string captionName = name + ".ai";
    if (targetTag) captionName += "." + *targetTag;
    captionName += "." + sourceTag + ".srt";
    return platform::Url::fileURL(dir + captionName);
}

// Compares the paths as text, without touching the file system; every refusal is EINVAL for the
// caption URL, and no value means accepted.
std::optional<platform::Error> checkPlacement(const platform::Url& mediaURL, const platform::Url& captionURL) {
    const auto refuse = [&] { return CaptionSRT::posixError(EINVAL, captionURL); };
    if (!mediaURL.isFileURL() || !captionURL.isFileURL()) return refuse();
    const std::string& media = mediaURL.path();
    const std::string& caption = captionURL.path();
    if (media.empty() || media[0] != '/' || media.find('\0') != std::string::npos) return refuse();
    // Every component of the media path names itself: no empty, "." or ".." one.
    std::size_t start = 1;
    while (true) {
        const auto end = media.find('/', start);
        // For /v/a.mkv the parts are "v" and "a.mkv". A trailing slash leaves an empty last part,
        // which is refused.
        const std::string_view part = std::string_view(media).substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part.empty() || part == "." || part == "..") return refuse();
        if (end == std::string::npos) break;
        start = end + 1;
    }
    const auto slash = media.rfind('/');
    const std::string dir = media.substr(0, slash + 1);
    const std::string name = media.substr(slash + 1);
    if (!caption.starts_with(dir)) return refuse();
    const std::string_view captionName = std::string_view(caption).substr(dir.size());
    if (!captionName.starts_with(name + ".ai.") || !captionName.ends_with(".srt")) return refuse();
    std::string_view tags = captionName.substr(name.size() + 4);
    tags.remove_suffix(4);
    const auto dot = tags.find('.');
    // One tag is the source alone; with two, the target comes first. Any further dot falls into
    // the second part, where tagSafe refuses it.
    if (dot == std::string_view::npos) return tagSafe(tags) ? std::nullopt : std::optional(refuse());
    if (!tagSafe(tags.substr(0, dot)) || !tagSafe(tags.substr(dot + 1))) return refuse();
    return std::nullopt;
}

}  // namespace CaptionSubtitleFiles
