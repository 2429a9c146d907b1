/*
 * Writes caption files that are still unsaved, either to their intended place or to files picked
 * one at a time. The retry path makes a single retrySave call without a destination. The save-as
 * path loops through callbacks: a panel answers with a file, retrySave writes it, and success
 * opens the panel for the next pending entry. Between those steps only weak references to the
 * centre, the task and the window are held, so the flow stops quietly when the centre or the task
 * is gone.
 */
#include "ui/CaptionSaveRecoveryFlow.hpp"

#include "support/LocalizedText.hpp"
#include "ui/AlertPresentation.hpp"

#include <QFileDialog>
#include <QPointer>
#include <QWidget>

#include <memory>

namespace {

// The QPointer turns null when the window is destroyed, so callbacks that run much later can still
// ask. A hidden window counts as none.
QWidget* shownWindow(const QPointer<QWidget>& window) { return window && window->isVisible() ? window.data() : nullptr; }

void presentFailure(QWidget* window, const platform::Error& error) {
    const Alert alert = makeAlert(window, QMessageBox::Warning, localizedText("captions.save.title"),
                                  error.localizedDescription, {localizedText("captions.button.done")});
    alert.box->setObjectName(QStringLiteral("qx.captionsSaveFailed"));
    openAlert(alert, nullptr);
}

// One save panel per pending file, in order, until none is left, the person
// cancels or a write fails.
void saveNextAs(std::weak_ptr<CaptionTaskCenter> weakCenter, std::weak_ptr<CaptionTaskCenter::Task> weakTask,
                QPointer<QWidget> window, CaptionSavePanel panel) {
    auto center = weakCenter.lock();
    auto task = weakTask.lock();
    if (!center || !task || task->pendingSaves.empty() || !panel) return;
    // The front entry is read afresh on each round, so moving on to the next file relies on a
    // successful retrySave having taken the written entry off pendingSaves.
    const CaptionTaskCenter::PendingSave& entry = task->pendingSaves.front();
    const std::string message = localizedText(entry.transcript ? "captions.save.transcript" : "captions.save.result");
    panel(shownWindow(window), entry.url, message,
          [weakCenter, weakTask, window, panel](std::optional<platform::Url> chosen) {
              auto center = weakCenter.lock();
              auto task = weakTask.lock();
              // No file chosen means the panel was cancelled: the flow ends without an alert, and
              // this code leaves the pending entries as they are.
              if (!center || !task || !chosen) return;
              center->retrySave(task, *chosen,
                                [weakCenter, weakTask, window, panel](const std::optional<platform::Error>& error) {
                                    if (error) {
                                        presentFailure(shownWindow(window), *error);
                                        return;
                                    }
                                    saveNextAs(weakCenter, weakTask, window, panel);
                                });
          });
}

}  // namespace

void runCaptionSavePanel(QWidget* window, const platform::Url& proposed, const std::string& message,
                         std::function<void(std::optional<platform::Url>)> chosen) {
    auto* dialog = new QFileDialog(window);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setObjectName(QStringLiteral("qx.captionsSavePanel"));
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setWindowTitle(QString::fromStdString(message));
    dialog->setNameFilter(QStringLiteral("*.srt"));
    dialog->setDefaultSuffix(QStringLiteral("srt"));
    const std::string& path = proposed.path();
    const auto slash = path.rfind('/');
    // The slash is kept in the folder part: for "/media/a/film.srt" it is found at 8, so the first
    // 9 characters, "/media/a/", become the directory.
    if (slash != std::string::npos) dialog->setDirectory(QString::fromStdString(path.substr(0, slash + 1)));
    dialog->selectFile(QString::fromStdString(proposed.lastPathComponent()));
    dialog->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    auto answered = std::make_shared<bool>(false);
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, answered, chosen = std::move(chosen)](int result) {
        // The shared flag lets the first finished signal answer and drops a later one, so chosen
        // runs at most once per panel.
        if (*answered) return;
        *answered = true;
        const QStringList files = dialog->selectedFiles();
        if (result != QDialog::Accepted || files.isEmpty()) {
            if (chosen) chosen(std::nullopt);
            return;
        }
        if (chosen) chosen(platform::Url::fileURL(files.front().toStdString()));
    });
    dialog->open();
}

void runCaptionSaveRecovery(CaptionSaveRecoveryChoice choice, const CaptionTaskCenter::TaskPtr& task, QWidget* window,
                            CaptionTaskCenter& center, CaptionSavePanel panel) {
    QPointer<QWidget> weakWindow(window);
    if (choice == CaptionSaveRecoveryChoice::retryInPlace) {
        center.retrySave(task, std::nullopt, [weakWindow](const std::optional<platform::Error>& error) {
            if (error) presentFailure(shownWindow(weakWindow), *error);
        });
        return;
    }
    // The centre must be owned by a shared_ptr here; otherwise the weak pointer is empty and
    // saveNextAs returns without showing a panel.
    saveNextAs(center.weak_from_this(), task, weakWindow, std::move(panel));
}
