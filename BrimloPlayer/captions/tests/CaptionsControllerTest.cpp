// The captions controller against a queue of its own: attaching to a job, the
// status pill's texts and buttons for each state, the final states with their
// hide timers, the generated track on a fake core, and the captions command.
#include "captions/CaptionsController.hpp"

#include "CaptionControllerFixture.hpp"
#include "captions/CaptionSRT.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

using Center = CaptionTaskCenter;
using TaskPtr = Center::TaskPtr;
using Phase = CaptionEngine::Phase;

// Texts that show which key was used and with what.
const caption_test::TextTable kTexts = {
    {"captions.status.saving", "saving"},
    {"captions.status.stopping", "stopping"},
    {"captions.status.waitingForPlayback", "waiting"},
    {"captions.status.queued", "queued behind %@"},
    {"captions.status.downloading", "downloading %d%%"},
    {"captions.status.transcribingAt", "at %d%% %@"},
    {"captions.status.transcribingETA", "eta %d%% %@ left %@"},
    {"captions.status.preparing", "preparing"},
    {"captions.status.translating", "translating %d%%"},
    {"captions.status.supersededBy", "superseded by %@"},
    {"captions.status.failed", "failed: %@"},
    {"captions.status.done", "done %@"},
    {"captions.button.dequeue", "dequeue"},
    {"captions.button.retrySave", "retry"},
    {"captions.error.saveOutput", "cannot save %@"},
};

// What the controller asked of its window.
struct ShownStatus {
    // Holds the most recent showStatus call, so a test can read the pill's text and press its
    // button by calling the handler.
    std::string text;
    std::function<void()> handler;
    // Empty when the line came without a button, as the final states other than a retained save
    // failure do.
    std::optional<std::string> button;
};

// Replaces the presenter's callbacks with recorders: the pill becomes an optional that is empty
// while hidden, and each dialog becomes a string in a list. Tests push a job into a state through
// the task center or the job's own fields, attach it with syncTaskDisplay, then read the recorders
// and the fake core's calls.
class CaptionsControllerTest : public CaptionControllerFixture {
protected:
    CaptionsControllerTest() : CaptionControllerFixture(kTexts) {}
    void SetUp() override {
        // The base sets up first, and only then are its presenter callbacks replaced here.
        CaptionControllerFixture::SetUp();
        controller.presenter.showStatus = [this](const std::string& text, std::function<void()> handler,
                                                 const std::optional<std::string>& button) {
            // A later call overwrites the earlier one, so tests see the last line shown and not
            // the sequence that led to it.
            status = ShownStatus{text, std::move(handler), button};
        };
        controller.presenter.hideStatus = [this] { status.reset(); };
        controller.presenter.presentRunningDialog = [this](const TaskPtr& task) { dialogs.push_back("running " + task->mediaName); };
        // The callback itself is not kept. The suffix " regenerate" records only that one was
        // passed, which is what tells the two ways into this dialog apart.
        controller.presenter.presentSaveResult = [this](const TaskPtr& task, std::function<void(const TaskPtr&)> regenerate) {
            dialogs.push_back("save " + task->mediaName + (regenerate ? " regenerate" : ""));
        };
    }

    TaskPtr enqueueHeld(const std::string& name) { return caption_test::enqueueHeldJob(*center, media(name)); }
    // Attaches while the job is still unfinished, so its end reaches the controller through the
    // listener and not through the attaching call.
    TaskPtr attached(const std::string& name) {
        TaskPtr job = enqueueHeld(name);
        controller.syncTaskDisplay(job, context(name));
        return job;
    }
    // A job that ended with its caption file unwritten and its cues kept.
    TaskPtr retainedFailure(const std::string& name) {
        // The cues and the file URL are set before finish, because the error names that URL and a
        // later attachment reads the kept cues. No controller is attached here, so tests can
        // attach to a job that has already failed.
        TaskPtr task = enqueueHeld(name);
        task->resultEvents = cues;
        task->resultSidecarURL = media(name + ".ai.en.srt");
        platform::Error denied{"test", 1, "denied", {}};  // no hint added
        center->finish(task, CaptionSaveError{*task->resultSidecarURL, denied}.asError());
        return task;
    }
    // A stop ends a running job once its preparation has answered, on a later turn.
    void stopAndWait(const TaskPtr& task) {
        // The job is not finished when stop returns, so the loop has to turn until it is. The ten
        // seconds are only an upper limit for a job that never ends.
        center->stop(task);
        ASSERT_TRUE(loop.runUntil([&] { return task->isFinished; }, std::chrono::seconds(10)));
    }
    // Two cues of one second each with no second text, from 1 to 2 s and from 3 to 4 s.
    static std::vector<CaptionRenderEvent> twoCues() { return {{1, 2, "Hello.", std::nullopt}, {3, 4, "Bye.", std::nullopt}}; }

    std::optional<ShownStatus> status;
    std::vector<std::string> dialogs;
    std::vector<CaptionRenderEvent> cues = twoCues();
};

TEST_F(CaptionsControllerTest, EachStateOfAJobHasItsStatusLine) {
    // These two jobs sit in the center only to give it a running job, whose name the queued line
    // quotes. The jobs under test are made separately for each case.
    const TaskPtr running = enqueueHeld("running.mkv");
    const TaskPtr queued = enqueueHeld("queued.mkv");
    struct Case {
        const char* name;
        std::function<void(Center::Task&)> state;
        // Without a value the state has no status line at all, which is the expectation for
        // finished, failed and already stopped jobs.
        std::optional<CaptionsController::StatusLine> line;
    };
    // The numbers sit on edges. Progress 0.125 is 12.5 % and shows as 13, and 0.995 is 99.5 % and
    // shows as 100, so halves round up. Position 75 s reads 1:15, and 3725 s is 3600 + 120 + 5, so
    // 1:02:05. An estimate of 59 s is dropped and one of 60 s is shown. The preparation message
    // wins over the note, and the note wins over the plain preparing text.
    const std::vector<Case> cases = {
        {"queued behind the running job", [](Center::Task& t) { t.hasStarted = false; },
         CaptionsController::StatusLine{"queued behind running.mkv", true}},
        {"queued and already stopped", [](Center::Task& t) { t.hasStarted = false, t.isFinished = true; }, std::nullopt},
        {"retrying its save", [](Center::Task& t) { t.isRetryingSave = true; }, CaptionsController::StatusLine{"saving"}},
        {"stopping", [](Center::Task& t) { t.isStopping = true; }, CaptionsController::StatusLine{"stopping"}},
        {"waiting for playback", [](Center::Task& t) { t.isWaitingForPlayback = true; }, CaptionsController::StatusLine{"waiting"}},
        {"finished", [](Center::Task& t) { t.isFinished = true; }, std::nullopt},
        {"downloading the model", [](Center::Task& t) { t.phase = Phase::downloadingModel(0.5), t.progress = 0.125; },
         CaptionsController::StatusLine{"downloading 13%"}},
        {"transcribing with 59 s left", [](Center::Task& t) { t.phase = Phase::transcribing(75, 59), t.progress = 0.4; },
         CaptionsController::StatusLine{"at 40% 1:15"}},
        {"transcribing without an estimate", [](Center::Task& t) { t.phase = Phase::transcribing(3725, std::nullopt); },
         CaptionsController::StatusLine{"at 0% 1:02:05"}},
        {"transcribing with 60 s left", [](Center::Task& t) { t.phase = Phase::transcribing(10, 60), t.progress = 0.5; },
         CaptionsController::StatusLine{"eta 50% 0:10 left " + *Center::timeLeftText(60)}},
        {"failed phase", [](Center::Task& t) { t.phase = Phase::failed("x"); }, std::nullopt},
        {"preparing", [](Center::Task&) {}, CaptionsController::StatusLine{"preparing"}},
        {"preparing with a note", [](Center::Task& t) { t.note = "a note"; }, CaptionsController::StatusLine{"a note"}},
        {"preparing with its message", [](Center::Task& t) { t.note = "a note", t.preparationMessage = "detecting"; },
         CaptionsController::StatusLine{"detecting"}},
        {"translating", [](Center::Task& t) { t.phase = Phase::of(Phase::Kind::translating), t.progress = 0.995; },
         CaptionsController::StatusLine{"translating 100%"}},
        {"saving phase", [](Center::Task& t) { t.phase = Phase::of(Phase::Kind::saving); }, CaptionsController::StatusLine{"saving"}},
        {"finished phase", [](Center::Task& t) { t.phase = Phase::of(Phase::Kind::finished); }, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // This job never enters the center. It starts as a running job with default fields, and
        // each case changes just the fields it is about, so no case can leak into the next.
        TaskPtr job = Center::Task::make(media("x.mkv"), "English");
        job->hasStarted = true;
        c.state(*job);
        EXPECT_EQ(controller.taskStatusLine(*job), c.line);
    }
    // An hour's estimate names hours and minutes.
    EXPECT_NE(*Center::timeLeftText(3600), *Center::timeLeftText(3599));
    // Only the digit is looked for, since the full wording of the time left is not fixed by this
    // test.
    EXPECT_NE(Center::timeLeftText(3600)->find('1'), std::string::npos);
    // The waiting job is stopped before the running one, so that it is not next in line when that
    // one ends.
    center->stop(queued);
    center->stop(running);
}

TEST_F(CaptionsControllerTest, AQueuedJobsDequeueButtonRemovesItAndTheStatusGoes) {
    const TaskPtr running = enqueueHeld("running.mkv");
    const TaskPtr queued = enqueueHeld("queued.mkv");
    controller.syncTaskDisplay(queued, context("queued.mkv"));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->text, "queued behind running.mkv");
    EXPECT_EQ(status->button, std::optional<std::string>("dequeue"));
    // Calling an empty std::function throws, so the handler is checked before it is pressed.
    ASSERT_TRUE(status->handler);

    status->handler();
    EXPECT_TRUE(queued->isFinished);
    // The running job is still unfinished here, so the queue counts waiting jobs only.
    EXPECT_EQ(center->queue().size(), 0u);
    EXPECT_FALSE(status) << "a cancellation without a successor hides the status";
    EXPECT_EQ(controller.task(), nullptr);
    // Dequeuing must touch the attached job alone; the one ahead of it goes on.
    EXPECT_FALSE(running->isFinished);
    center->stop(running);
}

TEST_F(CaptionsControllerTest, AttachingTheSameJobKeepsTheDisplayAnotherKeepsTheShownCues) {
    const TaskPtr first = enqueueHeld("film.mkv");
    // The cues have to be there before the job is attached, since attaching is what feeds them to
    // the core and makes the display active.
    first->resultEvents = cues;  // as if the engine had committed them
    controller.syncTaskDisplay(first, context("film.mkv"));
    EXPECT_TRUE(controller.taskDisplayActive);
    EXPECT_TRUE(controller.displayActive);
    EXPECT_EQ(core->count("beginGeneratedSubtitleTrack"), 1);
    ASSERT_EQ(core->generatedEvents.size(), 2u);
    // The suffix is start and duration in microseconds: the cue from 1 to 2 s gives
    // 1000000+1000000. The leading 0 is the cue's running number in the track.
    EXPECT_EQ(core->generatedEvents[0], CaptionSRT::assEventText(0, "Hello.", std::nullopt) + " @1000000+1000000");

    controller.syncTaskDisplay(first, context("film.mkv"));
    EXPECT_EQ(core->count("beginGeneratedSubtitleTrack"), 1) << "the same job keeps its display";
    EXPECT_EQ(core->generatedEvents.size(), 2u) << "no cue fed twice";
    // Attaching twice must not register a second listener, or each later delivery would arrive
    // twice.
    EXPECT_EQ(first->listeners.size(), 1u);

    // A delivery of the whole list again feeds nothing new.
    first->listeners.begin()->second.onEvents(cues);
    // The count stays at two, so cues that were already fed are recognised when a delivery repeats
    // them.
    EXPECT_EQ(core->generatedEvents.size(), 2u);

    const TaskPtr second = enqueueHeld("later.mkv");
    // The context is still the first film's, so the cues on screen stay valid. They move to
    // displayedEvents while the controller follows the new job, which has no cues of its own yet.
    controller.syncTaskDisplay(second, context("film.mkv"));
    EXPECT_EQ(controller.displayedEvents, cues);
    EXPECT_EQ(controller.displayedExistingName, std::optional<std::string>("English")) << "no caption file yet: the label";
    // The old job must lose its listener, otherwise its later events would still reach a
    // controller that follows another job.
    EXPECT_TRUE(first->listeners.empty());
    EXPECT_FALSE(controller.taskDisplayActive);
    // The new job is to take over the display, but taskDisplayActive stays false until it has
    // something to show.
    EXPECT_TRUE(controller.wantsTaskDisplay);

    // A change of media drops the attachment, the cues and the pill together. The job itself is
    // not ended by it, so both jobs are stopped below.
    controller.resetForMediaChange();
    EXPECT_TRUE(second->listeners.empty());
    EXPECT_EQ(controller.task(), nullptr);
    EXPECT_TRUE(controller.displayedEvents.empty());
    EXPECT_FALSE(status);
    center->stop(second);
    center->stop(first);
}

TEST_F(CaptionsControllerTest, FinalStatesShowTheirTextsAndTimers) {
    struct Case {
        const char* name;
        std::function<TaskPtr()> finish;  // attached before it finishes, or after
        std::optional<std::string> text;
        std::optional<std::string> button;
        // Whether the pill is due to hide by itself. The retained save failure has no timer,
        // because its retry button has to stay within reach.
        bool timer;
        // Whether the controller still holds the job after its end. Superseded and not needed jobs
        // are let go, the others are kept.
        bool stillAttached;
    };
    const std::vector<Case> cases = {
        {"a retained save failure, attached when the file opens again",
         [&] {
             TaskPtr job = retainedFailure("film.mkv");
             // Attached only after the failure, so the text and button come from the finished
             // job's stored state.
             controller.syncTaskDisplay(job, context("film.mkv"));
             return job;
         },
         "cannot save film.mkv.ai.en.srt", "retry", false, true},
        {"a cancelled job that was superseded",
         [&] {
             TaskPtr job = enqueueHeld("film.mkv");
             job->resultEvents = cues;
             controller.syncTaskDisplay(job, context("film.mkv"));
             // Set before the stop, because the final text is chosen when the job ends and needs
             // the successor's name by then.
             job->supersededByName = "other.mkv";
             stopAndWait(job);
             return job;
         },
         "superseded by other.mkv", std::nullopt, true, false},
        {"a job that was not needed",
         [&] {
             TaskPtr job = attached("film.mkv");
             // The message must be in place before finish, which otherwise reports an ordinary
             // success.
             job->completionMessage = "already English";
             center->finish(job, std::nullopt);
             return job;
         },
         "already English", std::nullopt, true, false},
        {"another failure",
         [&] {
             TaskPtr job = attached("film.mkv");
             center->finish(job, platform::Error{"d", 1, "no speech", {}});
             return job;
         },
         "failed: no speech", std::nullopt, true, true},
        {"done",
         [&] {
             TaskPtr job = attached("film.mkv");
             // Only the last part of this URL appears in the text.
             job->resultSidecarURL = media("film.mkv.ai.en.srt");
             center->finish(job, std::nullopt);
             return job;
         },
         "done film.mkv.ai.en.srt", std::nullopt, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case uses the same controller, so the job, pill and timer of the case before are
        // cleared first.
        controller.resetForMediaChange();
        // Calls recorded by the fake core would otherwise add up over the cases.
        core->calls.clear();
        const TaskPtr job = c.finish();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->text, c.text);
        EXPECT_EQ(status->button, c.button);
        EXPECT_EQ(controller.hideScheduled(), c.timer);
        // Compares two booleans, so a job that should have been let go fails the test just as one
        // that was lost does.
        EXPECT_EQ(controller.task() == job, c.stillAttached);
    }
    // The superseded job was shown: its track ended with it.
    controller.resetForMediaChange();
    TaskPtr shown = enqueueHeld("film.mkv");
    shown->resultEvents = cues;
    controller.syncTaskDisplay(shown, context("film.mkv"));
    shown->supersededByName = "other.mkv";
    stopAndWait(shown);
    // The count runs from the last clear in the loop, so it includes the done case; that job had
    // no cues and so no track to end.
    EXPECT_EQ(core->count("endGeneratedSubtitleTrack"), 1);
    EXPECT_FALSE(controller.displayActive);
    EXPECT_TRUE(controller.displayedEvents.empty());
}

TEST_F(CaptionsControllerTest, ARetainedFailureShowsItsCuesAtOnceAndItsRetryOpensTheSaveDialog) {
    const TaskPtr job = retainedFailure("film.mkv");
    controller.syncTaskDisplay(job, context("film.mkv"));
    EXPECT_EQ(core->count("beginGeneratedSubtitleTrack"), 1);
    EXPECT_EQ(core->generatedEvents.size(), 2u);
    // Tests the optional first, since reading the handler of a hidden pill would be undefined.
    ASSERT_TRUE(status && status->handler);
    status->handler();
    // No " regenerate" here: the retry button opens the dialog without that callback, while the
    // captions command passes one.
    EXPECT_EQ(dialogs, std::vector<std::string>{"save film.mkv"});
    EXPECT_EQ(controller.task(), job);
}

TEST_F(CaptionsControllerTest, TheCaptionsCommandOpensTheDialogOfTheMediasJob) {
    const TaskPtr running = enqueueHeld("running.mkv");
    const TaskPtr queued = enqueueHeld("film.mkv");
    // The job is found by the context's media. The running job belongs to another file and must
    // not be picked, although it is the active one.
    controller.presentTaskDialog(context("film.mkv"));
    EXPECT_EQ(dialogs, std::vector<std::string>{"running film.mkv"}) << "the progress dialog, not the sheet";
    // Opening the dialog also attaches the controller to that job.
    EXPECT_EQ(controller.task(), queued);
    stopAndWait(queued);
    stopAndWait(running);

    dialogs.clear();
    const TaskPtr kept = retainedFailure("kept.mkv");
    controller.presentTaskDialog(context("kept.mkv"));
    EXPECT_EQ(dialogs, std::vector<std::string>{"save kept.mkv regenerate"});
    EXPECT_EQ(controller.task(), kept);

    dialogs.clear();
    // A file without a job opens neither of the two dialogs.
    controller.presentTaskDialog(context("nothing.mkv"));
    EXPECT_TRUE(dialogs.empty());
}

TEST_F(CaptionsControllerTest, GeneratedEventsAreAppendedOnceWithinTheirLimits) {
    const TaskPtr job = enqueueHeld("film.mkv");
    // Only the first and last cues survive. 3.0000004 s is the same microsecond as 3.0, which
    // leaves no duration; the others start below zero, end before they start, or do not fit a
    // 64-bit count of microseconds.
    job->resultEvents = {{5.0, 7.25, "a", std::nullopt},
                         {3.0, 3.0000004, "same microsecond", std::nullopt},
                         {-1, 2, "negative", std::nullopt},
                         {2, 1, "backwards", std::nullopt},
                         {1e300, 2e300, "too far", std::nullopt},
                         {8, 9, "b", std::string("B")}};
    controller.syncTaskDisplay(job, context("film.mkv"));
    // 5.0 to 7.25 s becomes 5000000+2250000. The cue "b" is numbered 1 although it is sixth in the
    // list, so dropped cues use up no number.
    EXPECT_EQ(core->generatedEvents,
              (std::vector<std::string>{CaptionSRT::assEventText(0, "a", std::nullopt) + " @5000000+2250000",
                                        CaptionSRT::assEventText(1, "b", std::string("B")) + " @8000000+1000000"}));
    // The person chose another subtitle: the job's cues give up the display.
    controller.cancelInterfaceTask();
    // The listener stays registered after the cancel, so the new cue is still delivered; the
    // unchanged count shows that it is not drawn.
    std::vector<CaptionRenderEvent> more = {{10, 11, "c", std::nullopt}};
    job->resultEvents.push_back(more[0]);
    job->listeners.begin()->second.onEvents(more);
    EXPECT_EQ(core->generatedEvents.size(), 2u);
    center->stop(job);
}

}  // namespace
