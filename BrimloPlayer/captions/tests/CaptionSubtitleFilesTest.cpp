/*
 * Tests the caption writer and the checks on where a caption file may go, using real files in a
 * scratch folder made for each case. Most tests call writeAtomically, then look at three things:
 * the error, the destination's content, and whether a temporary file was left behind. Failures
 * come either from the file system itself, through modes, flags and file types, or from a callback
 * that writeAtomically consults at each WriteStep. The last tests only build paths and compare
 * them, with no file on disk.
 */
#include "captions/CaptionSRT.hpp"
#include "captions/CaptionSubtitleFiles.hpp"

#include "brimlo/testing/FileModes.hpp"
#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using CaptionSRT::OutputError;
using CaptionSRT::WriteStep;
using platform::Url;

// One event without a translation and one with, so a comparison against srtText covers both
// shapes. The accented letter takes more than one byte, which is why the helpers read and write in
// binary.
const std::vector<CaptionRenderEvent> kEvents = {{1, 2, "New caption", std::nullopt},
                                                 {3, 4, "Second", std::string("Deuxième")}};

// A file that cannot be opened gives an empty string instead of an exception, so a missing file
// shows up as a failed comparison.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates the file or empties an existing one. The stream closes on return, so a following stat or
// read sees the whole text.
void writeText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Files whose names begin with the temporary prefix.
int temporaries(const fs::path& folder) {
    int n = 0;
    // Looks only at direct entries and not inside subfolders, so a test that writes into a nested
    // folder must pass that folder.
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with(".brimloplayer-caption-")) ++n;
    return n;
}

// Compares the domain as well as the code, because equal numbers can occur in different domains.
// No error at all gives false, so an unexpected success fails the check.
bool isOutputError(const std::optional<platform::Error>& error, OutputError kind) {
    return error && error->domain == CaptionSRT::kOutputErrorDomain && error->code == static_cast<std::int64_t>(kind);
}

bool isPosix(const std::optional<platform::Error>& error, int number) {
    return error && error->domain == kCaptionPOSIXErrorDomain && error->code == number;
}

TEST(CaptionSubtitleFiles, WritesANewFile) {
    brimlo::testing::ScratchDir dir;
    const fs::path dest = dir.path() / "film.mkv.ai.en.srt";
    // An empty optional means the write succeeded.
    ASSERT_EQ(CaptionSRT::writeAtomically(kEvents, Url::fileURL(dest)), std::nullopt);
    EXPECT_EQ(readText(dest), CaptionSRT::srtText(kEvents));
    EXPECT_EQ(temporaries(dir.path()), 0);
}

TEST(CaptionSubtitleFiles, ReplacingKeepsModeAndUserAttributes) {
    brimlo::testing::ScratchDir dir;
    const fs::path dest = dir.path() / "film.mkv.ai.en.srt";
    writeText(dest, "old content\n");
    ASSERT_EQ(chmod(dest.c_str(), 0640), 0);
    // Not every file system accepts user attributes, so the result is remembered and the attribute
    // checks are left out where setting failed. The length 4 stores "kept" without its terminating
    // zero.
    const bool xattrs = setxattr(dest.c_str(), "user.brimlo.test", "kept", 4, 0) == 0;
    struct stat before {};
    ASSERT_EQ(stat(dest.c_str(), &before), 0);
    // File times can advance in coarse ticks; without this pause the old and new files could carry
    // the same time and the strictly-later check below would fail.
    usleep(20000);

    ASSERT_EQ(CaptionSRT::writeAtomically(kEvents, Url::fileURL(dest)), std::nullopt);
    EXPECT_EQ(readText(dest), CaptionSRT::srtText(kEvents));
    struct stat after {};
    ASSERT_EQ(stat(dest.c_str(), &after), 0);
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    // The old file still exists while its replacement is being created, so the two cannot share an
    // inode number.
    EXPECT_NE(after.st_ino, before.st_ino) << "replaced by rename, not rewritten in place";
    // Seconds and nanoseconds are joined before comparing. From 1.99 s to 2.01 s the nanosecond
    // part alone falls from 990,000,000 to 10,000,000 and would look like a step back.
    EXPECT_GT(after.st_mtim.tv_sec * 1'000'000'000LL + after.st_mtim.tv_nsec,
              before.st_mtim.tv_sec * 1'000'000'000LL + before.st_mtim.tv_nsec);
    if (xattrs) {
        // The attribute comes back as 4 bytes with no terminator; the zero-filled buffer supplies
        // it for the string comparison.
        char value[16] = {};
        EXPECT_EQ(getxattr(dest.c_str(), "user.brimlo.test", value, sizeof value), 4);
        EXPECT_STREQ(value, "kept");
    }
}

TEST(CaptionSubtitleFiles, NonRegularDestinationsAreNeverReplaced) {
    brimlo::testing::ScratchDir dir;
    const fs::path target = dir.path() / "other.txt";
    writeText(target, "someone else's file");
    const fs::path link = dir.path() / "link.srt";
    fs::create_symlink(target, link);
    const fs::path folder = dir.path() / "folder.srt";
    fs::create_directory(folder);
    // The link points to a regular file, yet it must be refused, so the check has to judge the
    // link itself and not follow it. The early validation and the write must give the same answer
    // for each kind.
    for (const fs::path& dest : {link, folder, fs::path("/dev/null")}) {
        EXPECT_TRUE(isOutputError(CaptionSRT::validateDestination(Url::fileURL(dest)), OutputError::notRegularFile)) << dest;
        EXPECT_TRUE(isOutputError(CaptionSRT::writeAtomically(kEvents, Url::fileURL(dest)), OutputError::notRegularFile))
            << dest;
    }
    // Renaming over the link would have replaced it, and writing through it would have changed the
    // target; these two checks rule out both.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(readText(target), "someone else's file");
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(temporaries(dir.path()), 0);
}

TEST(CaptionSubtitleFiles, RefusesWhatItCannotWrite) {
    brimlo::testing::ScratchDir dir;
    // Nothing to save: refused before the disk is touched.
    const fs::path fresh = dir.path() / "fresh.srt";
    // The first event starts and ends at 2 and the second has only a space as text, so neither
    // leaves anything to write.
    EXPECT_TRUE(isOutputError(CaptionSRT::writeAtomically({{2, 2, "x", std::nullopt}, {1, 2, " ", std::nullopt}},
                                                          Url::fileURL(fresh)),
                              OutputError::noContent));
    EXPECT_FALSE(fs::exists(fresh));
    // Not a file URL.
    const auto web = CaptionSRT::validateDestination(Url::other("https", "//example.org/a.srt"));
    // Stops the test here if there is no error, since the next lines dereference it.
    ASSERT_TRUE(web);
    EXPECT_EQ(web->domain, kCaptionCocoaErrorDomain);
    EXPECT_EQ(web->code, 518);
    // A name longer than the file system allows.
    EXPECT_TRUE(isOutputError(CaptionSRT::writeAtomically(kEvents, Url::fileURL(dir.path() / (std::string(300, 'n') + ".srt"))),
                              OutputError::filenameTooLong));
    // A missing folder.
    EXPECT_TRUE(isPosix(CaptionSRT::writeAtomically(kEvents, Url::fileURL(dir.path() / "missing" / "a.srt")), ENOENT));

}

TEST(CaptionSubtitleFiles, RefusesWhatTheUserMayNotWrite) {
    // Permission bits do not hold back a privileged process such as root, so the EACCES
    // expectations below make sense only where they bind.
    if (!brimlo::testing::fileModesBind()) return brimlo::testing::runCurrentTestBoundByFileModes();
    brimlo::testing::ScratchDir dir;
    // A read-only folder: the permission error at the temporary file, nothing created.
    const fs::path locked = dir.path() / "locked";
    fs::create_directory(locked);
    writeText(locked / "film.mkv.ai.en.srt", "old");
    // Without write permission on the folder no entry can be created in it, although the old
    // caption file itself is still writable.
    ASSERT_EQ(chmod(locked.c_str(), 0555), 0);
    const auto denied = CaptionSRT::writeAtomically(kEvents, Url::fileURL(locked / "film.mkv.ai.en.srt"));
    EXPECT_TRUE(isPosix(denied, EACCES));
    ASSERT_TRUE(denied);
    // The error carries the path the caller asked for, not that of the temporary file where the
    // step failed.
    EXPECT_EQ(denied->stringInfo(kCaptionFilePathErrorKey), (locked / "film.mkv.ai.en.srt").string());
    EXPECT_EQ(readText(locked / "film.mkv.ai.en.srt"), "old");
    EXPECT_EQ(temporaries(locked), 0);
    // The test a job runs before any work: a new file there could not be saved either.
    EXPECT_TRUE(isPosix(CaptionSRT::validateDestination(Url::fileURL(locked / "other.mkv.ai.en.srt")), EACCES));
    // Write permission is needed again for the next check, and for deleting the folder's content
    // afterwards.
    chmod(locked.c_str(), 0755);
    EXPECT_FALSE(CaptionSRT::validateDestination(Url::fileURL(locked / "other.mkv.ai.en.srt")));
    // A read-only caption file in a writable folder is not replaced either.
    const fs::path readOnly = dir.path() / "ro.srt";
    writeText(readOnly, "keep me");
    // A rename needs write permission on the folder only and would succeed over a 0444 file, so
    // the refusal has to come from a look at the file's own mode.
    ASSERT_EQ(chmod(readOnly.c_str(), 0444), 0);
    EXPECT_TRUE(isPosix(CaptionSRT::writeAtomically(kEvents, Url::fileURL(readOnly)), EACCES));
    EXPECT_EQ(readText(readOnly), "keep me");
    EXPECT_EQ(temporaries(dir.path()), 0);
}

// Immutable and append-only files are refused with EPERM (the flags need a
// privileged process to set, and a file system that has them).
TEST(CaptionSubtitleFiles, ImmutableAndAppendOnlyFilesAreNotReplaced) {
    brimlo::testing::ScratchDir dir;
    for (const int flag : {FS_IMMUTABLE_FL, FS_APPEND_FL}) {
        const fs::path dest = dir.path() / (flag == FS_IMMUTABLE_FL ? "immutable.srt" : "append.srt");
        writeText(dest, "old");
        // Opened before the flag is set and kept open through the write, so the same descriptor
        // can clear the flag afterwards.
        const int fd = ::open(dest.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        int flags = 0;
        // Reads the current flags, adds one bit and writes them back, so flags already present
        // survive. If reading fails, the && stops before anything is set.
        const bool set = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags |= flag, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
        if (!set) {
            ::close(fd);
            GTEST_SKIP() << "file flags cannot be set here: " << std::strerror(errno);
        }
        const auto error = CaptionSRT::writeAtomically(kEvents, Url::fileURL(dest));
        // The flag comes off before the results are checked, because an immutable or append-only
        // file cannot be deleted.
        flags &= ~flag;
        ioctl(fd, FS_IOC_SETFLAGS, &flags);
        ::close(fd);
        EXPECT_TRUE(isPosix(error, EPERM)) << (error ? error->localizedDescription : "no error");
        EXPECT_EQ(readText(dest), "old");
        EXPECT_EQ(temporaries(dir.path()), 0);
    }
}

// A write that fails at any step leaves the old file whole (or no file when
// there was none) and no temporary file.
TEST(CaptionSubtitleFiles, InterruptedAtEachStepLeavesTheOldFileOrTheNewOne) {
    // Listed in the order the writer goes through them; the comparison at the end of the test
    // depends on that order.
    const WriteStep steps[] = {WriteStep::createTemporary, WriteStep::openWatch, WriteStep::write,
                               WriteStep::flush,           WriteStep::recheck,   WriteStep::copyMetadata,
                               WriteStep::close,           WriteStep::rename};
    for (const bool existed : {true, false}) {
        for (const WriteStep failing : steps) {
            // A new folder for each of the 16 combinations, so nothing left by one can affect the
            // next.
            brimlo::testing::ScratchDir dir;
            const fs::path dest = dir.path() / "film.mkv.ai.en.srt";
            if (existed) writeText(dest, "old content\n");
            std::vector<WriteStep> reached;
            const auto error = CaptionSRT::writeAtomically(kEvents, Url::fileURL(dest), [&](WriteStep step) {
                reached.push_back(step);
                // A non-zero result makes the step fail with that errno; zero lets the write go
                // on.
                return step == failing ? EIO : 0;
            });
            SCOPED_TRACE(testing::Message() << "step " << static_cast<int>(failing) << (existed ? " over a file" : ""));
            EXPECT_TRUE(isPosix(error, EIO));
            // The failing step must be the last one asked about, so the writer does not carry on
            // after a failure.
            EXPECT_EQ(reached.back(), failing);
            if (existed) {
                EXPECT_EQ(readText(dest), "old content\n");
            } else {
                EXPECT_FALSE(fs::exists(dest));
            }
            EXPECT_EQ(temporaries(dir.path()), 0);
        }
    }
    // Without a failure every step is reached and the new file is whole.
    brimlo::testing::ScratchDir dir;
    const fs::path dest = dir.path() / "film.mkv.ai.en.srt";
    writeText(dest, "old content\n");
    std::vector<WriteStep> reached;
    EXPECT_EQ(CaptionSRT::writeAtomically(kEvents, Url::fileURL(dest), [&](WriteStep step) {
                  reached.push_back(step);
                  return 0;
              }),
              std::nullopt);
    // Comparing whole vectors checks the order too, and that no step is reported twice.
    EXPECT_EQ(reached, std::vector<WriteStep>(std::begin(steps), std::end(steps)));
    EXPECT_EQ(readText(dest), CaptionSRT::srtText(kEvents));
}

TEST(CaptionSubtitleFiles, ADestinationTurnedIntoAFolderDuringTheWriteIsLeftAlone) {
    brimlo::testing::ScratchDir dir;
    const fs::path dest = dir.path() / "film.mkv.ai.en.srt";
    const auto error = CaptionSRT::writeAtomically(kEvents, Url::fileURL(dest), [&](WriteStep step) {
        // The destination does not exist when the write begins, so the first check passes. The
        // folder appears just as the recheck starts, and only that second look can find it.
        if (step == WriteStep::recheck) fs::create_directory(dest);
        return 0;
    });
    EXPECT_TRUE(isOutputError(error, OutputError::notRegularFile));
    EXPECT_TRUE(fs::is_directory(dest));
    EXPECT_EQ(temporaries(dir.path()), 0);
}

TEST(CaptionSubtitleFiles, SidecarNamesBesideTheMedia) {
    const auto media = Url::fileURL("/films/film.mkv");
    // The media's extension stays in the name. With a translation the target tag comes before the
    // source tag, as in ".ai.zh-Hans.en.srt".
    EXPECT_EQ(CaptionSubtitleFiles::sidecarURL(media, "en", std::nullopt).path(), "/films/film.mkv.ai.en.srt");
    EXPECT_EQ(CaptionSubtitleFiles::sidecarURL(media, "en", std::string("zh-Hans")).path(),
              "/films/film.mkv.ai.zh-Hans.en.srt");
}

// A caption file must lie directly in the media's folder: media paths with
// "." or ".." components and tags that would add path components are refused.
TEST(CaptionSubtitleFiles, PlacementEscapingTheMediaFolderIsRefused) {
    // The accepted name "..film..mkv" shows that dots inside a component are harmless; only a
    // component that is exactly "." or ".." is refused. A source of "en/../../x" placed in the
    // name as it stands would lead from /films to /x.srt.
    const struct {
        const char* media;
        const char* source;
        std::optional<std::string> target;
        bool accepted;
    } cases[] = {
        {"/films/film.mkv", "en", std::nullopt, true},
        {"/films/film.mkv", "en", std::string("zh-Hant"), true},
        {"/films/a b/..film..mkv", "en", std::nullopt, true},
        {"/films/..", "en", std::nullopt, false},
        {"/films/.", "en", std::nullopt, false},
        {"/films/../etc/film.mkv", "en", std::nullopt, false},
        {"/films//film.mkv", "en", std::nullopt, false},
        {"/films/film.mkv/", "en", std::nullopt, false},
        {"films/film.mkv", "en", std::nullopt, false},
        {"/films/film.mkv", "en/../../x", std::nullopt, false},
        {"/films/film.mkv", "en", std::string("../x"), false},
        {"/films/film.mkv", "en", std::string("a.b"), false},
        {"/films/film.mkv", "", std::nullopt, false},
    };
    for (const auto& c : cases) {
        const auto media = Url::fileURL(c.media);
        const auto caption = CaptionSubtitleFiles::sidecarURL(media, c.source, c.target);
        const auto error = CaptionSubtitleFiles::checkPlacement(media, caption);
        EXPECT_EQ(!error.has_value(), c.accepted) << c.media << " " << c.source;
        if (error) {
            EXPECT_TRUE(isPosix(error, EINVAL));
        }
    }
    // Media that is not a file has no folder to be beside, and in the second call the names match
    // but the folders /x and /y differ.
    EXPECT_TRUE(CaptionSubtitleFiles::checkPlacement(Url::other("https", "//x/film.mkv"),
                                                     Url::fileURL("/x/film.mkv.ai.en.srt")));
    EXPECT_TRUE(CaptionSubtitleFiles::checkPlacement(Url::fileURL("/x/film.mkv"), Url::fileURL("/y/film.mkv.ai.en.srt")));
}

}  // namespace
