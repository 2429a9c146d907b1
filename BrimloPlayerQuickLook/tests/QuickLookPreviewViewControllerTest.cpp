// The preview controller's rules on virtual time: the request generation, the
// display-size probe against its 0.6 s deadline, the window size it asks for,
// the answer a torn-down request gets, and the orphan watchdog. The probe is a
// stand-in the test releases; no engine runs (nothing opens without a window).
#include "QuickLookPreviewViewController.hpp"

#include "platform/VirtualClock.hpp"

#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Controller = QuickLookPreviewViewController;

// Display-size probes that wait until the test answers them, by file name.
class HeldProbes {
public:
    // Runs on the probe's own thread and blocks there until the test answers this file name, the
    // token is cancelled or releaseAll() is called. The wait gives up the mutex while it sleeps,
    // so the test's calls can get in.
    QXSize probe(const platform::Url& url, const QXProbeCancellationToken* token) {
        const std::string name = url.lastPathComponent();
        std::unique_lock lock(mutex_);
        ++active_;
        started_.push_back(name);
        changed_.notify_all();
        // A cancelled probe gives up, as the engine's does (polled: a token has no wake-up).
        while (!answers_.count(name) && !(token && token->isCancelled()) && !released_)
            changed_.wait_for(lock, 2ms);
        // An answer wins even when the token is cancelled too; without one the size is a default
        // QXSize.
        const QXSize size = answers_.count(name) ? answers_[name] : QXSize{};
        --active_;
        changed_.notify_all();
        return size;
    }
    // Answers stay in the map, so one given before the probe starts is found as soon as it does.
    void answer(const std::string& file, QXSize size) {
        std::lock_guard lock(mutex_);
        answers_[file] = size;
        changed_.notify_all();
    }
    // Counts the probes ever started, finished ones included. It gives up after 10 s without
    // reporting it, so a probe that never starts cannot hang the run here.
    void waitStarted(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10s, [&] { return started_.size() >= count; });
    }
    // Ends every probe still waiting and waits until none runs.
    void releaseAll() {
        std::unique_lock lock(mutex_);
        // The flag stays set, so a probe that starts afterwards returns without waiting.
        released_ = true;
        changed_.notify_all();
        changed_.wait_for(lock, 10s, [&] { return active_ == 0; });
    }

private:
    std::mutex mutex_;
    // One condition variable serves starts, answers and ends, hence notify_all throughout: waking
    // a single waiter could pick one that waits for something else.
    std::condition_variable changed_;
    std::vector<std::string> started_;
    std::map<std::string, QXSize> answers_;
    int active_ = 0;
    bool released_ = false;
};

// Counting the calls lets the tests catch a request answered twice; error holds what the last call
// brought.
struct Answer {
    int calls = 0;
    std::optional<platform::Error> error;
};

class QuickLookControllerTest : public ::testing::Test {
protected:
    // Installed before any controller is made, so that deadlines, ticks and work posted to the
    // main thread run only when a test advances or runs the scheduler.
    void SetUp() override { scheduler_.installAsMainExecutor(); }
    // The probes run on real threads and reach this fixture through the environment's closure, so
    // they must be finished before its members go.
    void TearDown() override { probes_.releaseAll(); }

    std::shared_ptr<Controller> make(std::optional<QXSize> screen = QXSize{1440, 875}) {
        Controller::Environment env;
        env.probeDisplaySize = [this](const platform::Url& url, const QXProbeCancellationToken* token) {
            return probes_.probe(url, token);
        };
        env.mainScreenVisibleSize = [screen] { return screen; };
        // The status is recorded instead of ending the test program, so the watchdog's exit can be
        // checked.
        env.exitProcess = [this](int status) { exits_.push_back(status); };
        env.sleepOperations = QXPlaybackSleepOperations{};  // holds nothing
        auto controller = Controller::create(std::move(env));
        controller->loadView();
        return controller;
    }

    // The closure keeps a reference, so the Answer must live until the request is answered.
    Controller::PrepareHandler recordInto(Answer& answer) {
        return [&answer](const std::optional<platform::Error>& error) {
            ++answer.calls;
            answer.error = error;
        };
    }

    // Runs what the probes posted back to the main thread (real threads).
    bool pumpUntil(const std::function<bool()>& done) {
        // Real time limits the wait because the probes are real threads. Virtual time stands still
        // here, so the 0.6 s deadline cannot fire meanwhile.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            scheduler_.runDue();
            if (done()) return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    platform::ManualScheduler scheduler_;
    HeldProbes probes_;
    std::vector<int> exits_;
};

TEST_F(QuickLookControllerTest, AProbeWithinTheDeadlineSizesTheWindowAndAnswersAtOnce) {
    auto controller = make();
    Answer answer;
    controller->preparePreviewOfFileAtURL(platform::Url::fileURL("/films/wide.mkv"), recordInto(answer));
    EXPECT_EQ(controller->generation(), 1);
    EXPECT_EQ(Controller::latestPreviewController(), controller);
    EXPECT_TRUE(controller->displaySizeProbeRunning());
    EXPECT_EQ(answer.calls, 0);

    probes_.answer("wide.mkv", {3840, 2160});
    ASSERT_TRUE(pumpUntil([&] { return answer.calls > 0; }));
    EXPECT_EQ(answer.calls, 1);
    EXPECT_FALSE(answer.error);
    ASSERT_TRUE(controller->preferredContentSize());
    // 90% of the 1440 x 875 screen is 1296 x 787.5. The width is the tighter limit: 1296 / 3840 =
    // 0.3375 against 787.5 / 2160 = 0.365, and 2160 * 0.3375 = 729.
    EXPECT_EQ(controller->preferredContentSize()->width, 1296);
    EXPECT_EQ(controller->preferredContentSize()->height, 729);
    EXPECT_FALSE(controller->displaySizeProbeRunning());

    scheduler_.advance(1s);  // the deadline finds nothing left to do
    EXPECT_EQ(answer.calls, 1);
    EXPECT_EQ(controller->pendingURL()->path(), "/films/wide.mkv") << "the file opens when the view appears";
}

TEST_F(QuickLookControllerTest, ASlowProbeIsCancelledAtTheDeadlineAndItsLateSizeIgnored) {
    auto controller = make();
    Answer answer;
    controller->preparePreviewOfFileAtURL(platform::Url::fileURL("/films/slow.mp4"), recordInto(answer));
    // Makes sure the probe is already waiting, so that the deadline meets one in progress.
    probes_.waitStarted(1);
    scheduler_.advance(599ms);
    EXPECT_EQ(answer.calls, 0);
    scheduler_.advance(1ms);
    EXPECT_EQ(answer.calls, 1);
    EXPECT_FALSE(answer.error);
    EXPECT_FALSE(controller->displaySizeProbeRunning());

    probes_.answer("slow.mp4", {640, 360});
    scheduler_.advance(10ms);
    // Gives the probe's thread real time to return and post its result, which runDue() would then
    // deliver.
    std::this_thread::sleep_for(20ms);
    scheduler_.runDue();
    EXPECT_FALSE(controller->preferredContentSize()) << "a late measure changes nothing";
    EXPECT_EQ(answer.calls, 1);
}

TEST_F(QuickLookControllerTest, ASecondRequestReplacesTheFirst) {
    auto controller = make();
    Answer first, second;
    controller->preparePreviewOfFileAtURL(platform::Url::fileURL("/films/one.mp4"), recordInto(first));
    probes_.waitStarted(1);
    controller->preparePreviewOfFileAtURL(platform::Url::fileURL("/films/two.mp4"), recordInto(second));
    EXPECT_EQ(controller->generation(), 2);
    EXPECT_EQ(first.calls, 1) << "the first request is answered when the second comes";
    // A replaced request is answered without an error, unlike one cut off by the view going away.
    EXPECT_FALSE(first.error);
    EXPECT_EQ(second.calls, 0);

    // The first probe's size and its deadline are both ignored.
    probes_.answer("one.mp4", {640, 360});
    std::this_thread::sleep_for(20ms);
    scheduler_.runDue();
    EXPECT_FALSE(controller->preferredContentSize());
    EXPECT_EQ(second.calls, 0);
    scheduler_.advance(599ms);
    EXPECT_EQ(second.calls, 0) << "the first deadline passed without answering the second";
    scheduler_.advance(1ms);
    EXPECT_EQ(second.calls, 1);
    EXPECT_EQ(controller->pendingURL()->lastPathComponent(), "two.mp4") << "only the second file opens";
    EXPECT_EQ(first.calls, 1);
}

TEST_F(QuickLookControllerTest, TheViewGoingAwayCancelsAPendingRequest) {
    auto controller = make();
    Answer answer;
    controller->preparePreviewOfFileAtURL(platform::Url::fileURL("/films/gone.mp4"), recordInto(answer));
    controller->viewWillDisappear();
    ASSERT_EQ(answer.calls, 1);
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(answer.error->domain, "NSCocoaErrorDomain");
    EXPECT_EQ(answer.error->code, 3072);
    EXPECT_FALSE(controller->pendingURL());
    EXPECT_FALSE(controller->displaySizeProbeRunning());
    // Appearing afterwards opens nothing.
    controller->viewDidAppear();
    // The teardown dropped the pending URL, so the view appearing finds no file to open.
    EXPECT_EQ(controller->core(), nullptr);
}

TEST(QuickLookPreferredSize, IsOnlyEverReducedToFitTheScreen) {
    struct Case {
        double w, h;
        std::optional<QXSize> screen;
        double expectW, expectH;
    };
    // The limits are 90% of the screen, or 1600 x 1000 without one, and the scale is the smaller
    // of the two ratios but at most 1. For 1000 x 3000 on 1920 x 1080 the limits are 1728 x 972,
    // so the scale is 972 / 3000 = 0.324. For 640 x 360 both ratios exceed 1 and the size stays.
    const std::vector<Case> cases = {
        {3840, 2160, QXSize{1440, 875}, 1296, 729},  // limits 1296 x 787.5, scale 0.3375
        {640, 360, QXSize{1440, 875}, 640, 360},
        {3840, 2160, std::nullopt, 1600, 900},        // no screen: 1600 x 1000
        {1000, 3000, QXSize{1920, 1080}, 324, 972},   // a tall picture is limited by the height
        {101, 3, QXSize{100, 100}, 90, 3},            // 2.67 rounds to 3
    };
    for (const Case& c : cases) {
        const QXSize size = Controller::preferredSizeForDisplaySize(c.w, c.h, c.screen);
        EXPECT_EQ(size.width, c.expectW) << c.w << "x" << c.h;
        EXPECT_EQ(size.height, c.expectH) << c.w << "x" << c.h;
    }
}

TEST_F(QuickLookControllerTest, TheWatchdogTearsDownAPreviewWithoutAWindowThenEndsTheProcess) {
    auto controller = make();
    Answer answer;
    controller->preparePreviewOfFileAtURL(platform::Url::fileURL("/films/orphan.mp4"), recordInto(answer));
    scheduler_.advance(600ms);  // answered by the deadline; the file waits for the view
    ASSERT_EQ(answer.calls, 1);
    ASSERT_TRUE(controller->pendingURL());

    // The 600 ms already spent are taken off so that the clock lands exactly on the first tick.
    scheduler_.advance(Controller::kOrphanTick - 600ms);
    EXPECT_EQ(controller->orphanIdleTicks(), 1);
    EXPECT_TRUE(controller->pendingURL()) << "one tick without a window changes nothing";
    scheduler_.advance(Controller::kOrphanTick);
    EXPECT_EQ(controller->orphanIdleTicks(), 2);
    EXPECT_FALSE(controller->pendingURL()) << "two ticks tear the preview down";
    EXPECT_TRUE(exits_.empty());
    scheduler_.advance(Controller::kOrphanTick);
    EXPECT_EQ(exits_, std::vector<int>{0}) << "the third tick ends the process";
}

TEST_F(QuickLookControllerTest, AVisibleWindowResetsTheWatchdogCount) {
    auto controller = make();
    QWidget window;
    controller->preparePreviewOfFileAtURL(platform::Url::fileURL("/films/x.mp4"), [](const auto&) {});
    scheduler_.advance(Controller::kOrphanTick);
    EXPECT_EQ(controller->orphanIdleTicks(), 1);
    // In a window on screen (the view is only placed, never shown to the engine).
    controller->playerView().onWindowDetach = nullptr;
    controller->playerView().setParent(&window);
    window.show();
    scheduler_.advance(Controller::kOrphanTick);
    EXPECT_EQ(controller->orphanIdleTicks(), 0);
    window.hide();
    scheduler_.advance(Controller::kOrphanTick);
    EXPECT_EQ(controller->orphanIdleTicks(), 1) << "a hidden window counts as gone";
    // The view is taken out before the window is destroyed, because a QWidget deletes its children
    // and the controller still holds this one.
    controller->playerView().setParent(nullptr);
}

TEST_F(QuickLookControllerTest, AnOlderControllerEndsTheProcessOnlyOnceTheLatestIsGone) {
    auto older = make();
    older->preparePreviewOfFileAtURL(platform::Url::fileURL("/films/a.mp4"), [](const auto&) {});
    // The 5 s offset keeps the two watchdogs apart: with a 10 s tick the older one fires at 10,
    // 20, 30 and 40 s, the newer at 15, 25 and 35 s.
    scheduler_.advance(5s);
    auto newer = make();
    newer->preparePreviewOfFileAtURL(platform::Url::fileURL("/films/b.mp4"), [](const auto&) {});
    // The newer preview is on screen.
    QWidget window;
    newer->playerView().setParent(&window);
    window.show();

    scheduler_.advance(Controller::kOrphanTick * 3);  // t = 35 s: the older one has ticked three times
    // The count goes on after the teardown, as the exit is held back while the newer controller
    // lives.
    EXPECT_GE(older->orphanIdleTicks(), 3);
    EXPECT_FALSE(older->pendingURL()) << "torn down on its second tick";
    // The newer one's own ticks found its window visible and kept the count at 0.
    EXPECT_EQ(newer->orphanIdleTicks(), 0);
    EXPECT_TRUE(exits_.empty()) << "a newer controller exists";

    // With the hook cleared, the view leaving its window during destruction cannot call back
    // through it.
    newer->playerView().onWindowDetach = nullptr;
    // This drops the test's reference to the newer controller. Nothing else may keep it alive, or
    // the older one would go on holding back the exit.
    newer.reset();
    scheduler_.advance(5s);  // t = 40 s: the older one's next tick, the latest gone
    EXPECT_EQ(exits_, std::vector<int>{0});
}

TEST_F(QuickLookControllerTest, TheControlBarAppearsWithThePointerAndStaysWhileNothingPlays) {
    auto controller = make();
    PreviewControlsView& bar = controller->controls();
    EXPECT_EQ(bar.alphaValue(), 0) << "invisible until the pointer comes";
    controller->mouseMoved();
    EXPECT_EQ(bar.alphaValue(), 1);
    EXPECT_FALSE(bar.isHidden());
    // The time runs past the idle hide that the pointer move started; with nothing playing it
    // leaves the bar up.
    scheduler_.advance(Controller::kHideControlsDelay + 1s);
    EXPECT_EQ(bar.alphaValue(), 1) << "without a playing core the bar stays";
}

}  // namespace
