// The alerts about caption jobs in a window: the progress dialog follows the
// job it waits behind and its second button moves the queue; a job whose
// caption file could not be written offers retry and save as, and save as
// writes where the panel says.
#include "ui/CaptionJobDialogs.hpp"

#include "captions/CaptionSubtitleFiles.hpp"
#include "support/LocalizedText.hpp"
#include "CaptionTestFakes.hpp"
#include "QtTestSupport.hpp"

#include "brimlo/testing/Fixtures.hpp"
#include "platform/LocalizedFormat.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>

namespace {

namespace fs = std::filesystem;
using Center = CaptionTaskCenter;
using TaskPtr = Center::TaskPtr;

// Looks through all widgets and takes only a visible box, so an alert that has closed but is not
// yet deleted counts as gone. Returns null when none is up, which the tests also use to see that
// an alert has closed.
QMessageBox* alertNamed(const char* name) {
    for (QWidget* w : QApplication::allWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->objectName() == name && box->isVisible()) return box;
    return nullptr;
}

// Compares with the localized text of the key, so the lookup does not depend on the language the
// tests run in. Returns null when the box has no such button.
QAbstractButton* buttonTitled(QMessageBox& box, const std::string& key) {
    for (QAbstractButton* b : box.buttons())
        if (b->text().toStdString() == localizedText(key)) return b;
    return nullptr;
}

// The tests use a real task center whose engine gets a scripted translator and short timings. Jobs
// therefore go through the real queue, while the tests decide when preparation ends.
class CaptionJobDialogsTest : public ::testing::Test {
protected:
    CaptionJobDialogsTest() {
        window.resize(640, 360);
        window.show();
        center->makeEngine = [this](const CaptionEngine::Configuration& c) {
            return CaptionEngine::make(c, caption_test::scriptedTranslation(translator), caption_test::fastTiming());
        };
    }
    // Some tests end with an alert still open. The destructor body runs before the members are
    // destroyed, so the boxes close and their pending events are handled while the center and the
    // parent window still exist.
    ~CaptionJobDialogsTest() override {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<QMessageBox*>(w)) w->close();
        drainEvents();
    }

    // Only builds a URL inside the scratch folder; no media file is created there.
    platform::Url media(const std::string& name) const { return platform::Url::fileURL((dir.path() / name).string()); }

    // Preparation only stores its completion callback, so the job keeps running until a test calls
    // it. A callback is added when a job's preparation starts, not when it is queued, so done_
    // follows the order of starting.
    TaskPtr held(const std::string& name) {
        return center->enqueue(Center::Task::make(media(name), "en",
                                                  [this](const TaskPtr&, const std::shared_ptr<Center::PreparationTask>&,
                                                         Center::PrepareDone done) { done_.push_back(std::move(done)); }),
                               false);
    }

    // A finished job whose caption file could not be written: its save can be retried.
    TaskPtr retained(const std::string& name) {
        // The refusal carries EACCES, which is why the save alert later shows its permission hint.
        const TaskPtr task =
            center->enqueue(caption_test::readyJob(caption_test::twoCueTranslation(media(name))), false);
        // A read-only folder refuses the write.
        const auto owner =
            caption_test::refuseSave(*center, task, platform::Error{kCaptionPOSIXErrorDomain, EACCES, "denied", {}});
        // A failed expectation does not stop the helper, so the callers assert the state they need
        // once more.
        EXPECT_TRUE(waitUntil([&] { return task->isFinished; }, 20000));
        // The listener that refused the save is taken off again, so it does not stay on the task
        // for the rest of the test.
        task->removeListener(*owner);
        return task;
    }

    QWidget window;
    brimlo::testing::ScratchDir dir;
    std::shared_ptr<Center> center = Center::make();
    std::shared_ptr<caption_test::TranslatorScript> translator = std::make_shared<caption_test::TranslatorScript>();
    std::vector<Center::PrepareDone> done_;
};

TEST_F(CaptionJobDialogsTest, TheProgressDialogFollowsTheJobItWaitsBehind) {
    // The first job starts and the second waits behind it, so the dialog for b has to describe a.
    const TaskPtr a = held("a.mkv");
    const TaskPtr b = held("b.mkv");
    drainEvents();
    presentCaptionRunningDialog(b, &window, *center);
    QMessageBox* box = alertNamed("qx.captionsProgress");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowModality(), Qt::WindowModal) << "attached to its window";
    EXPECT_EQ(box->text().toStdString(), center->dialogContent(b).title);
    ASSERT_NE(buttonTitled(*box, "captions.button.stopPrevious"), nullptr);

    // The progress is set first, because the message call after it is the report that makes the
    // dialog recompute. 0.5 then appears as 50 in the title, with no event loop turn in between.
    a->progress = 0.5;
    center->setPreparationMessage(a, "probing");
    EXPECT_EQ(box->text().toStdString(),
              platform::formatLocalized(localizedText("captions.dialog.behindTitle"), "a.mkv", 50))
        << "recomputed on the running job's report";

    buttonTitled(*box, "captions.button.stopPrevious")->click();
    drainEvents();
    // The running job is only marked as stopping: its preparation callback has not been called
    // yet, so b is still in the queue and not running.
    EXPECT_TRUE(a->isStopping);
    EXPECT_EQ(center->queue().front(), b);
    // The dialog must have taken its listeners off both jobs, the one it showed and the one it was
    // waiting behind.
    EXPECT_TRUE(a->listeners.empty() && b->listeners.empty());

    // The job's own dialog: stop; once it has finished, one "done" button that does nothing.
    for (auto& done : done_) done(captionCancellationError());
    ASSERT_EQ(center->running(), b);
    presentCaptionRunningDialog(b, nullptr, *center);
    // The lookup skips the first dialog, which is no longer visible, and finds the new one under
    // the same name.
    box = alertNamed("qx.captionsProgress");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowModality(), Qt::ApplicationModal) << "without a window";
    center->stop(b);
    drainEvents();
    // b was the last job to start, so the last stored callback is its own. Calling it ends the job
    // and the dialog changes to its finished text.
    done_.back()(captionCancellationError());
    EXPECT_EQ(box->text().toStdString(), localizedText("captions.status.stopped"));
    // The second button is still in the box but hidden, which leaves one for the person to press.
    EXPECT_FALSE(box->buttons().at(1)->isVisible());
}

TEST_F(CaptionJobDialogsTest, ACaptionFileThatCouldNotBeWrittenIsSavedWhereThePanelSays) {
    const TaskPtr task = retained("film.mkv");
    ASSERT_TRUE(task->isFinished);
    ASSERT_EQ(center->recoverableSaves(), std::vector<TaskPtr>{task});
    // Copied before saving, since the pending entry may be gone once the save has succeeded.
    const platform::Url beside = task->pendingSaves.front().url;

    std::vector<std::string> panels;
    const fs::path chosen = dir.path() / "chosen.srt";
    // Stands in for the file panel: it records the proposed name and the message, then answers at
    // once with the chosen path.
    CaptionSavePanel panel = [&](QWidget*, const platform::Url& proposed, const std::string& message,
                                 std::function<void(std::optional<platform::Url>)> answer) {
        panels.push_back(proposed.lastPathComponent() + " | " + message);
        answer(platform::Url::fileURL(chosen.string()));
    };
    presentCaptionSaveResult(task, &window, {}, *center, panel);
    QMessageBox* box = alertNamed("qx.captionsSaveResult");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->buttons().size(), 3) << "retry, save as, cancel: no regenerate offered";
    EXPECT_NE(box->text().toStdString().find(localizedText("captions.save.permission")), std::string::npos)
        << "the permission hint";
    EXPECT_EQ(box->informativeText().toStdString(), localizedText("captions.save.retained"));

    buttonTitled(*box, "captions.button.saveAs")->click();
    // The click only starts the save, so the test waits until the center has nothing left to
    // recover.
    ASSERT_TRUE(waitUntil([&] { return center->recoverableSaves().empty(); }, 20000));
    // Exactly one panel was shown, and it proposed the name of the file that could not be written.
    EXPECT_EQ(panels, std::vector<std::string>{beside.lastPathComponent() + " | " + localizedText("captions.save.result")});
    EXPECT_TRUE(fs::exists(chosen));
    // The job now points to the place chosen in the panel, and the error of the refused write is
    // cleared.
    EXPECT_EQ(task->resultSidecarURL, platform::Url::fileURL(chosen.string()));
    EXPECT_FALSE(task->error);
}

// How a person leaves an alert without choosing: Escape, or the window's close
// button (a close event). Qt maps both to the alert's escape button.
enum class Leave { escape, close };

// Qt ignores both Escape and a close event when a message box has no escape button, so an alert
// without one would stay open here.
void leave(QMessageBox& box, Leave how) {
    if (how == Leave::escape) QTest::keyClick(&box, Qt::Key_Escape);
    else box.close();
}

struct LeaveCase {
    const char* alert;
    Leave how;
};

// The base fixture already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class CaptionAlertLeftTest : public CaptionJobDialogsTest, public ::testing::WithParamInterface<LeaveCase> {};

// Escape or a close answers with the button that changes nothing: the job goes on.
TEST_P(CaptionAlertLeftTest, LosesNothing) {
    // Copied into a std::string so that the comparisons below look at the text and not at the
    // pointer of the literal.
    const std::string alert = GetParam().alert;
    const Leave how = GetParam().how;
    const TaskPtr a = held("a.mkv");
    const TaskPtr b = held("b.mkv");
    drainEvents();
    ASSERT_EQ(center->running(), a);
    ASSERT_EQ(center->queue().front(), b);

    if (alert == "quit") {
        // The quit question runs to its answer: it is left from inside its own loop.
        bool seen = false;
        // confirmQuit does not return before the question is answered. The timer is set first and
        // fires inside the alert's own loop, where it can leave the box.
        QTimer::singleShot(0, [&] {
            QMessageBox* box = alertNamed("qx.captionsQuit");
            if (!box) return;
            seen = true;
            EXPECT_EQ(box->escapeButton(), buttonTitled(*box, "captions.button.cancel"));
            leave(*box, how);
        });
        EXPECT_FALSE(center->confirmQuit(runCaptionQuitAlert)) << "left: no quit";
        // Without this check, a false answer given with no question shown would pass as well.
        EXPECT_TRUE(seen);
    } else if (alert == "supersede") {
        // A list and not a single flag, so an answer given twice would show: one false is
        // expected, no more.
        std::vector<bool> answers;
        presentCaptionSupersedeQuestion(a, &window, *center, [&](bool stopPrevious) { answers.push_back(stopPrevious); });
        QMessageBox* box = alertNamed("qx.captionsSupersede");
        ASSERT_NE(box, nullptr);
        QAbstractButton* stop = buttonTitled(*box, "captions.button.stopPrevious");
        ASSERT_NE(stop, nullptr);
        EXPECT_TRUE(stop->property("qxDestructive").toBool()) << "drawn destructive";
        leave(*box, how);
        drainEvents();
        EXPECT_EQ(answers, std::vector<bool>{false}) << "answered: wait for it";
    } else {
        // "progress": the running job's own dialog; "queued": the dialog of a job waiting behind it.
        presentCaptionRunningDialog(alert == "progress" ? a : b, &window, *center);
        QMessageBox* box = alertNamed("qx.captionsProgress");
        ASSERT_NE(box, nullptr);
        // The button text differs between a running and a waiting job, so finding it shows that
        // the right kind of dialog came up.
        ASSERT_NE(buttonTitled(*box, alert == "progress" ? "captions.button.keepGoing" : "captions.button.waitForIt"),
                  nullptr);
        leave(*box, how);
        drainEvents();
        EXPECT_EQ(alertNamed("qx.captionsProgress"), nullptr) << "the alert went";
        EXPECT_TRUE(a->listeners.empty() && b->listeners.empty());
    }
    // These checks are shared by all the alerts: whichever was left, a must still run and b must
    // still be first in the queue.
    EXPECT_FALSE(a->isStopping) << "the running job goes on";
    EXPECT_EQ(center->running(), a);
    ASSERT_FALSE(center->queue().empty());
    EXPECT_EQ(center->queue().front(), b) << "the queued job stays queued";
}

INSTANTIATE_TEST_SUITE_P(EscapeAndClose, CaptionAlertLeftTest,
                         ::testing::Values(LeaveCase{"quit", Leave::escape}, LeaveCase{"quit", Leave::close},
                                           LeaveCase{"progress", Leave::escape}, LeaveCase{"progress", Leave::close},
                                           LeaveCase{"queued", Leave::escape}, LeaveCase{"queued", Leave::close},
                                           LeaveCase{"supersede", Leave::escape},
                                           LeaveCase{"supersede", Leave::close}),
                         [](const ::testing::TestParamInfo<LeaveCase>& info) {
                             // Gives names such as quitEscape or queuedClose. GoogleTest needs
                             // them unique and made of letters, digits or underscores.
                             return std::string(info.param.alert) +
                                    (info.param.how == Leave::escape ? "Escape" : "Close");
                         });

// A job queued while nothing ran (the queue waits for the retried save of the
// media at its front) has a dialog that closes when another job starts first:
// ended by its job, the dialog presses no button and the job stays queued.
TEST_F(CaptionJobDialogsTest, ADialogEndedByItsJobLeavesTheJobQueued) {
    const TaskPtr kept = retained("other.mkv");
    ASSERT_EQ(center->recoverableSaves(), std::vector<TaskPtr>{kept});
    bool retried = false;
    // Without a target URL the save is tried again in its old place. The callback ignores its
    // error, so retried says only that the attempt has ended.
    center->retrySave(kept, std::nullopt, [&](const std::optional<platform::Error>&) { retried = true; });
    ASSERT_EQ(center->savingRecovery(), kept);
    const TaskPtr first = held("other.mkv");  // waits for the save of its media
    // This job is for another file, but it stands behind one that must wait for the save, so it
    // waits too.
    const TaskPtr waiting = held("film.mkv");
    ASSERT_FALSE(center->running()) << "nothing runs while the save is retried";
    presentCaptionRunningDialog(waiting, &window, *center);
    QMessageBox* box = alertNamed("qx.captionsProgress");
    ASSERT_NE(box, nullptr);
    // With no running job to name, the dialog offers to keep waiting instead of stopping a
    // previous job.
    ASSERT_NE(buttonTitled(*box, "captions.button.keepWaiting"), nullptr);

    ASSERT_TRUE(waitUntil([&] { return retried && center->running() == first; }, 20000)) << "the other job starts first";
    EXPECT_TRUE(waitUntil([&] { return alertNamed("qx.captionsProgress") == nullptr; })) << "its dialog closed";
    drainEvents();
    // Had closing the dialog pressed its stop button, the job would have left the queue or been
    // marked as stopping.
    EXPECT_EQ(center->queuedTask(waiting->mediaURL), waiting) << "still queued";
    EXPECT_FALSE(waiting->isStopping);
    EXPECT_TRUE(waiting->listeners.empty());
}

}  // namespace
