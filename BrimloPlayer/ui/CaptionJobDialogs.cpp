/*
 * Shows the alerts about caption jobs: progress, the outcome of a failed save, the quit warning
 * and the choice between a running job and a new one. The progress and supersede alerts follow
 * their job through listeners that rewrite the open box, and their answer callbacks hold the
 * listener owner. Callbacks refer to the task and the center weakly, so an open alert keeps
 * neither alive and an answer that comes too late does nothing. The quit warning alone blocks for
 * its result.
 */
#include "ui/CaptionJobDialogs.hpp"

#include "support/LocalizedText.hpp"
#include "ui/AlertPresentation.hpp"

#include "platform/MainExecutor.hpp"

#include <QPointer>
#include <QPushButton>

#include <memory>

namespace {

using TaskPtr = CaptionTaskCenter::TaskPtr;
using DialogContent = CaptionTaskCenter::DialogContent;

// A destructive button is drawn in red where the style allows.
void markDestructive(QPushButton* button, bool destructive) {
    // The property remembers the last state, so repeated progress updates do not set the style
    // sheet again. An unset property reads as false, which leaves a new ordinary button untouched.
    if (button->property("qxDestructive").toBool() == destructive) return;
    button->setProperty("qxDestructive", destructive);
    button->setStyleSheet(destructive ? QStringLiteral("color: #d70015;") : QString());
}

// Shows content on the open progress alert; lays the alert out again only when a text changed.
void applyDialogContent(const Alert& alert, const DialogContent& content) {
    QMessageBox* box = alert.box;
    // Needs an alert built with two buttons; at() throws if there are fewer.
    QPushButton* first = alert.buttons.at(0);
    QPushButton* second = alert.buttons.at(1);
    const QString title = QString::fromStdString(content.title);
    const QString message = QString::fromStdString(content.message);
    const QString primary = QString::fromStdString(content.primaryTitle);
    const QString secondary = QString::fromStdString(content.secondaryTitle.value_or(std::string()));
    // Compared before the setters below run, as afterwards the old texts are gone.
    const bool changed = box->text() != title || box->informativeText() != message || first->text() != primary ||
                         second->text() != secondary;
    box->setText(title);
    box->setInformativeText(message);
    first->setText(primary);
    second->setText(secondary);
    second->setEnabled(content.secondaryEnabled);
    second->setVisible(content.secondaryTitle.has_value());
    markDestructive(second, content.secondaryDestructive);
    if (changed) box->adjustSize();
}

}  // namespace

void presentCaptionRunningDialog(const TaskPtr& task, QWidget* window, CaptionTaskCenter& center) {
    if (!task) return;
    // "Keep going" (or "keep waiting", "wait for it") changes nothing: Escape and a close give it.
    const Alert alert = makeAlert(window, QMessageBox::Information, std::string(), std::string(),
                                  {localizedText("captions.button.keepGoing"), localizedText("captions.button.stop")}, 0);
    alert.box->setObjectName(QStringLiteral("qx.captionsProgress"));
    // Fills in the texts that makeAlert was given empty, before the alert is opened.
    applyDialogContent(alert, center.dialogContent(task));

    const QPointer<QMessageBox> box(alert.box);
    std::weak_ptr<CaptionTaskCenter> weakCenter = center.weak_from_this();
    std::weak_ptr<CaptionTaskCenter::Task> weakTask = task;
    auto update = [alert, box, weakCenter, weakTask] {
        auto center = weakCenter.lock();
        auto task = weakTask.lock();
        // The box is tested before alert is used, because alert's own copies of the pointers do
        // not notice when the box is deleted.
        if (!box || !center || !task) return;
        applyDialogContent(alert, center->dialogContent(task));
    };
    // Ended by its job: neither button was pressed, so nothing happens to the
    // queue. Ended on a later turn, never inside the queue's own notification.
    auto end = [box] {
        platform::postToMain([box] {
            // Checked again because the box may have been closed between the posting and this
            // turn.
            if (box) dismissAlert(box);
        });
    };
    auto owner = CaptionTaskCenter::ListenerOwner::make();
    std::optional<std::weak_ptr<CaptionTaskCenter::Task>> kept;
    if (TaskPtr running = center.observeForDialog(task, owner, update, end)) kept = std::weak_ptr(running);
    // The answer holds the owner: the listeners live as long as the alert.
    openAlert(alert, [owner, kept, weakCenter, weakTask, alert](int button) {
        auto center = weakCenter.lock();
        auto task = weakTask.lock();
        if (!center || !task) return;
        // A finished job's dialog has one button, "done"; pressing it does nothing.
        const bool second = button == 1 && !alert.buttons.at(1)->isHidden();
        // Reached for every answer while the job and the center exist, including a negative index,
        // which is passed on as "not the second button".
        center->dialogEnded(task, *owner, kept, second);
    });
}

void presentCaptionSaveResult(const TaskPtr& task, QWidget* window, CaptionRegenerate regenerate,
                              CaptionTaskCenter& center, CaptionSavePanel panel) {
    if (!task) return;
    // A save already being retried has no result to choose about yet, so its progress is shown
    // instead.
    if (task->isRetryingSave) {
        presentCaptionRunningDialog(task, window, center);
        return;
    }
    std::string message = localizedText("captions.save.title");
    if (task->error) {
        // A save error also says what to do about it (permission, full disk).
        const auto save = CaptionSaveError::from(*task->error);
        message = save ? CaptionTaskCenter::saveErrorMessage(*save) : task->error->localizedDescription;
    }
    // The order fixes the indexes tested below: 0 retries, 1 saves elsewhere. With a regenerate
    // callback, 2 regenerates and 3 cancels; without one, 2 is cancel, which is why that branch
    // also tests the callback.
    std::vector<std::string> buttons = {localizedText("captions.button.retrySave"), localizedText("captions.button.saveAs")};
    if (regenerate) buttons.push_back(localizedText("captions.button.regenerate"));
    buttons.push_back(localizedText("captions.button.cancel"));
    const Alert alert =
        makeAlert(window, QMessageBox::Warning, message, localizedText("captions.save.retained"), buttons);
    alert.box->setObjectName(QStringLiteral("qx.captionsSaveResult"));

    const QPointer<QWidget> weakWindow(window);
    std::weak_ptr<CaptionTaskCenter> weakCenter = center.weak_from_this();
    std::weak_ptr<CaptionTaskCenter::Task> weakTask = task;
    openAlert(alert, [weakWindow, weakCenter, weakTask, regenerate = std::move(regenerate),
                      panel = std::move(panel)](int button) {
        auto center = weakCenter.lock();
        auto task = weakTask.lock();
        if (!center || !task) return;
        if (button == 0 || button == 1) {
            const auto choice = button == 0 ? CaptionSaveRecoveryChoice::retryInPlace : CaptionSaveRecoveryChoice::saveAs;
            // On a later turn: the alert is gone before a panel or another alert comes.
            platform::postToMain([choice, weakWindow, weakCenter, weakTask, panel] {
                auto center = weakCenter.lock();
                auto task = weakTask.lock();
                // Both are locked anew, since either may have gone before this turn. The window
                // may have gone too, and is then passed as null.
                if (center && task) runCaptionSaveRecovery(choice, task, weakWindow.data(), *center, panel);
            });
        } else if (button == 2 && regenerate) {
            regenerate(task);
        }
    });
}

void presentActiveCaptionJobDialog(QWidget* window) {
    CaptionTaskCenter& center = CaptionTaskCenter::shared();
    const TaskPtr task = center.activeTask();
    if (!task) return;
    // A job that has finished but is saving again still counts as running here.
    if (task->isFinished && !task->isRetryingSave) presentCaptionSaveResult(task, window);
    else presentCaptionRunningDialog(task, window);
}

bool runCaptionQuitAlert(const DialogContent& content) {
    std::vector<std::string> buttons = {content.primaryTitle};
    if (content.secondaryTitle) buttons.push_back(*content.secondaryTitle);
    // "Cancel" keeps the job: Escape and a close give it.
    const Alert alert = makeAlert(nullptr, QMessageBox::Warning, content.title, content.message, buttons, 0);
    alert.box->setObjectName(QStringLiteral("qx.captionsQuit"));
    if (alert.buttons.size() > 1) {
        alert.buttons[1]->setEnabled(content.secondaryEnabled);
        markDestructive(alert.buttons[1], content.secondaryDestructive);
    }
    // Index 1 exists only when the content has a secondary title, so a one-button alert returns
    // false, as do Escape and a close.
    return runAlert(alert) == 1;
}

void presentCaptionSupersedeQuestion(const TaskPtr& running, QWidget* window, CaptionTaskCenter& center,
                                     std::function<void(bool stopPrevious)> answer) {
    if (!running) return;
    const DialogContent first = center.behindDialogContent(*running, false, !center.queue().empty());
    // "Wait for it" changes nothing: Escape and a close give it.
    const Alert alert = makeAlert(window, QMessageBox::Question, first.title, first.message,
                                  {first.primaryTitle, first.secondaryTitle.value_or(std::string())}, 0);
    alert.box->setObjectName(QStringLiteral("qx.captionsSupersede"));
    const QPointer<QMessageBox> box = alert.box;
    const QPointer<QPushButton> wait = alert.buttons[0];
    const QPointer<QPushButton> stop = alert.buttons[1];
    // The question follows the running job; a job that finishes answers it with the first button.
    auto update = [box, wait, stop, weakRunning = std::weak_ptr<CaptionTaskCenter::Task>(running),
                   weakCenter = center.weak_from_this()] {
        auto job = weakRunning.lock();
        auto center = weakCenter.lock();
        if (!box || !job || !center) return;
        if (job->isFinished) {
            // Clicking the button sends the finished job through the ordinary answer path, so the
            // caller gets answer(false) just as if the user had chosen to wait.
            if (wait) wait->click();
            return;
        }
        const DialogContent content = center->behindDialogContent(*job, false, !center->queue().empty());
        box->setText(QString::fromStdString(content.title));
        box->setInformativeText(QString::fromStdString(content.message));
        if (wait) wait->setText(QString::fromStdString(content.primaryTitle));
        if (stop) {
            stop->setText(QString::fromStdString(content.secondaryTitle.value_or(std::string())));
            stop->setEnabled(content.secondaryEnabled);
            markDestructive(stop, content.secondaryDestructive);
        }
    };
    // Sets the stop button's enabled state and colour, which makeAlert was not given.
    update();
    auto owner = CaptionTaskCenter::ListenerOwner::make();
    CaptionTaskCenter::Listener listener;
    listener.owner = owner;
    listener.onProgress = [update](const TaskPtr&) { update(); };
    listener.onFinished = [update](const TaskPtr&, const std::optional<platform::Error>&) { update(); };
    // The job stores this listener, and update refers back to the job only weakly, so the two do
    // not keep each other alive.
    running->setListener(std::move(listener));
    openAlert(alert, [owner, weakRunning = std::weak_ptr<CaptionTaskCenter::Task>(running),
                      answer = std::move(answer)](int button) {
        // Comes before the test for a negative index, so the listener is also removed when the
        // alert goes without an answer.
        if (auto job = weakRunning.lock()) job->removeListener(*owner);
        if (button < 0) return;  // closed with its window
        if (answer) answer(button == 1);
    });
}
