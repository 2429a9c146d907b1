// The whole program on a private X server with a small window manager
// (openbox): once the film plays, the player window's size hints carry the
// film's aspect (the menu bar as the base size), and a resize asked of the
// window manager keeps the picture's shape; back on the welcome screen the
// hints carry neither the aspect nor its base.
#include "program/PlayerOnX.hpp"

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Connection {
    explicit Connection(const std::string& display) : c(xcb_connect(display.c_str(), nullptr)) {}
    ~Connection() { xcb_disconnect(c); }
    bool ok() const { return c && !xcb_connection_has_error(c); }
    xcb_connection_t* c;
};

template <class T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

std::string windowName(xcb_connection_t* c, xcb_window_t w) {
    Reply<xcb_get_property_reply_t> r(
        xcb_get_property_reply(c, xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_ATOM_ANY, 0, 256), nullptr), &std::free);
    if (!r) return {};
    return std::string(static_cast<const char*>(xcb_get_property_value(r.get())),
                       static_cast<std::size_t>(xcb_get_property_value_length(r.get())));
}

// The client window whose name holds `name`, below the root (framed by the window manager).
std::optional<xcb_window_t> findClient(xcb_connection_t* c, xcb_window_t parent, const std::string& name, int depth = 0) {
    if (depth > 3) return std::nullopt;
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, parent), nullptr), &std::free);
    if (!tree) return std::nullopt;
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        if (windowName(c, children[i]).find(name) != std::string::npos) return children[i];
        if (auto below = findClient(c, children[i], name, depth + 1)) return below;
    }
    return std::nullopt;
}

std::pair<int, int> windowSize(xcb_connection_t* c, xcb_window_t w) {
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr), &std::free);
    return g ? std::pair<int, int>{g->width, g->height} : std::pair<int, int>{0, 0};
}

constexpr std::uint32_t kAspectFlag = 1u << 7;
constexpr std::uint32_t kBaseSizeFlag = 1u << 8;

// The film's window once its size hints carry an aspect (and the base size
// with it, when asked), with those hints.
struct HintedWindow {
    xcb_window_t client = 0;
    std::vector<std::uint32_t> hints;
};
void waitForAspect(PlayerOnX& run, const Connection& conn, const std::string& film, bool withBase, HintedWindow& out) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(conn.c)).data->root;
    ASSERT_TRUE(run.player->waitUntil([&] {
        const std::optional<xcb_window_t> client = findClient(conn.c, root, film);
        if (!client) return false;
        out = {*client, brimlo::testing::normalHints(run.x.display(), *client)};
        return !out.hints.empty() && (out.hints[0] & kAspectFlag) && (!withBase || (out.hints[0] & kBaseSizeFlag));
    })) << "the window's size hints carry an aspect; log:\n"
        << run.logText();
}

}  // namespace

TEST(ProgramWindow, ThePictureKeepsItsShapeWhenTheWindowIsResized) {
    PlayerOnX run(1600, 1000, true);
    const auto film = run.scratch.copyOf("h264_aac_30s.mp4");  // 160 × 120
    ASSERT_NO_FATAL_FAILURE(run.start({film.string()}));
    ChildProgram& player = *run.player;
    ASSERT_TRUE(player.waitUntil([&] { return run.count("[UI] 窗口贴合视频比例") >= 1; })) << run.logText();

    Connection conn(run.x.display());
    ASSERT_TRUE(conn.ok());
    HintedWindow window;
    ASSERT_NO_FATAL_FAILURE(waitForAspect(run, conn, "h264_aac_30s.mp4", false, window));
    const xcb_window_t client = window.client;
    const std::vector<std::uint32_t>& hints = window.hints;
    EXPECT_EQ(hints[11] * 120, hints[12] * 160) << "minimum aspect " << hints[11] << "/" << hints[12];
    EXPECT_EQ(hints[13] * 120, hints[14] * 160) << "maximum aspect " << hints[13] << "/" << hints[14];
    ASSERT_TRUE(hints[0] & kBaseSizeFlag);
    const int menuBar = static_cast<int>(hints[16]);
    EXPECT_EQ(hints[15], 0u);
    EXPECT_GT(menuBar, 0) << "the menu bar is the base: the ratio is the picture's";

    // The fit has ended once the window has the film's shape at its fitted
    // width and holds still for longer than the animation lasts.
    const auto filmShaped = [&](std::pair<int, int> size) {
        return size.first > 0 && std::abs(size.first * 120 - (size.second - menuBar) * 160) <= 160;
    };
    std::pair<int, int> last{-1, -1};
    int still = 0;
    ASSERT_TRUE(player.waitUntil([&] {
        const auto size = windowSize(conn.c, client);
        still = size == last ? still + 1 : 0;
        last = size;
        return size.first > 700 && filmShaped(size) && still >= 15;
    })) << "size "
        << last.first << "x" << last.second;

    // The person drags the window narrower and far too flat: the window manager keeps the shape.
    // Asked again now and then, as a drag goes on: a window manager busy
    // with the window's own configure may drop one request.
    const std::uint32_t size[] = {700, 300};
    std::pair<int, int> now;
    int polls = 0;
    EXPECT_TRUE(player.waitUntil([&] {
        if (polls++ % 25 == 0) {
            xcb_configure_window(conn.c, client, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
            xcb_flush(conn.c);
        }
        now = windowSize(conn.c, client);
        return now.first <= 700 && filmShaped(now);
    })) << "size " << now.first << "x" << now.second;
    EXPECT_NEAR(double(now.first) / (now.second - menuBar), 160.0 / 120.0, 0.02);

    ASSERT_TRUE(player.signal(SIGTERM));
    EXPECT_TRUE(player.waitForExit());
}

// A file that fails to open after the film ends the session: the window goes
// back to the welcome screen, whose shape is its own. The aspect and the base
// size written with it both leave the hints; a base left behind would make
// the window manager size the window by steps measured from the menu bar.
TEST(ProgramWindow, TheWelcomeScreenTakesTheAspectAndItsBaseSizeAway) {
    PlayerOnX run(1600, 1000, true);
    const auto film = run.scratch.copyOf("h264_aac_30s.mp4");
    const auto broken = run.scratch.path() / "broken.mp4";
    std::ofstream(broken) << "this is no film";
    // QX_SEQOPEN2: 2 s into playback the engine opens the broken file.
    ASSERT_NO_FATAL_FAILURE(run.start({film.string()}, {{"QX_SEQOPEN2", broken.string()}}));
    ChildProgram& player = *run.player;
    const auto& log = run.log;

    Connection conn(run.x.display());
    ASSERT_TRUE(conn.ok());
    HintedWindow window;
    ASSERT_NO_FATAL_FAILURE(waitForAspect(run, conn, "h264_aac_30s.mp4", true, window));
    const xcb_window_t client = window.client;
    std::vector<std::uint32_t> hints = window.hints;
    const std::uint32_t menuBar = hints[16];

    // The same X window shows the welcome screen once the failure (engine
    // state 6) is handled.
    ASSERT_TRUE(player.waitUntil([&] { return fileText(log).find("[UI] 引擎状态 6") != std::string::npos; }))
        << "the broken file failed; log:\n" << fileText(log);
    ASSERT_TRUE(player.waitUntil([&] {
        hints = brimlo::testing::normalHints(run.x.display(), client);
        return !hints.empty() && !(hints[0] & kAspectFlag);
    })) << "the aspect went with the session; log:\n"
        << fileText(log);
    // Whatever Qt and the lock write next settles within this wait.
    player.waitUntil([] { return false; }, std::chrono::milliseconds(1500));
    hints = brimlo::testing::normalHints(run.x.display(), client);
    ASSERT_FALSE(hints.empty());
    EXPECT_FALSE(hints[0] & kAspectFlag);
    EXPECT_FALSE((hints[0] & kBaseSizeFlag) && hints[15] == 0 && hints[16] == menuBar)
        << "the menu bar's base size stayed behind: " << hints[15] << "x" << hints[16];

    ASSERT_TRUE(player.signal(SIGTERM));
    EXPECT_TRUE(player.waitForExit());
}
