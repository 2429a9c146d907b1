// A player window on virtual time with a scripted engine: recent plays opened
// after an existence check off the main thread (a deleted file's entry goes
// with a notice, a missing drive is named and its entry kept, a slow check
// lets the file open after 0.25 s), and the control bar's visibility: it
// hides 2.5 s after the last activity, never under the pointer's scrub, comes
// back on a pointer move and toggles on a click; hover previews trail the
// pointer by 0.1 s.
#include "ScriptedWindowTest.hpp"

#include "controls/QXChromeView.hpp"
#include "doubles/FakePlayerEngine.hpp"
#include "doubles/FakeWelcomeScreen.hpp"
#include "recents/RecentPlays.hpp"
#include "recents/RecentPlaysWarmer.hpp"
#include "recents/ResumeSaveQueue.hpp"
#include "support/LocalizedText.hpp"
#include "ui/PlayerView.hpp"
#include "ui/PlayerWindowController.hpp"
#include "ui/QXPlaybackCursorController.hpp"
#include "ui/QtTestSupport.hpp"

#include "brimlo/testing/Fixtures.hpp"
#include "platform/UserDefaults.hpp"
#include "platform/VirtualClock.hpp"

#include <QCursor>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The recent plays' existence checks: passed on to the global queue, or held
// back until released, for a check slower than the fallback's quarter second.
class ProbeQueue final : public platform::DispatchQueue {
public:
    ProbeQueue() : DispatchQueue(Kind::global, "test.recentProbe", platform::Qos::userInitiated) {}
    void async(platform::Work work) override {
        {
            std::lock_guard lock(mutex_);
            if (held_) {
                waiting_.push_back(std::move(work));
                return;
            }
        }
        platform::globalQueue(platform::Qos::userInitiated)->async(std::move(work));
    }
    void sync(const platform::Work& work) override { work(); }
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        std::vector<platform::Work> waiting;
        {
            std::lock_guard lock(mutex_);
            held_ = false;
            waiting.swap(waiting_);
        }
        for (auto& work : waiting) platform::globalQueue(platform::Qos::userInitiated)->async(std::move(work));
    }

private:
    std::mutex mutex_;
    bool held_ = false;
    std::vector<platform::Work> waiting_;
};

class VirtualWindow : public ScriptedWindowTest {
protected:
    VirtualWindow() : scheduler(1'000'000'000) {
        scheduler.installAsMainExecutor();
        scheduler.installAsUptimeClock();
        auto d = scriptedDependencies();
        d.recentProbeQueue = probes;
        openWindow(std::move(d));
        // Texts as the tables have them: the notices are compared with them.
        setTextLookup([](std::string_view key) { return "text:" + std::string(key); });
    }
    void TearDown() override {
        closeWindow();
        setTextLookup({});
    }
    // Runs what the main thread has due now until pred holds (the probe and the
    // recents store work on real threads), at most 5 s of real time.
    bool settle(const std::function<bool()>& pred) {
        for (int i = 0; i < 5000 && !pred(); ++i) {
            scheduler.runDue();
            if (!pred()) std::this_thread::sleep_for(1ms);
        }
        return pred();
    }
    void saveRecents(const std::vector<std::string>& paths) {
        std::vector<RecentPlay> list;
        double at = 1000;
        for (const auto& path : paths) list.push_back({path, fs::path(path).filename().string(), 30, 600, at--});
        RecentPlays::saveEntries(list, defaults);
    }
    std::vector<std::string> recentPaths() {
        resumeSaveQueue()->sync([] {});
        std::vector<std::string> out;
        for (const auto& entry : RecentPlays::loadEntries(defaults)) out.push_back(entry.path);
        return out;
    }

    platform::ManualScheduler scheduler;
    std::shared_ptr<ProbeQueue> probes = std::make_shared<ProbeQueue>();
};

using RecentOpen = VirtualWindow;

TEST_F(RecentOpen, AMissingFileLosesItsEntryAMissingDriveIsNamedAndAPresentFileOpens) {
    const fs::path present = scratch.path() / "present.mkv";
    std::ofstream(present) << "x";
    const fs::path deleted = scratch.path() / "deleted.mkv";
    const fs::path unplugged = scratch.path() / "Unplugged" / "film.mkv";
    saveRecents({present.string(), deleted.string(), unplugged.string()});
    vc->showWelcome();
    ASSERT_TRUE(welcome);

    // A file deleted from a folder that is still there: no open, the entry goes, a notice says so.
    vc->openRecent(deleted.string());
    ASSERT_TRUE(settle([&] { return !welcome->notices.empty(); }));
    EXPECT_EQ(welcome->notices.back(), "text:welcome.missingRemoved");
    EXPECT_EQ(recentPaths(), (std::vector<std::string>{present.string(), unplugged.string()}));
    scheduler.advance(1s);  // past the fallback: it finds the request settled
    EXPECT_EQ(core->count("openMediaAtURL"), 0);

    // A folder that is gone too (an unplugged drive): named, and the entry stays for later.
    vc->openRecent(unplugged.string());
    ASSERT_TRUE(settle([&] { return welcome->notices.size() == 2; }));
    EXPECT_EQ(welcome->notices.back(), "text:welcome.volumeUnavailable");
    scheduler.advance(1s);
    EXPECT_EQ(core->count("openMediaAtURL"), 0);
    EXPECT_EQ(recentPaths().size(), 2u);

    // A file that is there opens, once.
    vc->openRecent(present.string());
    ASSERT_TRUE(settle([&] { return core->count("openMediaAtURL") == 1; }));
    scheduler.advance(1s);
    EXPECT_EQ(core->count("openMediaAtURL"), 1) << "the fallback finds the request settled";
    EXPECT_EQ(core->filePath, present.string());
}

TEST_F(RecentOpen, TheFallbackOpensAfterAQuarterSecondAndTheLateProbeDoesNothing) {
    const fs::path deleted = scratch.path() / "slow.mkv";
    saveRecents({deleted.string()});
    vc->showWelcome();
    probes->hold();
    vc->openRecent(deleted.string());
    // The probe is held back while 0.25 s pass.
    scheduler.advance(240ms);
    EXPECT_EQ(core->count("openMediaAtURL"), 0);
    scheduler.advance(10ms);
    EXPECT_EQ(core->count("openMediaAtURL"), 1) << "opened without knowing whether the file exists";
    // The probe's late answer (the file is missing) changes nothing.
    probes->release();
    settle([] { return false; });
    EXPECT_TRUE(welcome->notices.empty());
    EXPECT_EQ(recentPaths().size(), 1u);
}

TEST_F(RecentOpen, TwoQuickRequestsShareOneProbeAndOpenOnce) {
    const fs::path present = scratch.path() / "twice.mkv";
    std::ofstream(present) << "x";
    vc->showWelcome();
    vc->openRecent(present.string());
    vc->openRecent(present.string());
    ASSERT_TRUE(settle([&] { return core->count("openMediaAtURL") == 1; }));
    scheduler.advance(1s);
    EXPECT_EQ(core->count("openMediaAtURL"), 1);
}

// The window and the recent-file warmer: a welcome screen newly shown forgets
// the row pointed at before, warms the newest file unless a row was pointed at
// since, and the recent file being opened keeps its warm-up while playback starts.
class RecentWarm : public ScriptedWindowTest {
protected:
    RecentWarm() : scheduler(1'000'000'000) {
        scheduler.installAsMainExecutor();
        scheduler.installAsUptimeClock();
        RecentPlaysWarmer::Dependencies w;
        w.defaults = &defaults;
        w.gate = &gate;
        w.queue = warmQueue;
        w.mayTouch = [](const std::string&) { return true; };
        w.speculativeOpen = [this](const char* path, int (*)(void*), void*, double, double) -> std::int64_t {
            std::lock_guard lock(mutex);
            warmed.emplace_back(path);
            return -1;
        };
        warmer = std::make_shared<RecentPlaysWarmer>(std::move(w));
        auto d = scriptedDependencies();
        d.recentWarmer = warmer;
        openWindow(std::move(d));
        window->window()->show();  // the warm-up waits for a welcome screen on screen
    }
    void TearDown() override {
        closeWindow();
        warmQueue->sync([] {});
    }
    std::vector<std::string> warmedFiles() {
        warmQueue->sync([] {});
        std::lock_guard lock(mutex);
        return warmed;
    }
    std::string file(const std::string& name) {
        const fs::path path = scratch.path() / name;
        std::ofstream(path) << std::string(8192, 'x');
        return path.string();
    }

    platform::ManualScheduler scheduler;
    platform::QueuePtr warmQueue = platform::makeSerialQueue("test.recent-warm", platform::Qos::utility);
    std::shared_ptr<RecentPlaysWarmer> warmer;
    std::mutex mutex;
    std::vector<std::string> warmed;
};

TEST_F(RecentWarm, TheWelcomeWarmsTheNewestUnlessARowWasPointedAtAndTheOpenedFileKeepsWarming) {
    const std::string newest = file("newest.mkv"), older = file("older.mkv");
    std::vector<RecentPlay> list{{newest, "newest.mkv", 30, 600, 1000}, {older, "older.mkv", 30, 600, 999}};
    RecentPlays::saveEntries(list, defaults);

    // The pointer rests on a row before the warm-up's turn: that file is the one warmed.
    vc->showWelcome();
    warmer->warmFile(older, false);
    scheduler.advance(200ms);
    EXPECT_EQ(warmedFiles(), (std::vector<std::string>{older}));

    // Shown again: the row pointed at belongs to the earlier screen, so the newest file is warmed.
    ASSERT_TRUE(warmer->intentWarmRequested());
    vc->hideWelcome();
    vc->showWelcome();
    EXPECT_FALSE(warmer->intentWarmRequested());
    scheduler.advance(200ms);
    EXPECT_EQ(warmedFiles(), (std::vector<std::string>{older, newest}));

    // Opened from the recents: its warm-up keeps going when playback wants the disk, others stop.
    vc->openRecent(newest);
    gate.adjustBusyCount(+1);
    RecentPlaysWarmer::SpecWarmYield target, other;
    target.warmer = other.warmer = warmer.get();
    target.path = newest;
    other.path = older;
    target.volumeKey = other.volumeKey = RecentPlaysWarmer::volumeKeyOf(newest).value_or("");
    EXPECT_EQ(RecentPlaysWarmer::speculativeWarmYield(&target), 0);
    EXPECT_NE(RecentPlaysWarmer::speculativeWarmYield(&other), 0);
    gate.adjustBusyCount(-1);
}

using BarInstall = VirtualWindow;

// The pointer moving over the picture before the bar is installed (at launch)
// asks for the bar: once installed it is on screen, not only counted shown.
TEST_F(BarInstall, ABarAskedForBeforeItIsInstalledIsOnScreenOnceInstalled) {
    window->window()->resize(800, 450);
    window->window()->show();
    vc->open(platform::Url::fileURL("/m/film.mkv"));
    core->durationValue = 100;
    ASSERT_FALSE(vc->controlBar().installed());
    vc->controlBar().show();
    EXPECT_TRUE(vc->controlBar().isVisible());
    core->report(PlayerEngineState::playing);
    scheduler.advance(400ms);
    ASSERT_TRUE(vc->controlBar().view());
    EXPECT_FALSE(vc->controlBar().view()->isHidden());
    EXPECT_EQ(vc->controlBar().view()->alphaValue(), 1);
}

class AutoHide : public VirtualWindow {
protected:
    void SetUp() override {
        window->window()->resize(800, 450);
        window->window()->show();
        QCursor::setPos(window->window()->geometry().bottomRight() + QPoint(400, 400));
        vc->open(platform::Url::fileURL("/m/film.mkv"));
        core->durationValue = 100;
        core->positionValue = 10;
        core->report(PlayerEngineState::playing);
        scheduler.advance(400ms);  // the bar installs after the first state change
        ASSERT_TRUE(vc->controlBar().view());
        ASSERT_TRUE(vc->controlBar().isVisible());
    }
    void moveOverPicture() {
        QTest::mouseMove(&vc->playerView(), QPoint(200, 100));
        QMouseEvent move(QEvent::MouseMove, QPointF(200, 100), vc->playerView().mapToGlobal(QPointF(200, 100)),
                         Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&vc->playerView(), &move);
    }
};

// Between a full-screen request and the window's new size the pointer is not
// hidden (it is shown while the window changes); a window manager that never
// answers does not keep it so.
TEST_F(AutoHide, AFullScreenChangeIsATransitionUntilTheWindowTakesItsNewSize) {
    ASSERT_TRUE(vc->playbackCursor());
    QXPlaybackCursorController& cursor = *vc->playbackCursor();
    vc->toggleFullScreen();
    EXPECT_TRUE(cursor.transitioningFullscreen());
    QCoreApplication::processEvents();
    ASSERT_TRUE(window->window()->isFullScreen());
    EXPECT_FALSE(cursor.transitioningFullscreen()) << "the window's new size ended it";

    // A window manager that never answers: the transition still ends.
    vc->toggleFullScreen();
    EXPECT_TRUE(cursor.transitioningFullscreen());
    scheduler.advance(900ms);
    EXPECT_TRUE(cursor.transitioningFullscreen());
    scheduler.advance(200ms);
    EXPECT_FALSE(cursor.transitioningFullscreen()) << "ended a second after the request";
}

TEST_F(AutoHide, TheBarHidesTwoAndAHalfSecondsAfterTheLastActivityAndAMoveBringsItBack) {
    scheduler.advance(1500ms);
    moveOverPicture();  // activity moves the deadline to now + 2.5 s
    scheduler.advance(2400ms);
    EXPECT_TRUE(vc->controlBar().isVisible()) << "2.4 s after the last move";
    scheduler.advance(700ms);  // the timer's tolerance is 0.5 s
    EXPECT_FALSE(vc->controlBar().isVisible()) << "hidden once 2.5 s passed without activity";
    EXPECT_TRUE(vc->playbackCursor()->chromeHidden());

    moveOverPicture();
    EXPECT_TRUE(vc->controlBar().isVisible()) << "a pointer move brings it back";

    // Never hidden during a scrub; the scrub's end starts the 2.5 s again.
    vc->controlBar().scrubBegan(20);
    scheduler.advance(5s);
    EXPECT_TRUE(vc->controlBar().isVisible());
    vc->controlBar().scrubEnded(20, true);
    scheduler.advance(2400ms);
    EXPECT_TRUE(vc->controlBar().isVisible());
    scheduler.advance(1200ms);
    EXPECT_FALSE(vc->controlBar().isVisible());
}

TEST_F(AutoHide, AClickOnThePictureTogglesTheBarAndADragDoesNot) {
    PlayerView& view = vc->playerView();
    QTest::mouseClick(&view, Qt::LeftButton, Qt::NoModifier, QPoint(200, 100));
    scheduler.runDue();
    EXPECT_FALSE(vc->controlBar().isVisible()) << "a click hides the bar";
    QTest::mouseClick(&view, Qt::LeftButton, Qt::NoModifier, QPoint(200, 100));
    scheduler.runDue();
    EXPECT_TRUE(vc->controlBar().isVisible()) << "the next one calls it up";
    // A press released 10 points away is a drag.
    QTest::mousePress(&view, Qt::LeftButton, Qt::NoModifier, QPoint(200, 100));
    QTest::mouseRelease(&view, Qt::LeftButton, Qt::NoModifier, QPoint(210, 100));
    scheduler.runDue();
    EXPECT_TRUE(vc->controlBar().isVisible());
}

TEST_F(AutoHide, HoverPreviewsLeadEveryNinetyMillisecondsAndTrailTheLastPosition) {
    // Requests every 20 ms for half a second.
    for (int i = 0; i < 25; ++i) {
        vc->controlBar().hoverPreviewRequest(10.0 + i);
        scheduler.advance(20ms);
    }
    const std::size_t leading = core->timelinePreviewRequests.size();
    EXPECT_GE(leading, 5u);
    EXPECT_LE(leading, 6u) << "leading requests at most every 0.09 s";
    scheduler.advance(200ms);
    ASSERT_EQ(core->timelinePreviewRequests.size(), leading + 1) << "one trailing request once the pointer rests";
    EXPECT_EQ(core->timelinePreviewRequests.back(), 34.0) << "for the last position";

    // Leaving the bar instead: no trailing request, the engine's preview is cancelled.
    vc->controlBar().hoverPreviewRequest(50);
    vc->controlBar().hoverPreviewRequest(51);
    const std::size_t before = core->timelinePreviewRequests.size();
    vc->controlBar().hoverExit();
    scheduler.advance(500ms);
    EXPECT_EQ(core->timelinePreviewRequests.size(), before);
    EXPECT_EQ(core->timelinePreviewCancels, 1);
}

}  // namespace
