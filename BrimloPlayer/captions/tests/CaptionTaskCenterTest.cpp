/*
 * Tests the queue that runs caption jobs one at a time, from enqueueing through preparation,
 * engine run and save to the outcome, together with the menu, welcome and quit texts derived from
 * that state. Held jobs store their preparation's callback, so the test decides when and how they
 * answer; ready jobs hand an engine configuration over as soon as they are prepared. The fixture
 * supplies a scripted translator, a scratch folder and a text table that makes the chosen key
 * visible in a title. Starting a job does not run its preparation: the run loop has to turn first,
 * so the order of enqueue, listener, loop turn and answer matters throughout.
 */
#include "captions/CaptionTaskCenter.hpp"

#include "captions/CaptionSRT.hpp"
#include "support/LocalizedText.hpp"
#include "CaptionTestFakes.hpp"

#include "brimlo/testing/Fixtures.hpp"
#include "platform/RunLoop.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace caption_test;
using Center = CaptionTaskCenter;
using TaskPtr = Center::TaskPtr;
using Kind = CaptionEngine::Phase::Kind;

// Texts that show which key was used and with what.
const TextTable kTexts = {
    {"menu.captions.generateOrTranslate", "Captions"},
    {"captions.menu.queued", " · queued"},
    {"captions.menu.saving", " · saving"},
    {"captions.menu.savingOther", " · saving %@"},
    {"captions.menu.unsaved", " · %@ unsaved"},
    {"captions.menu.stopping", " · stopping"},
    {"captions.menu.stoppingOther", " · stopping %@"},
    {"captions.menu.waiting", " · waiting"},
    {"captions.menu.waitingOther", " · %@ waiting"},
    {"captions.menu.running", " · %d%%"},
    {"captions.menu.runningOther", " · %@ %d%%"},
    {"captions.menu.done", " · %@ done"},
    {"captions.menu.failed", " · %@ failed"},
    {"captions.welcome.saving", "saving %@"},
    {"captions.welcome.stopping", "stopping %@"},
    {"captions.welcome.waitingForPlayback", "%@ waits"},
    {"captions.welcome.background", "%@ at %d%%"},
    {"captions.quit.title", "running %d%%"},
    {"captions.quit.savingTitle", "saving"},
    {"captions.quit.message", "lose %@"},
    {"captions.quit.savingMessage", "still writing %@"},
    {"captions.quit.unsavedTitle", "unsaved"},
    {"captions.quit.unsavedMessage", "{0, plural, one {# file unsaved} other {# unsaved}}"},
    {"captions.button.cancel", "cancel"},
    {"captions.button.quitAnyway", "quit"},
};

// A preparation the test answers by hand.
struct HeldPreparation {
    // Filled in when the preparation runs, so a test must turn the loop after the job starts
    // before it can call this.
    Center::PrepareDone done;
    // Shows whether a stop reached the preparation, which has to be told through this handle
    // because it ends the job itself.
    std::shared_ptr<Center::PreparationTask> handle;
    int calls = 0;
};

// Members are destroyed in reverse order, so the fixture lets go of the center before the scratch
// folder and the loop go away. Keep the loop first when adding members.
class CaptionTaskCenterTest : public ::testing::Test {
protected:
    platform::RunLoop loop;
    brimlo::testing::ScratchDir dir;
    std::shared_ptr<Center> center = Center::make();
    std::shared_ptr<TranslatorScript> translator = std::make_shared<TranslatorScript>();
    int refreshes = 0;

    void SetUp() override {
        setTextLookup(textsFrom(kTexts));
        // The factory reads translator when an engine is made, not here, so a test may still
        // adjust the script after SetUp. With it, translations come back as the source text with
        // "FR:" in front.
        center->makeEngine = [this](const CaptionEngine::Configuration& c) {
            return CaptionEngine::make(c, scriptedTranslation(translator), fastTiming());
        };
        center->refreshMenus = [this] { ++refreshes; };
    }
    // The lookup is set outside the fixture and would outlast it, so the table is taken out again
    // after each test.
    void TearDown() override { setTextLookup({}); }

    // Builds a URL and creates no file. That is enough for held jobs, whose preparation reads
    // nothing from disk.
    platform::Url media(const std::string& name) const { return platform::Url::fileURL((dir.path() / name).string()); }

    // The callback shares ownership of the held state, so a test that never answers may pass a
    // temporary; the job then stays in preparation until something else ends it.
    TaskPtr heldTask(const std::string& name, const std::shared_ptr<HeldPreparation>& held) const {
        return Center::Task::make(media(name), "en",
                                  [held](const TaskPtr&, const std::shared_ptr<Center::PreparationTask>& handle,
                                         Center::PrepareDone done) {
                                      ++held->calls;
                                      held->handle = handle;
                                      held->done = std::move(done);
                                  });
    }

    // A job translating two cues of an existing subtitle file through the scripted service.
    TaskPtr cuesTask(const std::string& name) const {
        // Captured by value, because the preparation runs on a later loop turn, after this
        // function has returned.
        const CaptionEngine::Configuration c = twoCueTranslation(media(name));
        return Center::Task::make(media(name), "en",
                                  [c](const TaskPtr&, const std::shared_ptr<Center::PreparationTask>&,
                                      Center::PrepareDone done) { done(Center::Prepared{Center::Ready{c, "a note"}}); });
    }

    // Turns the loop until the job ends and gives false after 20 s, so callers assert on the
    // result before reading what the job left behind.
    bool runUntilFinished(const TaskPtr& task) {
        return loop.runUntil([&] { return task->isFinished; }, 20s);
    }
};

TEST(CaptionTaskCenterPercent, RoundsAndClampsTheFraction) {
    // Halves round up: 0.125 is 12.5 percent and gives 13, while 0.644 is 64.4 and gives 64.
    // Finite values clamp to 0 and 100, but positive infinity counts as no progress and gives 0,
    // unlike 1.7, which gives 100.
    const struct {
        double fraction;
        int percent;
    } cases[] = {
        {std::nan(""), 0}, {std::numeric_limits<double>::infinity(), 0}, {-std::numeric_limits<double>::infinity(), 0},
        {-0.2, 0},         {0, 0},                                        {0.125, 13},
        {0.644, 64},       {1.0, 100},                                    {1.7, 100},
    };
    for (const auto& c : cases) EXPECT_EQ(Center::progressPercent(c.fraction), c.percent) << c.fraction;
}

TEST_F(CaptionTaskCenterTest, JobsRunOneAtATimeAndTheSameMediaIsQueuedOnce) {
    auto heldA = std::make_shared<HeldPreparation>();
    auto heldB = std::make_shared<HeldPreparation>();
    const TaskPtr a = heldTask("a.mkv", heldA);
    EXPECT_EQ(center->enqueue(a, false), a);
    EXPECT_EQ(center->running(), a) << "nothing ran: the job starts at once";
    EXPECT_TRUE(a->hasStarted);
    // The delay leaves the caller time to attach a listener after enqueue returns and before the
    // job can answer; the engine tests below rely on it.
    loop.runOnce();
    EXPECT_EQ(heldA->calls, 1) << "the preparation runs on a later turn";

    const TaskPtr b = heldTask("b.mkv", heldB);
    EXPECT_EQ(center->enqueue(b, false), b);
    EXPECT_FALSE(b->hasStarted);
    // Another spelling of the same files finds the jobs already there.
    EXPECT_EQ(center->enqueue(Center::Task::make(media("x/../a.mkv"), "en"), false), a);
    EXPECT_EQ(center->enqueue(Center::Task::make(media("b.mkv"), "en"), false), b);
    // The running job is not part of the queue: a runs and b waits, so the size is 1.
    EXPECT_EQ(center->queue().size(), 1u);
    EXPECT_EQ(center->queuedTask(media("./b.mkv")), b);

    // This answer ends the job without an engine. Finishing a and starting b both happen inside
    // the call, so the checks below need no loop turn, though b's preparation still does.
    heldA->done(Center::NotNeeded{"already there"});
    EXPECT_TRUE(a->isFinished);
    EXPECT_EQ(a->completionMessage, std::optional<std::string>("already there"));
    EXPECT_EQ(center->running(), b) << "the next job starts without another call";
    EXPECT_FALSE(center->lastOutcome()) << "a start clears the last outcome";
    loop.runOnce();
    EXPECT_EQ(heldB->calls, 1);
}

TEST_F(CaptionTaskCenterTest, AJobThatJumpsAheadStopsTheRunningOneAndStartsNext) {
    auto heldA = std::make_shared<HeldPreparation>();
    auto heldB = std::make_shared<HeldPreparation>();
    auto heldC = std::make_shared<HeldPreparation>();
    // a runs, and b and c wait in that order, so c has to pass b when it jumps ahead.
    const TaskPtr a = center->enqueue(heldTask("a.mkv", heldA), false);
    const TaskPtr b = center->enqueue(heldTask("b.mkv", heldB), false);
    const TaskPtr c = center->enqueue(heldTask("c.mkv", heldC), false);
    // Without this turn heldA would have neither the handle nor the callback used further down.
    loop.runOnce();

    // Asking again for the running job's media moves nothing.
    EXPECT_EQ(center->enqueue(Center::Task::make(media("a.mkv"), "en"), true), a);
    EXPECT_FALSE(a->isStopping);

    // The new task serves to name the media: enqueue gives back the c already queued, moves it to
    // the front and asks a to stop. The second argument is what requests the jump; with false, the
    // order stays as it is.
    EXPECT_EQ(center->enqueue(Center::Task::make(media("c.mkv"), "en"), true), c);
    EXPECT_EQ(center->queue().front(), c);
    EXPECT_EQ(a->supersededByName, std::optional<std::string>("c.mkv"));
    EXPECT_TRUE(a->isStopping);
    ASSERT_TRUE(heldA->handle);
    EXPECT_TRUE(heldA->handle->isCancelled());
    EXPECT_FALSE(a->isFinished) << "a preparation ends the job when it answers";

    // However the preparation answers, a stopped job ends as stopped.
    heldA->done(platform::Error{"test", 1, "interrupted", {}});
    ASSERT_TRUE(a->isFinished);
    ASSERT_TRUE(a->error);
    EXPECT_TRUE(isCaptionCancellation(*a->error));
    EXPECT_EQ(center->running(), c);
    EXPECT_FALSE(center->lastOutcome()) << "a stop leaves no outcome";

    // A queued job leaves at once, as stopped; the order of the rest holds.
    center->stop(b);
    // b never started, so there is no preparation to wait for and the stop finishes it inside the
    // call, unlike a above.
    ASSERT_TRUE(b->isFinished);
    EXPECT_TRUE(isCaptionCancellation(*b->error));
    EXPECT_TRUE(center->queue().empty());
    EXPECT_FALSE(center->lastOutcome());
    EXPECT_EQ(center->running(), c);
}

// The queue's own entries may be handed back: stopping the queue's front or
// ending the running job through running() removes the very entry passed, and
// the call must still finish the task and tell its listener (a sanitizer
// build reports the freed task otherwise; only the queue holds these tasks).
TEST_F(CaptionTaskCenterTest, AJobHandedOverAsTheQueuesOwnEntryStillEndsAndIsReported) {
    struct Case {
        const char* what;
        std::function<void(Center&)> end;
    };
    const Case cases[] = {
        {"stop of the queue's front", [](Center& c) { c.stop(c.queue().front()); }},
        {"finish of the running job", [](Center& c) { c.finish(c.running(), captionCancellationError()); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        auto heldA = std::make_shared<HeldPreparation>();
        auto heldB = std::make_shared<HeldPreparation>();
        center->enqueue(heldTask("a.mkv", heldA), false);
        center->enqueue(heldTask("b.mkv", heldB), false);
        loop.runOnce();
        ASSERT_TRUE(center->running());
        ASSERT_EQ(center->queue().size(), 1u);
        // Bound by reference on purpose: a copied pointer would keep the task alive and the case
        // would no longer test the removal. The entry must not be read after k.end, so the name is
        // copied first. The label picks the entry, so a case that stops the queue's front must
        // keep a label starting with "stop".
        const TaskPtr& entry = std::string_view(k.what).starts_with("stop") ? center->queue().front() : center->running();
        const std::string name = entry->mediaName;
        // Listeners do not keep their owner alive, so this has to stay in scope until the job has
        // ended.
        auto owner = Center::ListenerOwner::make();
        std::optional<platform::Error> ended;
        int finished = 0;
        entry->setListener({owner, nullptr, nullptr, [&](const TaskPtr& t, const std::optional<platform::Error>& e) {
                                EXPECT_EQ(t->mediaName, name);
                                ended = e;
                                ++finished;
                            }});
        k.end(*center);
        EXPECT_EQ(finished, 1);
        ASSERT_TRUE(ended);
        EXPECT_TRUE(isCaptionCancellation(*ended));
        // Leave the center empty for the next case.
        while (!center->queue().empty()) center->stop(center->queue().front());
        // Finishing the running job starts the next queued one, so the queue is emptied first. The
        // local copy keeps the task alive through the call.
        if (TaskPtr running = center->running()) center->finish(running, captionCancellationError());
        ASSERT_FALSE(center->running());
    }
}

TEST_F(CaptionTaskCenterTest, AnEngineJobReportsToItsListenersAndIsNotStoppedWhileItSaves) {
    const TaskPtr task = center->enqueue(cuesTask("film.mkv"), false);
    auto owner = Center::ListenerOwner::make();
    std::vector<CaptionRenderEvent> events;
    std::vector<std::string> titles, progressTexts;
    // Empty means the saving phase was never seen, which differs from false, a stop that was tried
    // and ignored. The check at the end therefore also fails if that phase is skipped.
    std::optional<bool> stoppingAfterStopInCommit;
    int finishedCalls = 0;
    task->setListener({owner,
                       [&](const std::vector<CaptionRenderEvent>& batch) { events.insert(events.end(), batch.begin(), batch.end()); },
                       [&](const TaskPtr& t) {
                           // Texts are collected during the run because saving is a passing state:
                           // once the job has finished, the menu title is back to plain
                           // "Captions".
                           progressTexts.push_back(t->progressText);
                           titles.push_back(center->menuTitle(media("film.mkv")));
                           // The empty optional limits this to one recorded attempt, made at the
                           // first saving notice that reaches it.
                           if (t->phase.kind == Kind::saving && !stoppingAfterStopInCommit) {
                               center->stop(t);
                               stoppingAfterStopInCommit = t->isStopping;
                           }
                       },
                       [&](const TaskPtr&, const std::optional<platform::Error>& error) {
                           ++finishedCalls;
                           EXPECT_FALSE(error);
                       }});
    ASSERT_TRUE(runUntilFinished(task));
    EXPECT_EQ(finishedCalls, 1);
    EXPECT_EQ(task->note, std::optional<std::string>("a note"));
    EXPECT_NE(task->languageLabel.find(" \xE2\x86\x92 "), std::string::npos) << task->languageLabel;
    // Two cues went in, so two events come out, and the batches joined in arrival order equal what
    // the task keeps as its result.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].translation, std::optional<std::string>("FR:Hello."));
    EXPECT_EQ(task->resultEvents, events);
    ASSERT_TRUE(task->resultSidecarURL);
    EXPECT_TRUE(fs::exists(task->resultSidecarURL->path()));
    EXPECT_EQ(task->resultSourceTag, std::optional<std::string>("en"));
    EXPECT_EQ(task->resultTargetTag, std::optional<std::string>("fr"));
    // Finishing releases the engine and drops the listeners even though this owner is still alive;
    // results have to be read from the task.
    EXPECT_FALSE(task->engine);
    EXPECT_TRUE(task->listeners.empty());
    EXPECT_EQ(stoppingAfterStopInCommit, std::optional<bool>(false)) << "a stop during the commit is ignored";
    EXPECT_NE(std::find(progressTexts.begin(), progressTexts.end(), "100%"), progressTexts.end());
    EXPECT_NE(std::find(titles.begin(), titles.end(), "Captions · saving"), titles.end());
    // The owner is still alive when the job ends, so the job counts as watched. The next test
    // covers the opposite case.
    EXPECT_FALSE(center->lastOutcome()) << "a watched job leaves no outcome";
    EXPECT_EQ(center->menuTitle(std::nullopt), "Captions");
}

TEST_F(CaptionTaskCenterTest, AnUnwatchedJobLeavesItsOutcomeInTheMenuUntilTheNextStart) {
    struct Case {
        const char* name;
        std::function<void(Center&, const TaskPtr&, HeldPreparation&)> end;
        const char* title;
    };
    const Case cases[] = {
        {"done", [](Center&, const TaskPtr&, HeldPreparation& h) { h.done(Center::NotNeeded{"fine"}); },
         "Captions · a.mkv done"},
        {"failed", [](Center&, const TaskPtr&, HeldPreparation& h) { h.done(platform::Error{"t", 2, "broken", {}}); },
         "Captions · a.mkv failed"},
        {"stopped",
         [](Center& center, const TaskPtr& task, HeldPreparation& h) {
             // The stop alone would leave the job waiting for its held preparation; the answer
             // after it is what finishes the job.
             center.stop(task);
             h.done(captionCancellationError());
         },
         "Captions"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new center for each case, since the b.mkv job started at the end of the previous one
        // would still be running. It lacks the engine factory from SetUp, which is fine as no case
        // here hands over a configuration.
        center = Center::make();
        auto held = std::make_shared<HeldPreparation>();
        const TaskPtr task = center->enqueue(heldTask("a.mkv", held), false);
        auto gone = Center::ListenerOwner::make();
        // The entry remains in the list after its owner is gone, so a job counts as watched by
        // living owners and not by the number of entries.
        task->setListener({gone, nullptr, nullptr, nullptr});
        gone.reset();  // the window that watched it closed
        loop.runOnce();
        c.end(*center, task, *held);
        ASSERT_TRUE(task->isFinished);
        EXPECT_EQ(center->menuTitle(std::nullopt), c.title);
        // An outcome belongs to no window in particular: a window showing another media gets the
        // same title as the application.
        EXPECT_EQ(center->menuTitle(media("other.mkv")), c.title);
        center->enqueue(heldTask("b.mkv", std::make_shared<HeldPreparation>()), false);
        EXPECT_EQ(center->menuTitle(std::nullopt), "Captions · b.mkv 0%");
    }
}

TEST_F(CaptionTaskCenterTest, CaptionsThatCouldNotBeSavedAreKeptNewestLast) {
    std::vector<TaskPtr> tasks;
    for (const char* name : {"a.mkv", "b.mkv"}) {
        const TaskPtr task = center->enqueue(cuesTask(name), false);
        // The write fails with the cues committed.
        const auto owner = refuseSave(*center, task, platform::Error{"NSPOSIXErrorDomain", 13, "denied", {}});
        // The owner from refuseSave lives to the end of this loop pass, so the refusal is still in
        // force when the job reaches its save.
        ASSERT_TRUE(runUntilFinished(task)) << name;
        ASSERT_TRUE(task->error && CaptionSaveError::from(*task->error)) << name;
        tasks.push_back(task);
    }
    ASSERT_EQ(center->recoverableSaves(), tasks);
    // The flag tells which file is pending: false for the caption file, true for a transcript, as
    // the next test shows.
    EXPECT_EQ(tasks[0]->pendingSaves, (std::vector<Center::PendingSave>{{*tasks[0]->resultSidecarURL, false}}));
    EXPECT_EQ(tasks[0]->resultEvents.size(), 2u);
    // Both jobs have finished and nothing runs, yet an unsaved result still counts as active, and
    // runningTask finds the older one by its media.
    EXPECT_EQ(center->activeTask(), tasks[1]);
    EXPECT_EQ(center->menuTitle(std::nullopt), "Captions · b.mkv unsaved") << "the newer one";
    EXPECT_EQ(center->runningTask(media("a.mkv")), tasks[0]);
    EXPECT_EQ(center->menuTitle(media("a.mkv")), "Captions · a.mkv unsaved");
    const auto quit = center->quitDialogContent();
    ASSERT_TRUE(quit);
    EXPECT_EQ(quit->title, "unsaved");
    // The plural text picks its form by count: two unsaved jobs give "2 unsaved", while one would
    // give "1 file unsaved".
    EXPECT_EQ(quit->message, "2 unsaved");
    EXPECT_EQ(quit->primaryTitle, "cancel");
    EXPECT_EQ(quit->secondaryTitle, std::optional<std::string>("quit"));
    bool asked = false;
    // The assignment records that the question was asked, and its negation answers false, which
    // stands for cancel and keeps the application open.
    EXPECT_FALSE(center->confirmQuit([&](const Center::DialogContent&) { return !(asked = true); }));
    EXPECT_TRUE(asked);

    // A new job for a media discards its unsaved result.
    center->enqueue(heldTask("a.mkv", std::make_shared<HeldPreparation>()), false);
    EXPECT_EQ(center->recoverableSaves(), std::vector<TaskPtr>{tasks[1]});
}

TEST_F(CaptionTaskCenterTest, ATranslatedJobWhoseTranscriptFailedKeepsOnlyTheTranscriptPending) {
    auto transcriber = std::make_shared<TranscriberScript>();
    // Replaces the factory from SetUp, which scripts translation and no transcriber, because this
    // job starts from sound.
    center->makeEngine = [this, transcriber](const CaptionEngine::Configuration& c) {
        auto services = scriptedTranslation(translator);
        services.makeTranscriber = [transcriber](const CaptionLocale&) {
            return std::make_unique<FakeTranscriber>(transcriber);
        };
        return CaptionEngine::make(c, services, fastTiming());
    };
    const TaskPtr task =
        center->enqueue(readyJob(speechTranslation(platform::Url::fileURL(dir.copyOf("pcm.wav").string()))), false);
    // The caption file was written, its transcript not.
    const auto owner = refuseSave(*center, task, platform::Error{"NSPOSIXErrorDomain", 28, "full", {}}, true);
    ASSERT_TRUE(runUntilFinished(task));
    ASSERT_TRUE(task->resultTranscriptURL);
    // The caption file is not listed because the failure named the transcript, so saving again has
    // one file left to write.
    EXPECT_EQ(task->pendingSaves, (std::vector<Center::PendingSave>{{*task->resultTranscriptURL, true}}));
    EXPECT_EQ(center->recoverableSaves(), std::vector<TaskPtr>{task});
}

TEST_F(CaptionTaskCenterTest, TheMenuTitleAndWelcomeLineFollowTheQueue) {
    EXPECT_EQ(center->menuTitle(std::nullopt), "Captions");
    EXPECT_EQ(center->menuTitle(media("a.mkv")), "Captions");
    EXPECT_EQ(center->welcomeStatusText(), std::nullopt);
    EXPECT_EQ(center->quitDialogContent(), std::nullopt);
    // With nothing running or unsaved there is nothing to ask, so quitting is allowed without a
    // callback.
    EXPECT_TRUE(center->confirmQuit(nullptr));

    const TaskPtr a = center->enqueue(heldTask("a.mkv", std::make_shared<HeldPreparation>()), false);
    center->enqueue(heldTask("b.mkv", std::make_shared<HeldPreparation>()), false);
    loop.runOnce();
    // The steps build on one another and must keep their order: each changes the same running job,
    // and the quit title checked after the loop depends on the 0.7 set while waiting. Waiting and
    // stopping replace the percentage in the titles.
    const struct Step {
        const char* what;
        std::function<void()> change;
        const char* own;      // the title for a.mkv's window
        const char* other;    // for the application (no media) and b.mkv's window
        const char* welcome;
    } steps[] = {
        {"runs", [&] { a->progress = 0.3; }, "Captions · 30%", "Captions · a.mkv 30%", "a.mkv at 30%"},
        {"runs on", [&] { a->progress = 0.64; }, "Captions · 64%", "Captions · a.mkv 64%", "a.mkv at 64%"},
        {"waits", [&] { a->isWaitingForPlayback = true; a->progress = 0.7; }, "Captions · waiting",
         "Captions · a.mkv waiting", "a.mkv waits"},
        {"stops", [&] { center->stop(a); }, "Captions · stopping", "Captions · stopping a.mkv", "stopping a.mkv"},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        s.change();
        EXPECT_EQ(center->menuTitle(media("a.mkv")), s.own);
        EXPECT_EQ(center->menuTitle(std::nullopt), s.other);
        // b stays queued through all the steps, so its own window shows the same title whatever
        // happens to a.
        EXPECT_EQ(center->menuTitle(media("b.mkv")), "Captions · queued");
        EXPECT_EQ(center->welcomeStatusText(), std::optional<std::string>(s.welcome));
    }
    // The stopped job still waits for its preparation to answer, so quitting still has something
    // to lose, and the title keeps the last progress, 70%.
    const auto quit = center->quitDialogContent();
    ASSERT_TRUE(quit);
    EXPECT_EQ(quit->title, "running 70%");
    EXPECT_EQ(quit->message, "lose a.mkv");
    EXPECT_TRUE(center->confirmQuit([](const Center::DialogContent&) { return true; }));
}

TEST_F(CaptionTaskCenterTest, ManyChangesInOneTurnRefreshTheMenusOnce) {
    const TaskPtr a = center->enqueue(heldTask("a.mkv", std::make_shared<HeldPreparation>()), false);
    // Lets the refresh caused by the enqueue run first, so that resetting the counter leaves just
    // the changes made below.
    loop.runFor(5ms);
    refreshes = 0;
    for (int i = 0; i < 50; ++i) center->setPreparationMessage(a, "step " + std::to_string(i));
    EXPECT_EQ(a->preparationMessage, std::optional<std::string>("step 49"));
    EXPECT_TRUE(center->menuUpdatePending());
    EXPECT_EQ(refreshes, 0) << "never inline";
    loop.runFor(5ms);
    EXPECT_EQ(refreshes, 1);
    EXPECT_FALSE(center->menuUpdatePending());
}

TEST_F(CaptionTaskCenterTest, ListenersAreKeyedByTokensThatAreNeverReused) {
    const TaskPtr a = center->enqueue(heldTask("a.mkv", std::make_shared<HeldPreparation>()), false);
    int first = 0, second = 0;
    auto owner = Center::ListenerOwner::make();
    // Read before the owner is released, to compare with the next token even if that one is
    // allocated at the same address.
    const auto firstId = owner->id();
    a->setListener({owner, nullptr, [&](const TaskPtr&) { ++first; }, nullptr});
    owner.reset();
    auto next = Center::ListenerOwner::make();
    EXPECT_NE(next->id(), firstId);
    a->setListener({next, nullptr, [&](const TaskPtr&) { ++second; }, nullptr});
    EXPECT_EQ(a->listeners.size(), 2u) << "a new owner never takes the old one's entry";
    // Listeners hear of this inside the call, with no loop turn, whereas the menu refresh is put
    // off and merged.
    center->setPreparationMessage(a, "probing");
    EXPECT_EQ(first, 0) << "an owner that is gone hears nothing";
    EXPECT_EQ(second, 1);
    a->removeListener(*next);
    center->setPreparationMessage(a, "probing again");
    EXPECT_EQ(second, 1);
}

// The whole path: a queued job's preparation hands over an embedded English
// track, which the installed pair translates sentence by sentence into a
// bilingual Spanish caption file. One sentence runs across the end of the
// first 120 s window: its cues wait for the rest of it.
TEST_F(CaptionTaskCenterTest, AnEmbeddedEnglishTrackBecomesABilingualSpanishFile) {
    fs::copy_file(brimlo::testing::fixturePath("speech/sentences.mkv"), dir.path() / "film.mkv");
    // Uses the platform's real services in place of the scripted ones, so this test needs the
    // English to Spanish pair installed.
    center->makeEngine = [](const CaptionEngine::Configuration& c) {
        return CaptionEngine::make(c, CaptionSpeechServices::platformServices(), fastTiming());
    };
    CaptionEngine::Configuration c;
    c.mediaURL = media("film.mkv");
    c.sourceLocale = CaptionLocale("en_US");
    c.targetLanguage = CaptionLanguage("es");
    // Longer than one 120 s window, so a second window follows and a sentence can cross the
    // boundary.
    c.durationSeconds = 130;
    c.embeddedSubtitleStream = 1;
    const TaskPtr task = center->enqueue(readyJob(c), false);
    auto owner = Center::ListenerOwner::make();
    std::vector<CaptionRenderEvent> events;
    task->setListener({owner, [&](const std::vector<CaptionRenderEvent>& batch) { events.insert(events.end(), batch.begin(), batch.end()); },
                       nullptr, nullptr});
    // A hang guard, not a speed limit: apertium starts once per batch.
    ASSERT_TRUE(loop.runUntil([&] { return task->isFinished; }, 240s));
    // The message is evaluated only when the assertion fails, so the missing error is not
    // dereferenced on success.
    ASSERT_FALSE(task->error) << task->error->localizedDescription;

    std::map<std::string, std::string> translationOf;
    // Keyed by source text, so a cue that never arrived reads as an empty translation below and
    // fails its comparison.
    for (const auto& e : events) translationOf[e.source] = e.translation.value_or("");
    ASSERT_EQ(events.size(), 8u);
    EXPECT_EQ(translationOf["Good morning."], "Buenos días.");
    // Both cues of a split sentence carry the translation of the whole sentence, not of their own
    // half.
    EXPECT_EQ(translationOf["The house is"], "La casa es muy grande.");
    EXPECT_EQ(translationOf["very big."], "La casa es muy grande.");
    const std::string crossing = translationOf["We walked down to the"];
    // "boats" stands in the last of the three cues, so finding its translation on the first shows
    // that the cue waited for the second window.
    EXPECT_NE(crossing.find("botes"), std::string::npos) << "the whole sentence, not its first half: " << crossing;
    EXPECT_EQ(translationOf["old port and"], crossing);
    EXPECT_EQ(translationOf["watched the boats."], crossing);

    ASSERT_TRUE(task->resultSidecarURL);
    // The file lies beside the media and its name is built from the full media name, the target
    // language and then the source language.
    EXPECT_EQ(task->resultSidecarURL->path(), (dir.path() / "film.mkv.ai.es.en.srt").string());
    const std::string srt = fileText(task->resultSidecarURL->path());
    // In the bilingual file the translation comes first and the cue's own source text below it.
    EXPECT_NE(srt.find("00:00:03,000 --> 00:00:04,500\nLa casa es muy grande.\nThe house is\n"), std::string::npos) << srt;
    EXPECT_NE(srt.find("\nThank you.\n"), std::string::npos) << srt;
}

}  // namespace
