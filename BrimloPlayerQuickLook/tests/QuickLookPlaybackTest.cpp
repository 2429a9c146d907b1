// The preview controller with the real engine, in a window of Qt's offscreen
// platform: a film plays with its pictures shown and the display kept awake,
// an audio-only file never keeps the display awake, and what the engine
// reports reaches the screen (its failure text before the generic one,
// non-terminal errors only in the log).
#include "QuickLookPreviewViewController.hpp"

#include "brimlo/testing/Fixtures.hpp"

#include "platform/Bundle.hpp"

#include <QCoreApplication>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Controller = QuickLookPreviewViewController;
using namespace std::chrono_literals;

bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds guard = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (done()) return true;
    }
    return false;
}

// Counts the assertions taken and given back.
struct SleepLedger {
    std::mutex mutex;
    int created = 0;
    int released = 0;
    QXPlaybackSleepOperations operations() {
        return {[this](const std::string&, std::uint32_t* id) {
                    std::lock_guard lock(mutex);
                    *id = static_cast<std::uint32_t>(++created);
                    return 0;
                },
                [this](std::uint32_t) {
                    std::lock_guard lock(mutex);
                    ++released;
                    return 0;
                }};
    }
    std::pair<int, int> counts() {
        std::lock_guard lock(mutex);
        return {created, released};
    }
};

// A window holding the controller's view, as the host makes it.
class PreviewWindow {
public:
    explicit PreviewWindow(Controller& controller) : controller_(controller) {
        auto* layout = new QVBoxLayout(&window_);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(&controller.playerView());
        window_.resize(320, 240);
        window_.show();
    }
    ~PreviewWindow() { controller_.playerView().setParent(nullptr); }

private:
    Controller& controller_;
    QWidget window_;
};

class QuickLookPlaybackTest : public ::testing::Test {
protected:
    std::shared_ptr<Controller> make(bool controlsPinned = false) {
        auto env = Controller::systemEnvironment();
        env.exitProcess = [](int) { ADD_FAILURE() << "nothing ends the process here"; };
        env.sleepOperations = ledger_.operations();
        env.controlsPinned = controlsPinned;
        auto controller = Controller::create(std::move(env));
        controller->loadView();
        return controller;
    }
    void waitForSleepQueue() { QXPlaybackSleepController(QXPlaybackSleepOperations{}).waitUntilIdle(); }

    SleepLedger ledger_;
};

TEST_F(QuickLookPlaybackTest, AFilmPlaysWithItsPicturesShownAndTheDisplayKeptAwake) {
    auto controller = make();
    PreviewWindow window(*controller);
    std::optional<std::optional<platform::Error>> answer;
    // A film long enough to be still playing when a slow machine reaches the
    // checks below (its end would release the display assertion early).
    controller->preparePreviewOfFileAtURL(platform::Url::fileURL(brimlo::testing::fixturePath("h264_aac_30s.mp4")),
                                          [&](const std::optional<platform::Error>& e) { answer = e; });
    ASSERT_TRUE(answer) << "with a window the request is answered at once";
    EXPECT_FALSE(*answer);
    ASSERT_NE(controller->core(), nullptr);

    ASSERT_TRUE(spinUntil([&] { return controller->core()->isPlaying() && controller->core()->position() > 0.5; }));
    ASSERT_TRUE(spinUntil([&] { return !controller->playerView().shownImage().isNull(); })) << "a picture was shown";
    EXPECT_EQ(controller->controls().playButton().symbolName(), "pause.fill");
    EXPECT_EQ(controller->controls().durationLabel().text(), "0:30");
    EXPECT_TRUE(controller->controls().slider().isEnabled());
    waitForSleepQueue();
    EXPECT_EQ(ledger_.counts(), std::make_pair(1, 0)) << "video playing keeps the display awake";

    // Back past the start (a slow machine may be well into the film by now):
    // the label shows 0:00 at once and the knob goes to 0.
    controller->controls().onSeekBy(-30);
    EXPECT_EQ(controller->controls().positionLabel().text(), "0:00");
    EXPECT_EQ(controller->controls().slider().value(), 0);

    // Tearing down a playing preview: idle is reported while it stops.
    controller->viewWillDisappear();
    EXPECT_EQ(controller->core(), nullptr);
    EXPECT_EQ(controller->controls().playButton().symbolName(), "play.fill");
    waitForSleepQueue();
    EXPECT_EQ(ledger_.counts(), std::make_pair(1, 1));
}

TEST_F(QuickLookPlaybackTest, AudioOnlyPlaybackNeverKeepsTheDisplayAwake) {
    auto controller = make();
    PreviewWindow window(*controller);
    controller->preparePreviewOfFileAtURL(platform::Url::fileURL(brimlo::testing::fixturePath("mp3.mp3")),
                                          [](const auto&) {});
    ASSERT_TRUE(spinUntil([&] { return controller->core() && controller->core()->isPlaying(); }));
    EXPECT_TRUE(controller->core()->mediaStatus().audioOnlySession());
    waitForSleepQueue();
    EXPECT_EQ(ledger_.counts().first, 0);
}

TEST_F(QuickLookPlaybackTest, TheEnginesFailureTextWinsOverTheGenericOne) {
    auto controller = make();
    PreviewWindow window(*controller);
    const auto missing = platform::Url::fileURL("/nonexistent/quicklook/film.mkv");
    controller->preparePreviewOfFileAtURL(missing, [](const auto&) {});
    ASSERT_NE(controller->core(), nullptr);
    QXPlayerCore& core = *controller->core();

    platform::Error warning{"QXPlayerError", 1, "A read went wrong.", {{QXPlayerErrorTerminalKey, false}}};
    controller->playerCoreDidFailWithError(core, warning);
    EXPECT_FALSE(controller->shownFailureText()) << "a non-terminal error is only logged";

    // The engine's own report of the missing file, then its failed state.
    ASSERT_TRUE(spinUntil([&] { return core.state() == QXPlayerState::QXPlayerStateFailed; }));
    const auto engineText = controller->shownFailureText();
    ASSERT_TRUE(engineText);
    EXPECT_EQ(*engineText, platform::localizedString("error.openFailed"));
    EXPECT_EQ(controller->controls().playButton().symbolName(), "play.fill");

    // A failed state without an engine text shows the preview's own.
    controller->preparePreviewOfFileAtURL(missing, [](const auto&) {});
    EXPECT_FALSE(controller->shownFailureText()) << "a new request hides the old failure";
    controller->playerCoreDidChangeState(*controller->core(), QXPlayerState::QXPlayerStateFailed);
    const auto generic = controller->shownFailureText();
    ASSERT_TRUE(generic);
    EXPECT_EQ(*generic, platform::localizedString("quicklook.error.playbackFailed"));
    EXPECT_NE(*generic, "quicklook.error.playbackFailed");

    // A missing error flag counts as terminal; another core's reports are ignored.
    platform::Error unflagged{"QXPlayerError", 2, "Something ended playback.", {}};
    controller->playerCoreDidFailWithError(*controller->core(), unflagged);
    EXPECT_EQ(controller->shownFailureText(), std::optional<std::string>("Something ended playback."));

    // A text too long for the window keeps its start and its end.
    std::string longText = "Start of a long message";
    while (longText.size() < 400) longText += " with more words";
    longText += " and its end.";
    controller->playerCoreDidFailWithError(*controller->core(), {"QXPlayerError", 3, longText, {}});
    EXPECT_EQ(controller->shownFailureText(), longText);
    ASSERT_NE(controller->errorLabel(), nullptr);
    const std::string shown = controller->errorLabel()->text();
    EXPECT_LT(shown.size(), longText.size());
    EXPECT_EQ(shown.rfind("Start of", 0), 0u) << shown;
    EXPECT_NE(shown.find("\u2026"), std::string::npos) << shown;
    EXPECT_EQ(shown.substr(shown.size() - 8), "its end.") << shown;
}

// While a film plays, the idle hide after the last pointer move fades the
// bar, unless it is pinned; a pinned bar is up once playback started.
TEST_F(QuickLookPlaybackTest, APinnedBarStaysUpWhilePlaying) {
    struct Case {
        bool pinned;
        double alphaAfterIdleHide;
    };
    for (const Case c : {Case{false, 0}, Case{true, 1}}) {
        SCOPED_TRACE(c.pinned ? "pinned" : "not pinned");
        auto controller = make(c.pinned);
        PreviewWindow window(*controller);
        controller->preparePreviewOfFileAtURL(
            platform::Url::fileURL(brimlo::testing::fixturePath("h264_aac_30s.mp4")), [](const auto&) {});
        PreviewControlsView& bar = controller->controls();
        // The bar has heard of playback once its button shows pause.
        ASSERT_TRUE(spinUntil([&] { return bar.playButton().symbolName() == "pause.fill"; }));
        if (c.pinned) {
            EXPECT_EQ(bar.alphaValue(), 1) << "up without a pointer";
        }
        controller->mouseMoved();
        EXPECT_EQ(bar.alphaValue(), 1);
        ASSERT_TRUE(controller->core()->isPlaying());
        controller->hideControlsIfPlaying();
        EXPECT_EQ(bar.alphaValue(), c.alphaAfterIdleHide);
        controller->viewWillDisappear();
    }
}

}  // namespace
