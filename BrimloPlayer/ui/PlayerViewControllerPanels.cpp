// The player window's file panels. The open panel is slow to build the first
// time, so each window keeps one, shows it modelessly above the window (a
// child window, so it stays above and moves with it) and shows the same panel
// again on the next request; a generation number makes a late answer of an
// earlier showing harmless. The subtitle panel is made for every request and
// is modal to the window. A chosen media file goes to open, a chosen subtitle
// file to the running session. Main thread.
#include "ui/PlayerViewController.hpp"

#include "ui/PlayerView.hpp"

#include "player/SubtitleFileExtensions.hpp"
#include "support/LocalizedText.hpp"
#include "ui/OpenPanelPresentation.hpp"
#include "shell/OpenPanelWarmer.hpp"

#include "platform/Clock.hpp"
#include "platform/Log.hpp"
#include "platform/UserDefaults.hpp"

#include <QDir>
#include <QFileDialog>
#include <QStandardPaths>
#include <QWidget>

#include <filesystem>

namespace {

// The folder the open panel showed a file from last; cleared with the history.
constexpr const char* kGenerationProperty = "qxPresentationGeneration";

bool isDirectory(const std::string& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::is_directory(path, ec);
}

}  // namespace

QFileDialog* PlayerViewController::reusableOpenPanel() {
    if (reusableOpenPanelStorage_) return reusableOpenPanelStorage_;
    const double began = platform::clock::uptimeSeconds();
    // Parented to the view, so the panel goes with the window; a window of its own.
    auto* panel = new QFileDialog(view(), Qt::Dialog);
    panel->setWindowTitle(QString::fromStdString(localizedText("menu.open")));
    panel->setFileMode(QFileDialog::ExistingFile);  // one file, never a folder
    panel->setAcceptMode(QFileDialog::AcceptOpen);
    panel->setModal(false);
    if (platform::log::debugEnabled())
        platform::log::debug("[UI] Open panel construction: %.0fms", (platform::clock::uptimeSeconds() - began) * 1000.0);
    const std::optional<std::string> remembered = defaults().stringForKey(kOpenPanelLastFolderKey);
    if (remembered && isDirectory(*remembered)) {
        panel->setDirectory(QString::fromStdString(*remembered));
    } else if (!remembered) {
        const QString videos = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
        if (!videos.isEmpty() && QDir(videos).exists()) panel->setDirectory(videos);
    }
    std::weak_ptr<PlayerViewController> weak = weak_from_this();
    QPointer<QFileDialog> guarded(panel);
    QObject::connect(panel, &QFileDialog::finished, panel, [weak, guarded](int result) {
        auto self = weak.lock();
        if (!self || !guarded) return;
        const std::int64_t generation = guarded->property(kGenerationProperty).toLongLong();
        self->openPanelDidEnd(result == QDialog::Accepted, guarded, generation);
    });
    reusableOpenPanelStorage_ = panel;
    return panel;
}

void PlayerViewController::presentOpenPanel() {
    if (openPanelPresentationActive_) {
        if (reusableOpenPanelStorage_) {
            reusableOpenPanelStorage_->show();
            reusableOpenPanelStorage_->raise();
            reusableOpenPanelStorage_->activateWindow();
        }
        return;
    }
    if (openPanelPresentationScheduled_) return;  // a request is on its way
    openPanelPresentationScheduled_ = true;
    const std::int64_t generation = ++openPanelPresentationGeneration_;
    // After the event being handled (a key, a menu) has finished.
    postWeakly([generation](PlayerViewController& self) { self.runScheduledOpenPanelPresentation(generation); });
}

void PlayerViewController::runScheduledOpenPanelPresentation(std::int64_t generation) {
    if (generation != openPanelPresentationGeneration_) return;
    QWidget* window = hostWindow();
    if (window && window->isVisible()) {
        const bool existedBefore = reusableOpenPanelStorage_ != nullptr;
        reusableOpenPanel();
        if (generation == openPanelPresentationGeneration_ && window->isVisible()) beginOpenPanelPresentation(existedBefore);
    }
    if (generation == openPanelPresentationGeneration_) openPanelPresentationScheduled_ = false;
}

void PlayerViewController::beginOpenPanelPresentation(bool existedBefore) {
    QWidget* window = hostWindow();
    if (!window) return;
    QFileDialog* panel = reusableOpenPanel();
    if (panel->isVisible()) {
        panel->raise();
        panel->activateWindow();
        return;
    }
    openPanelPresentationActive_ = true;
    const std::int64_t generation = openPanelPresentationGeneration_;
    panel->setProperty(kGenerationProperty, QVariant::fromValue<qlonglong>(generation));
    openPanelPresentationObservation_.reset();
    if (platform::log::debugEnabled()) {
        openPanelPresentationStartedAt_ = platform::clock::uptimeSeconds();
        std::weak_ptr<PlayerViewController> weak = weak_from_this();
        openPanelPresentationObservation_ = QXOpenPanelPresentationObservation::observe(panel, [weak, existedBefore] {
            auto self = weak.lock();
            if (!self) return;
            platform::log::debug("[UI] Open panel presentation: %.0fms (%s)",
                                 (platform::clock::uptimeSeconds() - self->openPanelPresentationStartedAt_) * 1000.0,
                                 existedBefore ? "reused" : "new");
        });
    }
    // Above the player window and moving with it.
    attachPanelAsChildWindow(panel, window);
    panel->show();
    panel->raise();
    panel->activateWindow();
    if (openPanelPresentationObservation_) openPanelPresentationObservation_->fireIfPresented();
}

void PlayerViewController::openPanelDidEnd(bool accepted, QFileDialog* panel, std::int64_t generation) {
    openPanelPresentationObservation_.reset();
    if (!panel) return;
    const bool current = generation == openPanelPresentationGeneration_ && reusableOpenPanelStorage_ == panel;
    if (current) openPanelPresentationActive_ = false;
    if (!accepted || !current) return;  // a late answer of an ended showing opens nothing
    const QStringList files = panel->selectedFiles();
    QWidget* window = hostWindow();
    if (files.isEmpty() || !window || !window->isVisible()) return;
    const std::string path = files.front().toStdString();
    defaults().set(kOpenPanelLastFolderKey, std::filesystem::path(path).parent_path().string());
    window->raise();
    window->activateWindow();
    open(platform::Url::fileURL(path));
}

void PlayerViewController::endOpenPanelPresentation() {
    ++openPanelPresentationGeneration_;
    openPanelPresentationScheduled_ = false;
    openPanelPresentationObservation_.reset();
    if (QFileDialog* panel = reusableOpenPanelStorage_) {
        // Its answer now carries an older generation and opens nothing.
        if (openPanelPresentationActive_ || panel->isVisible()) panel->reject();
    }
    openPanelPresentationActive_ = false;
}

void PlayerViewController::dismissOpenPanel() {
    endOpenPanelPresentation();
    if (QFileDialog* panel = reusableOpenPanelStorage_) {
        if (panel->isVisible()) panel->close();
        reusableOpenPanelStorage_ = nullptr;
        panel->deleteLater();  // the next request builds a new one
    }
}

void PlayerViewController::presentSubtitlePanel() {
    QWidget* window = hostWindow();
    if (!window) return;
    auto* panel = new QFileDialog(window, Qt::Dialog);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setWindowTitle(QString::fromStdString(localizedText("menu.loadSubtitle")));
    panel->setFileMode(QFileDialog::ExistingFile);
    panel->setAcceptMode(QFileDialog::AcceptOpen);
    panel->setNameFilter(QStringLiteral("*.ass *.ssa *.srt *.vtt"));
    panel->setWindowModality(Qt::WindowModal);  // a sheet of the window
    std::weak_ptr<PlayerViewController> weak = weak_from_this();
    QPointer<QFileDialog> guarded(panel);
    QObject::connect(panel, &QFileDialog::finished, panel, [weak, guarded](int result) {
        if (auto self = weak.lock()) self->subtitlePanelDidEnd(result == QDialog::Accepted, guarded);
    });
    subtitlePanel_ = panel;
    panel->open();
}

void PlayerViewController::subtitlePanelDidEnd(bool accepted, QFileDialog* panel) {
    if (!accepted || !panel) return;
    const QStringList files = panel->selectedFiles();
    if (files.isEmpty()) return;
    const platform::Url url = platform::Url::fileURL(files.front().toStdString());
    if (!isSubtitleFileURL(url)) return;  // a name typed past the filter
    // Without a session there is nothing to show the subtitles over.
    if (!hasMediaSession_ || !core_) return;
    userTouchedSubtitleSelection_ = true;
    loadExternalSubtitle(url);
}
