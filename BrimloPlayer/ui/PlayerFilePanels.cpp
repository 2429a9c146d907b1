/*
 * Runs the open panel and the subtitle panel of one player window and hands a chosen file to the
 * environment's callbacks. A request for the open panel takes a new generation number and is
 * posted to the executor; the later turn builds or reuses the panel, stamps the number on it and
 * shows it. When the panel finishes, the stamp comes back with the answer and is compared with the
 * current number, so ending a showing only has to raise the number. The scheduled and active flags
 * keep a second request from starting another showing. The subtitle panel has no such bookkeeping,
 * as it is built anew for each request.
 */
#include "ui/PlayerFilePanels.hpp"

#include "player/SubtitleFileExtensions.hpp"
#include "shell/OpenPanelWarmer.hpp"
#include "support/LocalizedText.hpp"
#include "ui/OpenPanelPresentation.hpp"

#include "platform/Clock.hpp"
#include "platform/Log.hpp"
#include "platform/UserDefaults.hpp"

#include <QAbstractItemView>
#include <QCompleter>
#include <QDir>
#include <QStandardPaths>
#include <QWidget>

#include <filesystem>

namespace {

// The showing a panel's answer belongs to.
constexpr const char* kGenerationProperty = "qxPresentationGeneration";

// The error_code overload reports a missing or unreadable path as false where the plain one would
// throw.
bool isDirectory(const std::string& path) {
    std::error_code ec;
    return !path.empty() && std::filesystem::is_directory(path, ec);
}

// The panel's file-name completion list is a pop-up window of its own: a
// panel that only hides (ours is reused) would leave it open, holding every
// key and click of the program until Escape.
void closeCompletionLists(QFileDialog& panel) {
    for (QCompleter* completer : panel.findChildren<QCompleter*>())
        if (QAbstractItemView* list = completer->popup(); list && list->isVisible()) list->hide();
}

}  // namespace

// The constructor is private, which rules out make_shared. Ownership by a shared_ptr is required:
// weak_from_this would otherwise give the closures an empty pointer and they would do nothing.
std::shared_ptr<PlayerFilePanels> PlayerFilePanels::create(Environment environment) {
    return std::shared_ptr<PlayerFilePanels>(new PlayerFilePanels(std::move(environment)));
}

PlayerFilePanels::PlayerFilePanels(Environment environment) : env_(std::move(environment)) {}

// Defined here because the header only forward-declares the observation type, and unique_ptr needs
// the complete type to delete it.
PlayerFilePanels::~PlayerFilePanels() = default;

QFileDialog* PlayerFilePanels::reusableOpenPanel() {
    // The QPointer turns null when Qt destroys the panel along with its parent view, so a later
    // call builds a new one instead of using a dangling pointer.
    if (reusableOpenPanel_) return reusableOpenPanel_;
    const double began = platform::clock::uptimeSeconds();
    // Parented to the view, so the panel goes with the window; a window of its own.
    auto* panel = new QFileDialog(env_.view ? env_.view() : nullptr, Qt::Dialog);
    panel->setWindowTitle(QString::fromStdString(localizedText("menu.open")));
    panel->setFileMode(QFileDialog::ExistingFile);  // one file, never a folder
    panel->setAcceptMode(QFileDialog::AcceptOpen);
    panel->setModal(false);
    if (platform::log::debugEnabled())
        platform::log::debug("[UI] Open panel construction: %.0fms", (platform::clock::uptimeSeconds() - began) * 1000.0);
    const std::optional<std::string> remembered =
        env_.defaults ? env_.defaults->stringForKey(kOpenPanelLastFolderKey) : std::nullopt;
    if (remembered && isDirectory(*remembered)) {
        panel->setDirectory(QString::fromStdString(*remembered));
    } else if (!remembered) {
        // Qt may name a movies folder that was never created, hence the test for existence before
        // falling back to the home folder.
        const QString videos = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
        // Never the working folder the program happened to start in.
        panel->setDirectory(!videos.isEmpty() && QDir(videos).exists() ? videos : QDir::homePath());
    }
    std::weak_ptr<PlayerFilePanels> weak = weak_from_this();
    QPointer<QFileDialog> guarded(panel);
    QObject::connect(panel, &QFileDialog::finished, panel, [weak, guarded](int result) {
        // Done before the owner is looked up, so the pop-up closes even when the owner is already
        // gone.
        if (guarded) closeCompletionLists(*guarded);
        auto self = weak.lock();
        if (!self || !guarded) return;
        // Read when the panel finishes, not captured when connecting: the connection is made once
        // per panel, while the number changes with each showing.
        const std::int64_t generation = guarded->property(kGenerationProperty).toLongLong();
        self->openPanelDidEnd(result == QDialog::Accepted, guarded, generation);
    });
    reusableOpenPanel_ = panel;
    return panel;
}

void PlayerFilePanels::presentOpenPanel() {
    if (presentationActive_) {
        if (reusableOpenPanel_) {
            reusableOpenPanel_->show();
            reusableOpenPanel_->raise();
            reusableOpenPanel_->activateWindow();
        }
        return;
    }
    if (presentationScheduled_) return;  // a request is on its way
    if (!env_.executor) return;
    presentationScheduled_ = true;
    // If this request gets 5 and the showing is ended before the posted turn runs, the counter is
    // at 6 and that turn returns at its first check.
    const std::int64_t generation = ++presentationGeneration_;
    // After the event being handled (a key, a menu) has finished.
    std::weak_ptr<PlayerFilePanels> weak = weak_from_this();
    env_.executor->post([weak, generation] {
        if (auto self = weak.lock()) self->runScheduledPresentation(generation);
    });
}

void PlayerFilePanels::runScheduledPresentation(std::int64_t generation) {
    // An outdated turn leaves the scheduled flag alone, since a newer request may have set it.
    if (generation != presentationGeneration_) return;
    QWidget* window = env_.window ? env_.window() : nullptr;
    if (window && window->isVisible()) {
        // Has to be read before the next call, which creates the panel; it only selects the word
        // in the timing log.
        const bool existedBefore = reusableOpenPanel_ != nullptr;
        reusableOpenPanel();
        // Building the panel runs the environment's view callback and Qt code, so the generation
        // and the window are checked again before showing.
        if (generation == presentationGeneration_ && window->isVisible()) beginPresentation(existedBefore);
    }
    // Also reached when the window was hidden and nothing was shown. Left set, the flag would make
    // presentOpenPanel ignore later requests.
    if (generation == presentationGeneration_) presentationScheduled_ = false;
}

void PlayerFilePanels::beginPresentation(bool existedBefore) {
    QWidget* window = env_.window ? env_.window() : nullptr;
    if (!window) return;
    QFileDialog* panel = reusableOpenPanel();
    if (panel->isVisible()) {
        panel->raise();
        panel->activateWindow();
        return;
    }
    presentationActive_ = true;
    const std::int64_t generation = presentationGeneration_;
    // The finished handler reads this stamp back. A panel shown as 5 still answers 5 after an end
    // has moved the counter to 6, and the mismatch drops the answer.
    panel->setProperty(kGenerationProperty, QVariant::fromValue<qlonglong>(generation));
    presentationObservation_.reset();
    if (platform::log::debugEnabled()) {
        presentationStartedAt_ = platform::clock::uptimeSeconds();
        std::weak_ptr<PlayerFilePanels> weak = weak_from_this();
        presentationObservation_ = QXOpenPanelPresentationObservation::observe(panel, [weak, existedBefore] {
            auto self = weak.lock();
            if (!self) return;
            platform::log::debug("[UI] Open panel presentation: %.0fms (%s)",
                                 (platform::clock::uptimeSeconds() - self->presentationStartedAt_) * 1000.0,
                                 existedBefore ? "reused" : "new");
        });
    }
    // Above the player window and moving with it.
    attachPanelAsChildWindow(panel, window);
    panel->show();
    panel->raise();
    panel->activateWindow();
    if (presentationObservation_) presentationObservation_->fireIfPresented();
}

void PlayerFilePanels::openPanelDidEnd(bool accepted, QFileDialog* panel, std::int64_t generation) {
    presentationObservation_.reset();
    if (!panel) return;
    // The panel must match as well as the number, because dismissOpenPanel may have let go of this
    // one.
    const bool current = generation == presentationGeneration_ && reusableOpenPanel_ == panel;
    // Cleared on cancel as well as on accept, and before openFile runs, so a new request made from
    // that callback is not taken for one already showing.
    if (current) presentationActive_ = false;
    if (!accepted || !current) return;  // a late answer of an ended showing opens nothing
    const QStringList files = panel->selectedFiles();
    QWidget* window = env_.window ? env_.window() : nullptr;
    // The panel is modeless, so the window can be hidden while it is up; the choice is then
    // dropped and its folder not remembered.
    if (files.isEmpty() || !window || !window->isVisible()) return;
    const std::string path = files.front().toStdString();
    // Stores the parent folder: "/films/b/x.mkv" is kept as "/films/b". It is read only when a
    // panel is built; a reused panel stays in the folder it has.
    if (env_.defaults) env_.defaults->set(kOpenPanelLastFolderKey, std::filesystem::path(path).parent_path().string());
    window->raise();
    window->activateWindow();
    if (env_.openFile) env_.openFile(platform::Url::fileURL(path));
}

void PlayerFilePanels::endOpenPanelPresentation() {
    // Must come before reject() below, which emits finished synchronously and so reaches
    // openPanelDidEnd during this call.
    ++presentationGeneration_;
    presentationScheduled_ = false;
    presentationObservation_.reset();
    if (QFileDialog* panel = reusableOpenPanel_) {
        // Its answer now carries an older generation and opens nothing.
        if (presentationActive_ || panel->isVisible()) panel->reject();
        closeCompletionLists(*panel);
    }
    // openPanelDidEnd leaves the flag set for an outdated generation, so it has to be cleared
    // here.
    presentationActive_ = false;
}

void PlayerFilePanels::dismissOpenPanel() {
    endOpenPanelPresentation();
    if (QFileDialog* panel = reusableOpenPanel_) {
        if (panel->isVisible()) panel->close();
        reusableOpenPanel_ = nullptr;
        // Deletion waits for the event loop, so a call made from within one of the panel's own
        // signals does not destroy it while it is still running.
        panel->deleteLater();  // the next request builds a new one
    }
}

void PlayerFilePanels::presentSubtitlePanel() {
    QWidget* window = env_.window ? env_.window() : nullptr;
    if (!window) return;
    auto* panel = new QFileDialog(window, Qt::Dialog);
    // Qt deletes the panel after it closes, which also turns subtitlePanel_ null through its
    // QPointer.
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setWindowTitle(QString::fromStdString(localizedText("menu.loadSubtitle")));
    panel->setFileMode(QFileDialog::ExistingFile);
    panel->setAcceptMode(QFileDialog::AcceptOpen);
    panel->setNameFilter(QStringLiteral("*.ass *.ssa *.srt *.vtt"));
    panel->setWindowModality(Qt::WindowModal);  // a sheet of the window
    std::weak_ptr<PlayerFilePanels> weak = weak_from_this();
    QPointer<QFileDialog> guarded(panel);
    QObject::connect(panel, &QFileDialog::finished, panel, [weak, guarded](int result) {
        if (auto self = weak.lock()) self->subtitlePanelDidEnd(result == QDialog::Accepted, guarded);
    });
    subtitlePanel_ = panel;
    // Returns at once without a nested event loop; the answer arrives later through finished.
    panel->open();
}

void PlayerFilePanels::subtitlePanelDidEnd(bool accepted, QFileDialog* panel) {
    if (!accepted || !panel) return;
    const QStringList files = panel->selectedFiles();
    if (files.isEmpty()) return;
    const platform::Url url = platform::Url::fileURL(files.front().toStdString());
    if (!isSubtitleFileURL(url)) return;  // a name typed past the filter
    if (env_.subtitleChosen) env_.subtitleChosen(url);
}
