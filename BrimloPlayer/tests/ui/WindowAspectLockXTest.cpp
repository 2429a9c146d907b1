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

#include <xcb/xcb.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

constexpr std::uint32_t kAspectFlag = 1u << 7;
constexpr std::uint32_t kBaseSizeFlag = 1u << 8;

std::string gDisplay;

void settle(int ms) {
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

// WM_NORMAL_HINTS as its 18 words (ICCCM 4.1.2.3), read over a connection of the test's own.
std::vector<std::uint32_t> normalHints(std::uint32_t window) {
    xcb_connection_t* c = xcb_connect(gDisplay.c_str(), nullptr);
    std::vector<std::uint32_t> words;
    xcb_get_property_reply_t* r = xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 0, 18), nullptr);
    if (r && xcb_get_property_value_length(r) >= 18 * 4) {
        const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r));
        words.assign(v, v + 18);
    }
    std::free(r);
    xcb_disconnect(c);
    return words;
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
    std::vector<std::uint32_t> hints = normalHints(id);
    ASSERT_FALSE(hints.empty());
    EXPECT_TRUE(hints[0] & kAspectFlag);
    ASSERT_TRUE(hints[0] & kBaseSizeFlag);
    EXPECT_EQ(hints[15], 0u);
    EXPECT_EQ(hints[16], 25u) << "the menu bar is the base";

    lock.lock(&window, std::nullopt, 0);
    settle(200);
    hints = normalHints(id);
    ASSERT_FALSE(hints.empty());
    EXPECT_FALSE(hints[0] & kAspectFlag);
    EXPECT_FALSE(hints[0] & kBaseSizeFlag) << "base " << hints[15] << "x" << hints[16] << " stayed behind";
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    brimlo::testing::XvfbServer x(1280, 800);
    if (!x.running()) {
        std::fprintf(stderr, "Xvfb did not start: %s\n", x.failure().c_str());
        return 1;
    }
    gDisplay = x.display();
    ::setenv("DISPLAY", gDisplay.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    pid_t wm = -1;
    std::string program = "openbox";
    std::vector<char*> wmArgs = {program.data(), nullptr};
    if (posix_spawnp(&wm, "openbox", nullptr, nullptr, wmArgs.data(), environ) != 0) {
        std::fprintf(stderr, "openbox (Debian package openbox) is needed\n");
        return 1;
    }
    int result = 0;
    {
        QApplication app(argc, argv);
        result = RUN_ALL_TESTS();
    }
    ::kill(wm, SIGTERM);
    int status = 0;
    ::waitpid(wm, &status, 0);
    return result;
}
