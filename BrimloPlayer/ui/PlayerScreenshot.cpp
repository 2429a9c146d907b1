/*
 * Saves a screenshot in three hops. take() fixes the file name and asks for the capture, the
 * capture's completion works out the candidate folders, and a block on the utility queue tries
 * write() on them in order until one succeeds. The outcome is then posted to the executor. The
 * environment travels through the hops as one shared constant object, so its callbacks stay alive
 * until the last hop is done.
 */
#include "ui/PlayerScreenshot.hpp"

#include "platform/DispatchQueue.hpp"

#include <QStandardPaths>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>

namespace {

constexpr int kLastScreenshotNumber = 999;

// write() may take fewer bytes than asked, so the loop goes on from the first byte not yet taken.
// A call interrupted by a signal is repeated; any other error gives up. An empty buffer succeeds
// without a single write.
bool writeAll(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::optional<std::string> desktopPicturesFolder() {
    const QString location = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
    if (location.isEmpty()) return std::nullopt;
    return location.toStdString();
}

}  // namespace

// "/v/film.mkv" at 83.9 s gives "film_screenshot_83"; a NaN, infinite or negative position gives
// "film_screenshot_0".
std::string PlayerScreenshot::stem(const std::string& mediaPath, double position) {
    const std::string stem = std::filesystem::path(mediaPath).stem().string();
    // Whole seconds toward zero; a position the engine cannot give counts as 0.
    const long long seconds = std::isfinite(position) && position > 0 ? static_cast<long long>(position) : 0;
    return stem + "_screenshot_" + std::to_string(seconds);
}

std::optional<std::string> PlayerScreenshot::write(const std::vector<std::uint8_t>& bytes, const std::string& folder,
                                                   const std::string& stem) {
    for (int n = 1; n <= kLastScreenshotNumber; ++n) {
        const std::string name = n == 1 ? stem + ".png" : stem + "_" + std::to_string(n) + ".png";
        const std::string path = (std::filesystem::path(folder) / name).string();
        // O_EXCL makes the check for an existing file and the creation one step, so two writers at
        // once cannot end up with the same name.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            // A taken name moves on to the next number. Other errors, such as a missing or
            // read-only folder, end the search at once so that the caller can turn to its next
            // folder.
            if (errno == EEXIST && n < kLastScreenshotNumber) continue;
            return std::nullopt;
        }
        const bool written = writeAll(fd, bytes);
        // The result of close() counts too: some file systems report a failed write only there.
        const bool closed = ::close(fd) == 0;
        if (written && closed) return path;
        // Never leave a partial picture behind; other names would fail alike.
        ::unlink(path.c_str());
        return std::nullopt;
    }
    return std::nullopt;
}

std::vector<std::string> PlayerScreenshot::folders(const std::string& mediaFolder,
                                                   const std::optional<std::string>& pictures) {
    std::vector<std::string> folders{mediaFolder};
    // The comparison works on the normalized text of the paths, without asking the disk, so links
    // are not resolved.
    if (pictures && !pictures->empty() &&
        std::filesystem::path(*pictures).lexically_normal() != std::filesystem::path(mediaFolder).lexically_normal())
        folders.push_back(*pictures);
    return folders;
}

void PlayerScreenshot::take(PlayerTransport& transport, PlayerPicture& picture, Environment environment) {
    const std::optional<std::string> path = transport.currentFilePath();
    if (!path) return;
    // The position is read before the capture is asked for, so the name tells the moment of the
    // request even if playback moves on.
    const std::string name = stem(*path, transport.position());
    const std::string folder = std::filesystem::path(*path).parent_path().string();
    auto env = std::make_shared<const Environment>(std::move(environment));
    picture.captureScreenshotPNGWithCompletion([env, name, folder](std::optional<std::vector<std::uint8_t>> png) {
        if (!png) {
            if (env->failed) env->failed();
            return;
        }
        const std::vector<std::string> candidates =
            folders(folder, env->picturesFolder ? env->picturesFolder() : desktopPicturesFolder());
        // The write goes on even when the window closes meanwhile; only the report is dropped.
        platform::globalQueue(platform::Qos::utility)->async([env, candidates, name, bytes = std::move(*png)] {
            std::optional<std::string> written;
            for (const std::string& candidate : candidates) {
                written = write(bytes, candidate, name);
                if (written) break;
            }
            if (!env->executor) return;
            env->executor->post([env, written] {
                if (written && env->saved) env->saved(*written);
                else if (!written && env->failed) env->failed();
            });
        });
    });
}
