// A person at the keyboard, against the real engine on fixture files, under
// the offscreen platform: the arrow keys move the position, Up and Down step
// the volume, Space pauses and resumes, and a file that is not there leaves
// the window on its empty state in words. Also the window's own alert box: a
// failure that arrives while one is up does not stack a second.
#include "ui/PlayerViewController.hpp"

#include "engine/PlayerEngineBinding.hpp"
#include "recents/ResumeSaveQueue.hpp"
#include "support/LocalizedText.hpp"
#include "ui/PlayerView.hpp"
#include "ui/PlayerWindowController.hpp"
#include "ui/QtTestSupport.hpp"
#include "ui/WelcomeWindow.hpp"

#include "BrimloPlayerZovudArod/QXPlayerErrors.hpp"
#include "brimlo/testing/Fixtures.hpp"
#include "brimlo/testing/GpuDrain.hpp"
#include "brimlo/testing/HostBundle.hpp"
#include "platform/Bundle.hpp"
#include "platform/GpuCommandBuffer.hpp"
#include "platform/GpuDevice.hpp"
#include "platform/UserDefaults.hpp"

#include <QApplication>
#include <QMessageBox>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace {

class KeyboardPlayback : public ::testing::Test {
protected:
    KeyboardPlayback() {
        // This run's checkpoints are process-wide: a fixture an earlier test
        // played would resume where that test left it.
        PlayerResumePositions::latestCheckpoints().clear();
        brimlo::testing::useEnglishHostBundle();
        setTextLookup([](std::string_view key) { return platform::localizedString(std::string(key)); });
        PlayerViewController::Dependencies d;
        d.engineFactory = &factory;
        d.defaults = &defaults;
        d.makeWelcome = [this](QWidget* root) -> std::shared_ptr<WelcomeScreen> {
            auto* screen = new WelcomeWindow(root, defaults);
            welcome = screen;
            return std::shared_ptr<WelcomeScreen>(screen, [](WelcomeScreen*) {});
        };
        window = PlayerWindowController::create(false, false, std::move(d));
        vc = &window->playerVC();
        window->window()->show();
    }
    ~KeyboardPlayback() override {
        window.reset();
        brimlo::testing::drainSharedDevice();
        resumeSaveQueue()->sync([] {});
        setTextLookup({});
    }

    PlayerEngine& core() { return *vc->core(); }
    void key(Qt::Key k) { QTest::keyClick(&vc->playerView(), k); }
    bool openFixture(const char* name) {
        vc->open(platform::Url::fileURL(brimlo::testing::fixturePath(name).string()));
        return waitUntil([&] { return core().state() == PlayerEngineState::playing; }, 30000);
    }

    brimlo::testing::ScratchDir scratch;
    platform::UserDefaults defaults{scratch.path() / "defaults.json"};
    PlayerEngineBindingFactory factory;
    WelcomeWindow* welcome = nullptr;
    std::shared_ptr<PlayerWindowController> window;
    PlayerViewController* vc = nullptr;
};

TEST_F(KeyboardPlayback, ArrowsSeekSpacePausesAndResumesAndUpDownStepTheVolume) {
    ASSERT_TRUE(openFixture("h264_aac_6s.mp4"));
    ASSERT_LT(core().position(), 2.0);

    key(Qt::Key_Right);
    EXPECT_TRUE(waitUntil([&] { return core().position() >= 3.5; }, 10000))
        << "Right moves 5 s on; position " << core().position();
    // Left within 2 s counts from the last target, not from where playback stands.
    key(Qt::Key_Left);
    EXPECT_TRUE(waitUntil([&] { return core().position() < 2.5; }, 10000))
        << "Left moves 5 s back; position " << core().position();

    key(Qt::Key_Space);
    EXPECT_TRUE(waitUntil([&] { return core().state() == PlayerEngineState::paused; }, 5000));
    const double pausedAt = core().position();
    waitUntil([] { return false; }, 400);
    EXPECT_NEAR(core().position(), pausedAt, 0.05) << "paused means the position stands";
    key(Qt::Key_Space);
    EXPECT_TRUE(waitUntil([&] { return core().state() == PlayerEngineState::playing; }, 5000));
    EXPECT_EQ(core().playbackRate(), 1.0) << "a tap never speeds up";

    EXPECT_FLOAT_EQ(core().volume(), 1.0f);
    key(Qt::Key_Down);
    key(Qt::Key_Down);
    EXPECT_NEAR(core().volume(), 0.90f, 1e-4);
    EXPECT_NEAR(vc->chromePresentation().volumePercent, 90.0, 1e-2);
    key(Qt::Key_Up);
    key(Qt::Key_Up);
    key(Qt::Key_Up);  // at 100 %: the boost is asked for, not given
    EXPECT_NEAR(core().volume(), 1.0f, 1e-4);
    EXPECT_TRUE(vc->volumeBoost().prompted());
    key(Qt::Key_Up);  // the second press unlocks it
    EXPECT_NEAR(core().volume(), 1.05f, 1e-4);

    QTest::keyClick(&vc->playerView(), Qt::Key_M);
    EXPECT_TRUE(core().isMuted());
    QTest::keyClick(&vc->playerView(), Qt::Key_BracketRight);
    EXPECT_DOUBLE_EQ(core().playbackRate(), 1.25);
}

TEST_F(KeyboardPlayback, AMissingFileLeavesTheEmptyStateInWords) {
    const std::string missing = (scratch.path() / "gone.mp4").string();
    vc->open(platform::Url::fileURL(missing));
    ASSERT_TRUE(waitUntil([&] { return vc->shownFailureReason().has_value(); }, 30000));
    ASSERT_NE(welcome, nullptr);
    EXPECT_FALSE(welcome->isHidden());
    std::string texts;
    for (const auto& text : welcome->welcomeView().visibleTexts()) texts += text + "\n";
    EXPECT_NE(texts.find("Can't play this file\n"), std::string::npos) << texts;
    EXPECT_NE(texts.find("The file could not be opened."), std::string::npos) << texts;
    EXPECT_EQ(texts.find("emptyState."), std::string::npos) << texts;
    EXPECT_EQ(vc->lastFailedOpenURL(), platform::Url::fileURL(missing));

    // The file arrives; Retry plays it.
    std::filesystem::copy_file(brimlo::testing::fixturePath("h264_aac_6s.mp4"), missing);
    ASSERT_NE(welcome->welcomeView().failureRetryButton(), nullptr);
    EXPECT_TRUE(welcome->welcomeView().failureRetryButton()->isEnabled());
    welcome->welcomeView().failureRetryClicked();
    EXPECT_TRUE(waitUntil([&] { return core().state() == PlayerEngineState::playing; }, 30000));
    EXPECT_TRUE(welcome->isHidden());
}

TEST_F(KeyboardPlayback, AFailureWhileTheAlertIsUpReplacesItsTextInsteadOfStacking) {
    platform::Error error;
    error.domain = "BrimloPlayer";
    error.code = -30;
    error.userInfo[QXPlayerErrorDiagnosisKey] = std::string("subtitleLoad");
    error.userInfo[QXPlayerErrorTerminalKey] = false;
    error.localizedDescription = "first";
    vc->playerCoreDidFailWithError(core(), error);
    error.localizedDescription = "second";
    vc->playerCoreDidFailWithError(core(), error);
    // Both alerts are queued for after their callbacks.
    waitUntil([&] {
        const auto shown = window->window()->findChildren<QMessageBox*>();
        return !shown.isEmpty() && shown.front()->informativeText() == "second";
    });
    drainEvents();
    const auto boxes = window->window()->findChildren<QMessageBox*>();
    ASSERT_EQ(boxes.size(), 1);
    EXPECT_TRUE(boxes[0]->isVisible());
    EXPECT_EQ(boxes[0]->text().toStdString(), "This file could not be played");
    EXPECT_EQ(boxes[0]->informativeText().toStdString(), "second");
    EXPECT_EQ(boxes[0]->windowModality(), Qt::WindowModal) << "attached to its window";
    boxes[0]->accept();
}

}  // namespace
