// A player window's side of captions against the scripted engine and a caption
// job queue of its own: the engine in the probe registry and the controller's
// media changes at each moment of a session, the media context, the captions
// item, the attach of a file's job once per session with its status pill, and
// the automation script.
#include "CaptionTestFakes.hpp"
#include "ScriptedWindowTest.hpp"

#include "captions/CaptionProbeRegistry.hpp"
#include "captions/CaptionsAvailability.hpp"
#include "ui/CaptionStatusView.hpp"
#include "ui/MenuItem.hpp"
#include "ui/MenuRouter.hpp"

#include "support/LocalizedText.hpp"

#include "platform/LocalizedFormat.hpp"
#include "platform/VirtualClock.hpp"

#include <QAction>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using Center = CaptionTaskCenter;
using TaskPtr = Center::TaskPtr;

// Counts the media changes and records the commands the window hands over.
class RecordingCaptions final : public CaptionsController {
public:
    // Grows with each media change the window reports. Tests compare it before and after an
    // action, never as an absolute number.
    int resets = 0;
    std::vector<std::string> starts;
    std::vector<MediaContext> dialogs;
    // The base still runs after the count, so the controller drops its attached job for real. The
    // attach test needs that to see task() go back to null.
    void resetForMediaChange() override {
        ++resets;
        CaptionsController::resetForMediaChange();
    }
    // The base is left out on purpose of the check: no job starts, and an entry such as "auto
    // film.mkv" holds the selection and the file it was meant for.
    void start(const MediaContext& context, const std::string& selection) override {
        starts.push_back(selection + " " + context.mediaURL.lastPathComponent());
    }
    // Copies the context before the base takes over, so a test can still read what the window
    // described at that moment.
    void presentTaskDialog(const MediaContext& context) override {
        dialogs.push_back(context);
        CaptionsController::presentTaskDialog(context);
    }
};

class PlayerCaptionsHooksTest : public ScriptedWindowTest {
protected:
    PlayerCaptionsHooksTest() { scheduler.installAsMainExecutor(); }
    // The override lives outside the fixture, so it is cleared here or the availability one test
    // sets would leak into the next.
    ~PlayerCaptionsHooksTest() override { overrideCaptionsAvailable(std::nullopt); }

    // Opens the window only; a file is opened later through vc->open. The script has to be given
    // here because it travels with the window's dependencies.
    void open(std::optional<std::string> script = std::nullopt) {
        auto d = scriptedDependencies();
        d.captionTaskCenter = center.get();
        d.captionsAutomationScript = std::move(script);
        // Runs when the window first needs a controller, so `captions` stays null until then. The
        // window owns the object and the fixture keeps a plain pointer, valid only as long as the
        // window holds the controller.
        d.makeCaptionsController = [this] {
            auto made = std::make_unique<RecordingCaptions>();
            captions = made.get();
            return made;
        };
        openWindow(std::move(d));
    }
    static platform::Url url(const std::string& path) { return platform::Url::fileURL(path); }
    // Compares by address, so other engines in the shared registry do not affect the answer.
    bool registered() const {
        const auto cores = CaptionProbeRegistry::shared().liveCores();
        return std::any_of(cores.begin(), cores.end(), [this](const auto& c) { return c.get() == core; });
    }
    // Calls the window's callback directly. This report is the moment at which the window looks
    // for the file's job and runs its script, which is why the tests below send it explicitly.
    void reportPosition() { vc->playerCoreDidUpdatePosition(*core, 1, 60); }
    TaskPtr enqueueHeld(const std::string& path) { return caption_test::enqueueHeldJob(*center, url(path)); }
    // The pill shown in the window's view (the pill has no meta-object of its own: found by type).
    CaptionStatusView* shownPill() const {
        for (QWidget* child : vc->view()->findChildren<QWidget*>()) {
            auto* pill = dynamic_cast<CaptionStatusView*>(child);
            // isHidden() and not isVisible(): in a window that is not on screen, Qt reports no
            // child as visible, even one that has been shown.
            if (pill && !pill->isHidden()) return pill;
        }
        return nullptr;
    }
    // Returns whether the item is enabled. Validation finds the item by the action name set here
    // and also writes its title, so tests read item.text() right after this call.
    bool validateCaptionsItem(QAction& item) {
        menu_item::setAction(item, "generateCaptionsAction");
        return vc->validateMenuItem(item);
    }

    platform::ManualScheduler scheduler;
    std::shared_ptr<Center> center = Center::make();
    RecordingCaptions* captions = nullptr;
};

TEST_F(PlayerCaptionsHooksTest, TheEngineIsRegisteredWhileTheWindowHasASessionAndTheControllerHearsEveryChange) {
    open();
    vc->captionsController();  // the controller exists: every change reaches it
    struct Step {
        const char* name;
        std::function<void()> action;
        bool registered;
        int resets;  // since the previous step
    };
    // The steps share one window and each starts from the state the last one left, so their order
    // matters. A refused open costs no reset while a.mkv plays on, but one reset once the session
    // is closed.
    const std::vector<Step> steps = {
        {"open accepted", [&] { vc->open(url("/m/a.mkv")); }, true, 1},
        {"engine failed", [&] { core->report(PlayerEngineState::failed); }, false, 1},
        {"open again", [&] { vc->open(url("/m/a.mkv")); }, true, 1},
        {"refused with a session playing on",
         [&] {
             core->report(PlayerEngineState::playing);
             core->refuseOpens = true;
             vc->open(url("/m/b.mkv"));
         },
         true, 0},
        {"session closed", [&] { vc->closeSession(false); }, false, 1},
        {"refused without a session", [&] { vc->open(url("/m/b.mkv")); }, false, 1},
        {"open after the refusal",
         [&] {
             core->refuseOpens = false;
             vc->open(url("/m/b.mkv"));
         },
         true, 1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        const int before = captions->resets;
        step.action();
        EXPECT_EQ(registered(), step.registered);
        EXPECT_EQ(captions->resets - before, step.resets);
    }
}

TEST_F(PlayerCaptionsHooksTest, TheMediaContextDescribesTheWindowsMediaNow) {
    open();
    // Set before the dialog is asked for; the context has to carry it as uiLanguage.
    MenuRouter::setLanguageOverride(std::string("de"), defaults);
    vc->captionsController();
    EXPECT_TRUE(captions->dialogs.empty());

    QAction item;
    vc->open(url("/m/film.mkv"));
    core->report(PlayerEngineState::playing);
    core->audioTrackIndexValue = 1;
    core->durationValue = 60;
    core->positionValue = 12;
    core->timelineOriginValue = 500;
    // Track 3 has no title and is second in the list, so its id and its place differ and the
    // fallback label shows which one is used.
    core->subtitleTracks = {{2, "English"}, {3, ""}, {4, "Deutsch"}};
    core->subtitleTrackIndexValue = 4;
    // Also gives the item its action name and title, as the menu would before the command is run.
    ASSERT_TRUE(validateCaptionsItem(item));
    vc->performMenuAction("generateCaptionsAction", item);
    ASSERT_EQ(captions->dialogs.size(), 1u);
    const CaptionsController::MediaContext& c = captions->dialogs.back();
    EXPECT_EQ(c.mediaURL, url("/m/film.mkv")) << "a file without a folder playlist is its own list";
    // The context refers to the engine weakly, so holding a context does not keep the engine
    // alive.
    EXPECT_EQ(c.core.lock().get(), core);
    EXPECT_EQ(c.window, window->window());
    EXPECT_EQ(c.audioStreamIndex, 1);
    EXPECT_EQ(c.durationSeconds, 60);
    EXPECT_EQ(c.playhead, 12);
    EXPECT_EQ(c.timelineOriginUs, 500);
    // The 2 is the place in the list counted from one, not the track's id, which is 3.
    const std::string numbered = platform::formatLocalized(localizedText("track.subtitleFmt"), 2LL);
    EXPECT_EQ(c.embeddedTextTracks,
              (std::vector<CaptionsController::EmbeddedTextTrack>{{2, "English"}, {3, numbered}, {4, "Deutsch"}}))
        << "a track without a title goes by its number in the list";
    EXPECT_EQ(c.displayedEmbeddedSubtitle, 4);
    EXPECT_FALSE(c.displayedExternalSubtitle);
    EXPECT_EQ(c.uiLanguage, "de");

    // An external subtitle file shows: the context names it and no embedded track.
    vc->open(url("/m/film.srt"));
    // The subtitle load finishes only when the engine reports success; the context is checked
    // after that.
    core->subtitleCompletion(true);
    vc->performMenuAction("generateCaptionsAction", item);
    ASSERT_EQ(captions->dialogs.size(), 2u);
    EXPECT_EQ(captions->dialogs.back().displayedExternalSubtitle, std::optional(url("/m/film.srt")));
    // -1 means no embedded track shows.
    EXPECT_EQ(captions->dialogs.back().displayedEmbeddedSubtitle, -1);

    vc->closeSession(false);
    vc->performMenuAction("generateCaptionsAction", item);
    EXPECT_EQ(captions->dialogs.size(), 2u) << "no media: the controller is not asked";
}

TEST_F(PlayerCaptionsHooksTest, TheCaptionsItemIsTitledAndEnabledByTheWindowsMediaAndTheQueue) {
    open();
    QAction item;
    EXPECT_FALSE(validateCaptionsItem(item)) << "no media and no job anywhere";

    vc->open(url("/m/film.mkv"));
    EXPECT_TRUE(validateCaptionsItem(item));
    // Compared with the queue's own title for this file, so the check does not depend on wording
    // or language.
    EXPECT_EQ(item.text().toStdString(), center->menuTitle(url("/m/film.mkv")));

    // With the media gone, only a job in the queue can keep the item enabled, and the title is
    // then the one for no file.
    vc->closeSession(false);
    const TaskPtr other = enqueueHeld("/m/other.mkv");
    EXPECT_TRUE(validateCaptionsItem(item)) << "a job runs for another file";
    EXPECT_EQ(item.text().toStdString(), center->menuTitle(std::nullopt));

    // The job for the other file is still held, so this shows that availability outranks the
    // queue.
    overrideCaptionsAvailable(false);
    EXPECT_FALSE(validateCaptionsItem(item)) << "captions are not available here";
    center->stop(other);
}

TEST_F(PlayerCaptionsHooksTest, AJobOfTheFileIsAttachedOncePerSessionAndShowsItsPill) {
    // Queued ahead of the film's job, which therefore stays waiting and can still offer to be
    // cancelled.
    const TaskPtr running = enqueueHeld("/m/other.mkv");
    const TaskPtr job = enqueueHeld("/m/film.mkv");
    open();
    window->window()->resize(800, 450);
    vc->open(url("/m/film.mkv"));
    core->report(PlayerEngineState::playing);
    // The first position report of the session triggers the lookup and makes the controller if
    // there is none yet.
    reportPosition();
    ASSERT_TRUE(captions);
    EXPECT_EQ(captions->task(), job);
    CaptionStatusView* pill = shownPill();
    ASSERT_TRUE(pill);
    EXPECT_EQ(pill->parentWidget(), vc->view());
    window->window()->resize(900, 500);  // not on screen: the pill keeps to the corner all the same
    // QRect::right() is left + width - 1, hence the extra 1: in a view 900 wide the last column is
    // 899, and the margin is counted from there.
    EXPECT_EQ(pill->geometry().right(), vc->view()->width() - 1 - CaptionStatusView::kCornerMargin);
    EXPECT_TRUE(pill->hasCancelHandler()) << "a queued job can be taken out of the queue";
    EXPECT_EQ(pill->geometry().right(), vc->view()->width() - 1 - CaptionStatusView::kCornerMargin);

    // Looked for once: a later report of the same session attaches nothing.
    captions->resetForMediaChange();
    // The job is still in the queue and its file still open, so a null task can only mean that the
    // window does not look twice.
    reportPosition();
    EXPECT_EQ(captions->task(), nullptr);

    // A new session looks again; the job's end hides the pill.
    vc->closeSession(false);
    vc->open(url("/m/film.mkv"));
    reportPosition();
    EXPECT_EQ(captions->task(), job);
    ASSERT_TRUE(shownPill());
    // No position report follows: the end of the job alone has to hide the pill.
    center->stop(job);
    EXPECT_EQ(shownPill(), nullptr);
    center->stop(running);
}

TEST_F(PlayerCaptionsHooksTest, TheAutomationScriptRunsOnceWhenTheWindowHasItsMedia) {
    // Entries are split at semicolons, trimmed, and skipped when empty. "+0:first" runs at once
    // and "+2.5:later" after 2.5 s; "+x:odd" has no number after the plus, so the whole text
    // counts as a selection.
    open(std::string(" auto ; +0:first;; +2.5:later ;+x:odd"));
    reportPosition();
    EXPECT_EQ(captions, nullptr) << "no media yet: the script waits";

    vc->open(url("/m/film.mkv"));
    reportPosition();
    ASSERT_TRUE(captions);
    EXPECT_EQ(captions->starts, (std::vector<std::string>{"auto film.mkv", "first film.mkv", "+x:odd film.mkv"}));
    reportPosition();
    EXPECT_EQ(captions->starts.size(), 3u) << "once per window";

    // The delayed entry takes the media of its own moment.
    vc->open(url("/m/next.mkv"));
    // 2600 ms passes the 2.5 s delay. next.mkv is open by then, so the entry starts for it and not
    // for film.mkv, which was open when the script ran.
    scheduler.advance(std::chrono::milliseconds(2600));
    EXPECT_EQ(captions->starts.back(), "later next.mkv");
}

}  // namespace
