// What the alerts about caption jobs say and do, save recovery through the
// write's fault-injection seam, and the quit that waits for a write under way.
#include "captions/CaptionTaskCenter.hpp"

#include "captions/CaptionSRT.hpp"
#include "captions/CaptionSubtitleFiles.hpp"
#include "support/LocalizedText.hpp"
#include "CaptionTestFakes.hpp"

#include "brimlo/testing/Fixtures.hpp"
#include "platform/RunLoop.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace caption_test;
using Center = CaptionTaskCenter;
using TaskPtr = Center::TaskPtr;
using Content = Center::DialogContent;
using Opt = std::optional<std::string>;

// Each key has a short, distinct text, so an expected string shows which texts were joined and in
// what order. %@ and %d take arguments and %% is a percent sign: "at %d%%" with 42 gives "at 42%".
// A key without an entry comes back as itself, which the check of the quit dialog's title relies
// on.
const TextTable kTexts = {
    {"captions.save.title", "save"},
    {"captions.status.saving", "saving"},
    {"captions.button.done", "done"},
    {"captions.status.stopped", "stopped"},
    {"captions.status.failed", "failed: %@"},
    {"captions.status.done", "saved %@"},
    {"captions.status.stopping", "stopping"},
    {"captions.status.waitingForPlayback", "waits"},
    {"captions.status.preparing", "preparing"},
    {"captions.dialog.running", "at %d%%"},
    {"captions.dialog.eta", ", %@ left"},
    {"captions.dialog.stopLoses", "stop loses"},
    {"captions.dialog.runningTitle", "making %@"},
    {"captions.button.keepGoing", "keep"},
    {"captions.button.stop", "stop"},
    {"captions.dialog.queuedTitle", "queued %@"},
    {"captions.dialog.queued", "now %@"},
    {"captions.button.keepWaiting", "wait"},
    {"captions.button.dequeue", "dequeue"},
    {"captions.dialog.behindTitle", "behind %@ %d%%"},
    {"captions.dialog.stillGeneratingTitle", "still %@ %d%%"},
    {"captions.dialog.jumpAheadETA", "ahead in %@"},
    {"captions.dialog.jumpAhead", "ahead"},
    {"captions.button.waitForIt", "wait for it"},
    {"captions.button.stopPrevious", "stop previous"},
    {"captions.save.permission", "[permission]"},
    {"captions.save.diskFull", "[full]"},
    {"captions.save.busy", "busy"},
    {"captions.save.superseded", "superseded"},
    {"captions.error.saveOutput", "cannot save %@."},
};

// Uses the domain that failed caption writes report, so the center treats these errors like real
// ones from the disk.
platform::Error posix(int code) { return platform::Error{kCaptionPOSIXErrorDomain, code, "posix", {}}; }

// Keeps the callback that ends a job's preparation. The job goes on preparing until a test calls
// done, which lets the test decide when it ends.
struct HeldPreparation {
    Center::PrepareDone done;
};

// Gives each test a center whose engines run on scripted services, plus helpers for the two kinds
// of job used here: one held in preparation, and one that has finished but still has files to
// save. Callbacks arrive while a test runs the loop, so tests have to run it to see progress.
class CaptionTaskCenterDialogsTest : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the loop outlives the center and the scripts
    // declared after it.
    platform::RunLoop loop;
    brimlo::testing::ScratchDir dir;
    std::shared_ptr<Center> center = Center::make();
    std::shared_ptr<TranslatorScript> translator = std::make_shared<TranslatorScript>();
    std::shared_ptr<TranscriberScript> transcriber = std::make_shared<TranscriberScript>();

    void SetUp() override {
        setTextLookup(textsFrom(kTexts));
        // Replaces the engine factory before a job is enqueued. The transcriber script is captured
        // as a shared pointer, so each engine's transcriber works from the same script and keeps
        // it alive.
        center->makeEngine = [this](const CaptionEngine::Configuration& c) {
            auto services = scriptedTranslation(translator);
            services.makeTranscriber = [script = transcriber](const CaptionLocale&) {
                return std::make_unique<FakeTranscriber>(script);
            };
            return CaptionEngine::make(c, services, fastTiming());
        };
    }
    // The text lookup is global, so it is emptied here to keep these texts out of other tests.
    void TearDown() override { setTextLookup({}); }

    // Only builds a URL in the scratch folder; no file is created, which is enough for jobs that
    // never get past preparation.
    platform::Url media(const std::string& name) const { return platform::Url::fileURL((dir.path() / name).string()); }

    // The default argument is evaluated at each call, so each job gets its own holder unless the
    // caller passes one. Pass one when the test needs to end the preparation itself.
    TaskPtr held(const std::string& name, const std::shared_ptr<HeldPreparation>& h = std::make_shared<HeldPreparation>()) {
        return Center::Task::make(media(name), "en",
                                  [h](const TaskPtr&, const std::shared_ptr<Center::PreparationTask>&,
                                      Center::PrepareDone done) { h->done = std::move(done); });
    }

    // A translated speech job whose caption file could not be written: both
    // the caption file and the transcript are left to write.
    TaskPtr retainedSpeechJob() {
        const TaskPtr task =
            center->enqueue(readyJob(speechTranslation(platform::Url::fileURL(dir.copyOf("pcm.wav").string()))), false);
        // Set up before the loop runs again, so the refusal is in place when the job comes to
        // save.
        const auto owner = refuseSave(*center, task, posix(EACCES));
        EXPECT_TRUE(loop.runUntil([&] { return task->isFinished; }, 20s));
        // The engine's own write may still be on its way: wait it out, then start clean.
        loop.runFor(200ms);
        // Removing a path that does not exist is not an error, so this works whether or not the
        // engine got as far as writing a file.
        for (const auto& save : task->pendingSaves) fs::remove(save.url.path());
        return task;
    }

    // Runs a retry to its answer.
    std::optional<platform::Error> retry(const TaskPtr& task, const std::optional<platform::Url>& destination = {}) {
        // The outer optional says whether an answer has come, the inner one whether it was an
        // error. A single optional could not tell success from still waiting.
        std::optional<std::optional<platform::Error>> answer;
        center->retrySave(task, destination, [&](const std::optional<platform::Error>& e) { answer = e; });
        // The callback writes to a local variable, so the function must stay here until it has
        // run. On a timeout this check fails the test, and the empty result returned below does
        // not count as success.
        EXPECT_TRUE(loop.runUntil([&] { return answer.has_value(); }, 20s));
        return answer.value_or(std::nullopt);
    }
};

TEST(CaptionTaskCenterSaveErrors, TheMessageCarriesAHintForPermissionAndFullDisk) {
    // This test does not use the fixture, so it sets the lookup itself and has to clear it at the
    // end.
    setTextLookup(textsFrom(kTexts));
    const platform::Url file = platform::Url::fileURL("/m/film.mkv.ai.en.srt");
    const struct {
        platform::Error underlying;
        const char* message;
    } cases[] = {
        {posix(EACCES), "cannot save film.mkv.ai.en.srt. [permission]"},
        {posix(EPERM), "cannot save film.mkv.ai.en.srt. [permission]"},
        {posix(EROFS), "cannot save film.mkv.ai.en.srt. [permission]"},
        {posix(ENOSPC), "cannot save film.mkv.ai.en.srt. [full]"},
        {posix(EIO), "cannot save film.mkv.ai.en.srt."},
        {platform::Error{kCaptionCocoaErrorDomain, 513, "", {}}, "cannot save film.mkv.ai.en.srt. [permission]"},
        {platform::Error{kCaptionCocoaErrorDomain, 642, "", {}}, "cannot save film.mkv.ai.en.srt. [permission]"},
        {platform::Error{kCaptionCocoaErrorDomain, 640, "", {}}, "cannot save film.mkv.ai.en.srt. [full]"},
        {platform::Error{"other", EACCES, "", {}}, "cannot save film.mkv.ai.en.srt."},
    };
    // Domain and code together choose the hint: EACCES under "other" gets none, and neither does
    // EIO under the POSIX domain.
    for (const auto& c : cases)
        EXPECT_EQ(Center::saveErrorMessage({file, c.underlying}), c.message) << c.underlying.domain << c.underlying.code;
    // A failure of the write's own checks explains itself.
    const platform::Error notRegular = CaptionSRT::outputError(CaptionSRT::OutputError::notRegularFile, file);
    // Here the error's own description takes the place of a hint, after the same opening sentence.
    EXPECT_EQ(Center::saveErrorMessage({file, notRegular}),
              "cannot save film.mkv.ai.en.srt. " + notRegular.localizedDescription);
    setTextLookup({});
}

TEST(CaptionTaskCenterTimeLeft, ShownFromAMinuteOnInHoursAndMinutes) {
    EXPECT_EQ(Center::timeLeftText(std::nullopt), std::nullopt);
    // Anything under 60 seconds gives no text, so callers must be ready for an empty result.
    EXPECT_EQ(Center::timeLeftText(59.9), std::nullopt);
    // Comparisons with NaN are false, so a plain "less than 60" test would let it through.
    EXPECT_EQ(Center::timeLeftText(std::nan("")), std::nullopt);
    EXPECT_EQ(Center::timeLeftText(125), Opt("2 min"));
    // Minutes are cut off, not rounded: 3599 s is 59 min 59 s and shows as 59 min, where rounding
    // would give 60.
    EXPECT_EQ(Center::timeLeftText(3599), Opt("59 min"));
    EXPECT_EQ(Center::timeLeftText(3600), Opt("1 hr"));
    // 3725 s is one hour plus 125 s, which leaves 2 whole minutes; the last 5 s are dropped. With
    // no whole minutes left, as for 3600, that part is omitted.
    EXPECT_EQ(Center::timeLeftText(3725), Opt("1 hr, 2 min"));
}

TEST_F(CaptionTaskCenterDialogsTest, TheProgressDialogFollowsTheJob) {
    auto heldA = std::make_shared<HeldPreparation>();
    const TaskPtr a = center->enqueue(held("a.mkv", heldA), false);
    const TaskPtr b = center->enqueue(held("b.mkv"), false);
    const TaskPtr c = center->enqueue(held("c.mkv"), false);
    // One turn of the loop starts the first job. The other two stay queued because a's preparation
    // does not end.
    loop.runOnce();

    // The values are the title, the message, the first button, the optional second button, whether
    // that second button is enabled, and a flag that in these tests is true only for a job waiting
    // behind another.
    EXPECT_EQ(center->dialogContent(a), (Content{"making a.mkv", "preparing\nstop loses", "keep", Opt("stop"), true, false}));
    center->setPreparationMessage(a, "listening");
    EXPECT_EQ(center->dialogContent(a).message, "listening\nstop loses");

    // The state is set by hand because a held job has no engine to report it. 0.42 becomes 42%,
    // and 125 s becomes "2 min left".
    a->phase = CaptionEngine::Phase::transcribing(10, 125);
    a->progress = 0.42;
    a->eta = 125;
    EXPECT_EQ(center->dialogContent(a).message, "at 42%, 2 min left\nstop loses");
    // Below a minute there is no time text, so the whole ", %@ left" part disappears, comma
    // included.
    a->eta = 59;
    EXPECT_EQ(center->dialogContent(a).message, "at 42%\nstop loses");
    // Waiting for playback replaces the percentage, although the progress value is still set.
    a->isWaitingForPlayback = true;
    EXPECT_EQ(center->dialogContent(a).message, "waits\nstop loses");

    // Waiting behind another media's job: its name and percent; the time left only for the first in line.
    a->eta = 125;
    // The title describes a, the job being waited for, and not b. The estimate was put back to 125
    // first, since 59 would give no time to show.
    EXPECT_EQ(center->dialogContent(b),
              (Content{"behind a.mkv 42%", "ahead in 2 min", "wait for it", Opt("stop previous"), true, true}));
    // c waits for b as well as a, so a's remaining time would not tell when c's turn comes.
    EXPECT_EQ(center->dialogContent(c).message, "ahead");
    EXPECT_EQ(center->behindDialogContent(*a, false, false).title, "still a.mkv 42%");

    // Stopping only marks the running job. It ends when its preparation answers, and the dialog
    // shows "stopping" in between.
    center->stop(a);
    const Content stopping = center->dialogContent(a);
    EXPECT_EQ(stopping.message, "stopping\nstop loses");
    EXPECT_FALSE(stopping.secondaryEnabled) << "a stopping job cannot be stopped again";
    // The preparation ends with an ordinary error, but the job was asked to stop, so the dialog
    // says "stopped" and not "failed: interrupted".
    heldA->done(platform::Error{"test", 1, "interrupted", {}});
    EXPECT_EQ(center->dialogContent(a), (Content{"stopped", "", "done", std::nullopt, false, false}));
}

TEST_F(CaptionTaskCenterDialogsTest, FinishedJobsSayHowTheyEnded) {
    // These jobs are never enqueued; their result fields are set directly to show which one
    // decides the title.
    const TaskPtr failed = Center::Task::make(media("f.mkv"), "en");
    failed->isFinished = true;
    failed->error = platform::Error{"x", 2, "no audio", {}};
    EXPECT_EQ(center->dialogContent(failed).title, "failed: no audio");
    // A save error brings its own sentence and is not wrapped in the general "failed" text.
    failed->error = CaptionSaveError{media("f.mkv.ai.en.srt"), posix(ENOSPC)}.asError();
    EXPECT_EQ(center->dialogContent(failed).title, "cannot save f.mkv.ai.en.srt. [full]");

    const TaskPtr done = Center::Task::make(media("d.mkv"), "en");
    done->isFinished = true;
    EXPECT_EQ(center->dialogContent(done).title, "saved d.mkv");
    done->resultSidecarURL = media("d.mkv.ai.en.srt");
    // The caption file's name replaces the media's name once it is known, and a completion message
    // replaces both.
    EXPECT_EQ(center->dialogContent(done).title, "saved d.mkv.ai.en.srt");
    done->completionMessage = "nothing to do";
    EXPECT_EQ(center->dialogContent(done).title, "nothing to do");
    // A retry under way comes before the finished state, even though isFinished and the completion
    // message are still set.
    done->isRetryingSave = true;
    EXPECT_EQ(center->dialogContent(done), (Content{"save", "saving", "done", std::nullopt, false, false}));
}

TEST_F(CaptionTaskCenterDialogsTest, ADialogWaitingBehindAnotherJobFollowsItAndItsButtonsActOnTheQueue) {
    auto heldA = std::make_shared<HeldPreparation>();
    const TaskPtr a = center->enqueue(held("a.mkv", heldA), false);
    const TaskPtr b = center->enqueue(held("b.mkv"), false);
    const TaskPtr c = center->enqueue(held("c.mkv"), false);
    loop.runOnce();

    auto owner = Center::ListenerOwner::make();
    int updates = 0;
    int ends = 0;
    // The listener goes on the job returned here, so a's changes reach b's dialog. The result has
    // to be kept, because ending the dialog needs to know which job it followed.
    const TaskPtr kept = center->observeForDialog(b, owner, [&] { ++updates; }, [&] { ++ends; });
    EXPECT_EQ(kept, a) << "the dialog follows the job it waits behind";
    center->setPreparationMessage(a, "probing");
    EXPECT_EQ(updates, 1);

    // "Stop previous": b goes first and the running job stops.
    center->dialogEnded(b, *owner, std::weak_ptr(kept), true);
    // The queue holds waiting jobs only; the running job a is not in it.
    EXPECT_EQ(center->queue().front(), b);
    EXPECT_TRUE(a->isStopping);
    EXPECT_TRUE(a->listeners.empty() && b->listeners.empty()) << "an ended dialog leaves no listener";

    // A dialog whose running job ends closes by itself.
    auto owner2 = Center::ListenerOwner::make();
    // At this point a is stopping but still running, so c's dialog follows a too.
    center->observeForDialog(c, owner2, [&] { ++updates; }, [&] { ++ends; });
    heldA->done(platform::Error{"test", 1, "interrupted", {}});
    // The count is 1 and not 2 because the first dialog's listener was removed when that dialog
    // ended.
    EXPECT_EQ(ends, 1);

    // Dequeue: a queued job leaves the queue and ends as stopped.
    ASSERT_EQ(center->running(), b);
    // No followed job is given here, so confirming acts on c itself, whereas the earlier call with
    // a followed job stopped that one.
    center->dialogEnded(c, *owner2, std::nullopt, true);
    ASSERT_TRUE(c->isFinished);
    // A job taken out of the queue ends with a cancellation error, which sets it apart from a
    // failure.
    EXPECT_TRUE(isCaptionCancellation(*c->error));
    EXPECT_TRUE(center->queue().empty());
}

TEST_F(CaptionTaskCenterDialogsTest, RetryingInPlaceWritesTheCaptionFileThenTheTranscript) {
    const TaskPtr task = retainedSpeechJob();
    ASSERT_EQ(task->pendingSaves.size(), 2u);
    const platform::Url caption = task->pendingSaves[0].url;
    const platform::Url transcript = task->pendingSaves[1].url;
    std::vector<std::string> written;
    center->writeCaptionFile = [&](const std::vector<CaptionRenderEvent>& events, const platform::Url& url) {
        written.push_back(url.lastPathComponent());  // on the recovery queue; read after the answer
        return CaptionSRT::writeAtomically(events, url);
    };
    int finishes = 0;
    auto owner = Center::ListenerOwner::make();
    task->setListener({owner, nullptr, nullptr, [&](const TaskPtr&, const std::optional<platform::Error>&) { ++finishes; }});
    std::optional<std::optional<platform::Error>> answer;
    // Called directly and not through the retry helper, so the state between the request and its
    // answer can be checked. The loop does not run before those checks, so the saving state must
    // be set within the call.
    center->retrySave(task, std::nullopt, [&](const std::optional<platform::Error>& e) { answer = e; });
    EXPECT_EQ(center->savingRecovery(), task);
    EXPECT_TRUE(task->isSaving());
    EXPECT_EQ(center->dialogContent(task).title, "save");
    EXPECT_EQ(center->quitDialogContent()->title, "captions.quit.savingTitle");
    ASSERT_TRUE(loop.runUntil([&] { return answer.has_value(); }, 20s));

    // The answer has arrived, so this looks at the inner optional: empty means the save succeeded.
    EXPECT_FALSE(*answer);
    EXPECT_EQ(written, (std::vector<std::string>{caption.lastPathComponent(), transcript.lastPathComponent()}));
    EXPECT_TRUE(task->pendingSaves.empty());
    EXPECT_FALSE(task->error);
    EXPECT_TRUE(center->recoverableSaves().empty());
    ASSERT_TRUE(center->lastOutcome());
    EXPECT_FALSE(center->lastOutcome()->error);
    EXPECT_FALSE(center->savingRecovery());
    EXPECT_FALSE(task->isRetryingSave);
    EXPECT_EQ(finishes, 1) << "a listener added after the finish hears the end of the retry";
    const std::string captionText = fileText(caption.path());
    const std::string transcriptText = fileText(transcript.path());
    // Both files cover the same speech, but the caption file has extra lines for the translations,
    // so its newline count must be higher.
    const auto lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
    EXPECT_GT(lines(captionText), lines(transcriptText)) << "the transcript drops the translation lines";
}

TEST_F(CaptionTaskCenterDialogsTest, AFailedRetryKeepsTheEntryAndNamesIt) {
    const TaskPtr task = retainedSpeechJob();
    ASSERT_EQ(task->pendingSaves.size(), 2u);
    const platform::Url caption = task->pendingSaves[0].url;
    // The atomic write fails where a full disk would fail it.
    center->writeCaptionFile = [](const std::vector<CaptionRenderEvent>& events, const platform::Url& url) {
        // Only the write step fails; the steps before it run normally, so a temporary file has
        // already been created and must be cleaned up.
        return CaptionSRT::writeAtomically(events, url, [](CaptionSRT::WriteStep step) {
            return step == CaptionSRT::WriteStep::write ? ENOSPC : 0;
        });
    };
    const auto error = retry(task);
    ASSERT_TRUE(error);
    // Recovers the URL and the underlying error from the general error, the reverse of asError.
    const auto save = CaptionSaveError::from(*error);
    ASSERT_TRUE(save);
    EXPECT_EQ(save->url, caption);
    EXPECT_EQ(save->underlying.code, ENOSPC);
    // The failed caption file keeps its place at the front and the transcript behind it stays too,
    // so a later retry starts again from the same list.
    EXPECT_EQ(task->pendingSaves.size(), 2u);
    EXPECT_EQ(task->pendingSaves.front().url, caption);
    ASSERT_TRUE(task->error);
    EXPECT_EQ(task->error->localizedDescription, error->localizedDescription);
    ASSERT_TRUE(center->lastOutcome() && center->lastOutcome()->error);
    EXPECT_EQ(center->recoverableSaves(), std::vector<TaskPtr>{task});
    EXPECT_FALSE(center->savingRecovery());
    EXPECT_FALSE(fs::exists(caption.path()));
    // Temporary files are made in the destination's own folder, so that is the folder to search.
    for (const auto& entry : fs::directory_iterator(fs::path(caption.path()).parent_path()))
        EXPECT_EQ(entry.path().filename().string().find(".brimloplayer-caption-"), std::string::npos)
            << "no temporary file is left";
}

TEST_F(CaptionTaskCenterDialogsTest, SaveAsWritesOneFilePerChoiceAndRefusalsChangeNothing) {
    const TaskPtr task = retainedSpeechJob();
    ASSERT_EQ(task->pendingSaves.size(), 2u);
    const platform::Url transcript = task->pendingSaves[1].url;
    // Points the error at the caption file first, so the later check that it names the transcript
    // proves a change.
    task->error = CaptionSaveError{task->pendingSaves[0].url, posix(EACCES)}.asError();

    // Refused: superseded for a job that is not retained, busy while a job for the media waits.
    const TaskPtr stranger = Center::Task::make(media("s.mkv"), "en");
    EXPECT_EQ(retry(stranger)->code, static_cast<std::int64_t>(Center::RecoveryError::superseded));
    // Takes the running place, so the next job stays in the queue and makes the media busy.
    const TaskPtr running = center->enqueue(held("other.mkv"), false);
    // The same file name in the same scratch folder gives the retained job's own media URL.
    const TaskPtr sameMedia = center->enqueue(held(task->mediaURL.lastPathComponent()), false);
    ASSERT_EQ(center->queuedTask(task->mediaURL), sameMedia);
    const auto busy = retry(task);
    ASSERT_TRUE(busy);
    EXPECT_EQ(busy->domain, Center::kRecoveryErrorDomain);
    EXPECT_EQ(busy->code, static_cast<std::int64_t>(Center::RecoveryError::busy));
    EXPECT_EQ(task->pendingSaves.size(), 2u);
    EXPECT_FALSE(center->savingRecovery());
    // A queued job leaves at once when stopped, unlike a running one, so the next retry is no
    // longer refused as busy.
    center->stop(sameMedia);
    ASSERT_FALSE(center->queuedTask(task->mediaURL));

    const fs::path chosen = dir.path() / "elsewhere" / "mine.srt";
    fs::create_directories(chosen.parent_path());
    // With a chosen destination only the first pending entry, the caption file, is written. The
    // transcript is not sent to the same path, where it would replace the captions.
    EXPECT_FALSE(retry(task, platform::Url::fileURL(chosen.string())));
    EXPECT_EQ(task->resultSidecarURL, platform::Url::fileURL(chosen.string()));
    EXPECT_TRUE(fs::exists(chosen));
    // The second panel was cancelled: the transcript stays pending, and the error names it.
    ASSERT_EQ(task->pendingSaves.size(), 1u);
    EXPECT_TRUE(task->pendingSaves[0].transcript);
    ASSERT_TRUE(task->error);
    // The old error named the caption file, which is now saved, so the error has to move on to the
    // entry still pending.
    EXPECT_EQ(CaptionSaveError::from(*task->error)->url, transcript);
    EXPECT_EQ(center->recoverableSaves(), std::vector<TaskPtr>{task});
    EXPECT_EQ(center->running(), running);
}

TEST_F(CaptionTaskCenterDialogsTest, AConfirmedQuitWaitsForTheWriteUnderWay) {
    const TaskPtr task = retainedSpeechJob();
    // Atomic because the writing thread reads it while the test's thread sets it.
    std::atomic<bool> release{false};
    // Holds the write open until release is set, so the quit request is certain to arrive during
    // it. The lambda refers to local variables, so the test must not end before the write has
    // finished.
    center->writeCaptionFile = [&](const std::vector<CaptionRenderEvent>& events, const platform::Url& url) {
        while (!release) std::this_thread::sleep_for(1ms);
        return CaptionSRT::writeAtomically(events, url);
    };
    bool answered = false;
    center->retrySave(task, std::nullopt, [&](const std::optional<platform::Error>&) { answered = true; });
    const TaskPtr running = center->enqueue(held("other.mkv"), false);
    bool quit = false;
    center->prepareForQuit([&] { quit = true; });
    EXPECT_TRUE(running->isStopping) << "the running job stops before it can begin writing";
    // Runs the loop for a moment so that a quit answered too early would show.
    loop.runFor(20ms);
    EXPECT_FALSE(quit) << "a write under way is finished first";
    release = true;
    // The job for other.mkv never gets its preparation answered, yet the quit goes through, so it
    // waits for the write and not for stopping jobs.
    ASSERT_TRUE(loop.runUntil([&] { return quit; }, 20s));
    EXPECT_TRUE(answered);

    bool again = false;
    // The loop is not run between the call and the check, so the callback must be called before
    // prepareForQuit returns.
    center->prepareForQuit([&] { again = true; });
    EXPECT_TRUE(again) << "nothing is written: at once";
}

}  // namespace
