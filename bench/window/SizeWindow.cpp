// Gives the newest large top-level window on the X server of DISPLAY the
// size asked for, at the top left, as a user's resize would; for
// window_vs_mpv.sh, where no window manager runs.
//
//   size_window WIDTHxHEIGHT [TIMEOUT_SECONDS]
// Waits up to the timeout (default 20 s) for a mapped top-level window of at
// least 100x100 pixels; exit status 0 once one was resized, 1 otherwise. The
// player sets its own geometry once while it opens, which may come after a
// first resize: the window is resized again until it has kept the size asked
// for 2 s on end (or the timeout ran out).
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
    int width = 0, height = 0;
    if (argc < 2 || std::sscanf(argv[1], "%dx%d", &width, &height) != 2 || width <= 0 || height <= 0) {
        std::fprintf(stderr, "usage: size_window WIDTHxHEIGHT [TIMEOUT_SECONDS]\n");
        return 2;
    }
    const double timeout = argc > 2 ? std::atof(argv[2]) : 20.0;
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (!c || xcb_connection_has_error(c)) return 1;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    // How long the window must keep the size before the job is done.
    constexpr auto kHeld = std::chrono::seconds(2);
    bool resized = false;
    auto heldSince = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, screen->root), nullptr);
        const xcb_window_t* children = tree ? xcb_query_tree_children(tree) : nullptr;
        const int count = tree ? xcb_query_tree_children_length(tree) : 0;
        // Stacking order, bottom first: the last match is the newest on top.
        xcb_window_t found = 0;
        for (int i = 0; i < count; ++i) {
            auto* a = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
            auto* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, children[i]), nullptr);
            if (a && g && a->map_state == XCB_MAP_STATE_VIEWABLE && g->width >= 100 && g->height >= 100) found = children[i];
            std::free(a);
            std::free(g);
        }
        std::free(tree);
        if (found) {
            auto* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, found), nullptr);
            const bool sized = g && g->x == 0 && g->y == 0 && g->width == width && g->height == height;
            std::free(g);
            if (!sized) {
                const std::uint32_t values[] = {0, 0, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
                xcb_configure_window(c, found,
                                     XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                         XCB_CONFIG_WINDOW_HEIGHT,
                                     values);
                xcb_flush(c);
                resized = true;
                heldSince = std::chrono::steady_clock::now();
            } else if (std::chrono::steady_clock::now() - heldSince >= kHeld) {
                xcb_disconnect(c);
                return 0;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    xcb_disconnect(c);
    return resized ? 0 : 1;
}
