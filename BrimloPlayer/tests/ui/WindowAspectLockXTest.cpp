// The aspect lock on a real X window: a private X server (Xvfb) with the
// small window manager the whole-program window test uses (openbox), Qt on
// its xcb platform. Locking writes the aspect with the menu bar as the base
// size; unlocking takes both away again, even when nothing else (a rewrite of
// the hints by Qt) would.
#include "ui/WindowAspectLock.hpp"

#include "brimlo/testing/XServer.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kAspectFlag = 1u << 7;
constexpr std::uint32_t kBaseSizeFlag = 1u << 8;

std::string gDisplay;

void settle(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

TEST(WindowAspectLockX, UnlockingTakesTheAspectAndTheBaseSizeItWroteAway) {
    ASSERT_TRUE(WindowAspectLock::supported());
    QWidget window;
    window.resize(480, 300);
    window.show();
    settle(300);
    const auto id = static_cast<std::uint32_t>(window.winId());

    WindowAspectLock lock;
    lock.lock(&window, QSize(16, 9), 25);
    settle(200);
    std::vector<std::uint32_t> hints = brimlo::testing::normalHints(gDisplay, id);
    ASSERT_FALSE(hints.empty());
    EXPECT_TRUE(hints[0] & kAspectFlag);
    ASSERT_TRUE(hints[0] & kBaseSizeFlag);
    EXPECT_EQ(hints[15], 0u);
    EXPECT_EQ(hints[16], 25u) << "the menu bar is the base";

    lock.lock(&window, std::nullopt, 0);
    settle(200);
    hints = brimlo::testing::normalHints(gDisplay, id);
    ASSERT_FALSE(hints.empty());
    EXPECT_FALSE(hints[0] & kAspectFlag);
    EXPECT_FALSE(hints[0] & kBaseSizeFlag) << "base " << hints[15] << "x" << hints[16] << " stayed behind";
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return brimlo::testing::runOnXvfb(1280, 800, true, [&](const std::string& display) {
        gDisplay = display;
        QApplication app(argc, argv);
        return RUN_ALL_TESTS();
    });
}
