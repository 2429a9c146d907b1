// Two simple commands of the player window: the media information alert,
// which lists what the engine knows about the open file in a fixed order of
// labels, and the screenshot, which saves the engine's PNG of the picture on
// screen beside the media file (or in the Pictures folder) under a name that
// never replaces an existing file. Main thread, except the file writes, which
// run on a utility queue and hand their result back weakly.
#include "ui/PlayerViewController.hpp"

#include "support/LocalizedText.hpp"
#include "ui/PlayerView.hpp"

#include "platform/DispatchQueue.hpp"
#include "platform/Url.hpp"

#include <QStandardPaths>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>

namespace {

// The labels of the alert, in display order; the engine's dictionary uses
// their localized texts as its keys.
constexpr const char* kMediaInfoKeys[] = {
    "media.codec",     "media.resolution", "media.rotation", "media.fps",    "media.bitrate",
    "media.duration",  "media.primaries",  "media.trc",      "media.depth",  "media.hdrFormat",
    "media.maxcll",    "media.maxfall",    "media.decoder",  "media.container", "media.audio",
};

// Highest number tried in a file name, which bounds the search in writeScreenshot to 999 names per
// folder.
constexpr int kLastScreenshotNumber = 999;

// Writes the whole buffer, since write may accept only part of it: if 4096 of 10000 bytes go
// through, the next call starts at offset 4096 with 5904 left. An empty buffer succeeds without a
// write.
bool writeAll(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            // A signal arrived before anything was written; the same range is tried again.
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string lastPathComponent(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

std::string parentPath(const std::string& path) {
    return std::filesystem::path(path).parent_path().string();
}

}  // namespace

// ---------------------------------------------------------------------------
// Media information

std::vector<std::string> PlayerViewController::mediaInfoLabels() {
    std::vector<std::string> labels;
    for (const char* key : kMediaInfoKeys) labels.push_back(localizedText(key));
    return labels;
}

// Sort order for the alert: labels found in order come first, by their position there, and the
// others follow alphabetically by byte value. This must stay a strict ordering, with equal labels
// giving false, because std::stable_sort relies on it.
bool PlayerViewController::mediaInfoOrder(const std::string& a, const std::string& b,
                                          const std::vector<std::string>& order) {
    const auto ia = std::find(order.begin(), order.end(), a);
    const auto ib = std::find(order.begin(), order.end(), b);
    const bool aKnown = ia != order.end(), bKnown = ib != order.end();
    if (aKnown && bKnown) return ia < ib;
    if (aKnown != bKnown) return aKnown;
    return a < b;
}

std::string PlayerViewController::mediaInfoLine(const std::string& label,
                                                const std::map<std::string, std::string>& info) {
    const auto it = info.find(label);
    // A label the engine did not supply still yields a line, with nothing after the colon.
    return label + ": " + (it != info.end() ? it->second : std::string());
}

// Builds one line per entry the engine supplied, so a known label without an entry gets no line
// and an empty map gives an empty text. The label list is fetched once, before sorting, to avoid
// localizing every key again at each comparison.
std::string PlayerViewController::mediaInfoText(const std::map<std::string, std::string>& info) {
    const std::vector<std::string> order = mediaInfoLabels();
    std::vector<std::string> labels;
    for (const auto& [label, value] : info) labels.push_back(label);
    std::stable_sort(labels.begin(), labels.end(),
                     [&](const std::string& a, const std::string& b) { return mediaInfoOrder(a, b, order); });
    std::string text;
    for (const std::string& label : labels) {
        // The break goes before every line but the first, so the text has no trailing newline.
        if (!text.empty()) text += '\n';
        text += mediaInfoLine(label, info);
    }
    return text;
}

void PlayerViewController::showMediaInfo() {
    if (!core_) return;
    const std::string text = mediaInfoText(core_->mediaInfo());
    if (deps_.presentAlert) {
        deps_.presentAlert("alert.mediaInfo.title", text);
        return;
    }
    presentAlert(localizedText("alert.mediaInfo.title"), text);
}

// ---------------------------------------------------------------------------
// Screenshots

std::string PlayerViewController::screenshotStem(const std::string& mediaPath, double position) {
    // Only the last extension is dropped: "talk.part1.mkv" keeps "talk.part1".
    const std::string stem = std::filesystem::path(mediaPath).stem().string();
    // Whole seconds toward zero; a position the engine cannot give counts as 0.
    const long long seconds = std::isfinite(position) && position > 0 ? static_cast<long long>(position) : 0;
    // At 75.9 seconds "talk.mkv" gives "talk_screenshot_75". Captures within the same second share
    // this stem, and writeScreenshot tells them apart by number.
    return stem + "_screenshot_" + std::to_string(seconds);
}

// Saves under the first free name in the folder: stem.png, then stem_2.png, up to stem_999.png.
// Returns the path written, or nothing if the folder cannot take the file.
std::optional<std::string> PlayerViewController::writeScreenshot(const std::vector<std::uint8_t>& bytes,
                                                                 const std::string& folder, const std::string& stem) {
    for (int n = 1; n <= kLastScreenshotNumber; ++n) {
        const std::string name = n == 1 ? stem + ".png" : stem + "_" + std::to_string(n) + ".png";
        const std::string path = (std::filesystem::path(folder) / name).string();
        // O_EXCL makes the existence check and the creation one step, so a file that appears in
        // between is not overwritten.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) {
            // Only a taken name is worth another number. Other errors, such as a missing
            // permission, end the attempt here so the caller can turn to its next folder.
            if (errno == EEXIST && n < kLastScreenshotNumber) continue;
            return std::nullopt;
        }
        const bool written = writeAll(fd, bytes);
        // The result of close counts too, because some file systems report a failed write only
        // then.
        const bool closed = ::close(fd) == 0;
        if (written && closed) return path;
        // Never leave a partial picture behind; other names would fail alike.
        ::unlink(path.c_str());
        return std::nullopt;
    }
    return std::nullopt;
}

// Lists the folders to try in order: the media file's own, then Pictures as the fallback.
std::vector<std::string> PlayerViewController::screenshotFolders(const std::string& mediaFolder) const {
    std::vector<std::string> folders{mediaFolder};
    std::optional<std::string> pictures;
    // When the hook is set its answer is final; Qt's location is not consulted even if the answer
    // is empty.
    if (deps_.picturesFolder) {
        pictures = deps_.picturesFolder();
    } else {
        const QString location = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
        if (!location.isEmpty()) pictures = location.toStdString();
    }
    // Skips Pictures when it is the media folder, which would only repeat the failed attempt. The
    // comparison works on the path text, so "/a/./b" matches "/a/b" but symbolic links are not
    // resolved.
    if (pictures && !pictures->empty() &&
        std::filesystem::path(*pictures).lexically_normal() != std::filesystem::path(mediaFolder).lexically_normal())
        folders.push_back(*pictures);
    return folders;
}

void PlayerViewController::takeScreenshot() {
    if (!core_) return;
    const std::optional<std::string> path = core_->currentFilePath();
    if (!path) return;
    // Name and folder are fixed at the moment of the request, so a file opened before the picture
    // arrives does not change them.
    const std::string stem = screenshotStem(*path, core_->position());
    const std::string folder = parentPath(*path);
    std::weak_ptr<PlayerViewController> weak = weak_from_this();
    core_->captureScreenshotPNGWithCompletion([weak, stem, folder](std::optional<std::vector<std::uint8_t>> png) {
        // This callback shows notices and reads the controller's dependencies, so it has to run on
        // the main thread.
        auto self = weak.lock();
        if (!self) return;
        if (!png) {
            self->showTransientNotice(localizedText("alert.screenshotFailed"));
            return;
        }
        // Folders and executor are fetched before the queue takes over; the queued work uses only
        // captured copies and does not touch the controller.
        const std::vector<std::string> folders = self->screenshotFolders(folder);
        auto executor = self->mainExecutor();
        // The write goes on even when the window closes meanwhile; only the notice is dropped.
        platform::globalQueue(platform::Qos::utility)
            ->async([weak, executor, folders, stem, bytes = std::move(*png)] {
                std::optional<std::string> written;
                for (const std::string& candidate : folders) {
                    written = writeScreenshot(bytes, candidate, stem);
                    // The first folder that accepts the file ends the search, so at most one copy
                    // is saved.
                    if (written) break;
                }
                // Without an executor there is no way back to the main thread: a saved file stays,
                // but no notice appears.
                if (!executor) return;
                executor->post([weak, written] {
                    // The controller is looked up again because the window may have closed during
                    // the write.
                    auto self = weak.lock();
                    if (!self) return;
                    if (written) {
                        self->showControls();
                        self->showTransientNotice(fillTextFormat(localizedText("screenshot.notice.savedToFmt"),
                                                                 {lastPathComponent(parentPath(*written))}));
                    } else {
                        self->showTransientNotice(localizedText("alert.screenshotFailed"));
                    }
                });
            });
    });
}
