/*
 * Runs tests on a private virtual X display and lets them look at and act on the windows there.
 * runOnXvfb ties it together: it starts Xvfb, learns the display number through a pipe, exports
 * DISPLAY, starts openbox if asked and then calls the test body with the display name. The query
 * functions take that name and open a connection of their own for the length of one call, while
 * XTestInput keeps one connection for its lifetime to send key and button events. Failures come
 * back as empty results, false or a failure text; this code throws no exceptions of its own.
 */
#include "brimlo/testing/XServer.hpp"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace brimlo::testing {
namespace {

// How long Xvfb may take to report its display number.
constexpr int kStartTimeoutMs = 20'000;

// A connection for one scope. c is null after a failed connect, so callers need only that one test
// before sending requests.
struct Connection {
    xcb_connection_t* c = nullptr;
    explicit Connection(const std::string& display) {
        c = xcb_connect(display.c_str(), nullptr);
        // xcb_connect reports failure through an error state on the object it returns, and that
        // object still has to be disconnected to be released.
        if (c && xcb_connection_has_error(c)) {
            xcb_disconnect(c);
            c = nullptr;
        }
    }
    ~Connection() {
        if (c) xcb_disconnect(c);
    }
};

// The full path of a program on PATH, or "" (found before forking: the child
// only execs).
std::string findOnPath(const std::string& name) {
    // An unset PATH falls back to the three usual directories. An empty entry, as in
    // "/usr/bin::/bin", stands for the current directory, so it is turned into "." before the name
    // is added.
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        // With no further colon, find gives npos and min cuts it to the string's size; start then
        // becomes size + 1, which ends the loop after the last entry.
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        std::string candidate = dirs.substr(start, end - start);
        if (candidate.empty()) candidate = ".";
        candidate += "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return {};
}

// Starts the program with displayFd (when not -1) as its descriptor 3 and its
// output silenced, in the environment given. The server goes with the thread that started it (the test's main
// thread), also when a time limit or a crash ends the test before the
// destructor runs: a server left behind would hold a display and its memory.
pid_t spawnWithParent(const std::string& program, std::vector<char*>& argv, int displayFd, char** envp) {
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0) return pid;
    // The child: async-signal-safe calls only, up to the exec.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(127);  // the parent went before the request took hold
    // dup2 clears close-on-exec on the copy it makes, but does nothing when both numbers are
    // equal. A pipe end that is already 3 therefore needs the flag cleared by hand, or the exec
    // would close it.
    if (displayFd == 3) {
        fcntl(3, F_SETFD, 0);
    } else if (displayFd >= 0 && dup2(displayFd, 3) < 0) {
        _exit(127);
    }
    const int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
        dup2(devnull, 1);
        dup2(devnull, 2);
        // Closes the spare descriptor but spares 1 and 2, which were just set up, and 3, which may
        // be the display pipe.
        if (devnull > 3) close(devnull);
    }
    execve(program.c_str(), argv.data(), envp);
    // Reached only if the exec fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent, which exit would run and flush a second time.
    _exit(127);
}

// Replies and errors from xcb are malloc'ed and belong to the caller. Wrapping them frees them on
// every return path, and a null pointer is simply not freed.
template <typename T>
std::unique_ptr<T, decltype(&std::free)> owned(T* p) {
    return {p, &std::free};
}

}  // namespace

XvfbServer::XvfbServer(int width, int height) {
    int fds[2];
    // Close-on-exec keeps both original ends out of Xvfb; only the copy at descriptor 3 survives
    // the exec.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        failure_ = "no pipe";
        return;
    }
    const std::string program = findOnPath("Xvfb");
    if (program.empty()) {
        close(fds[0]);
        close(fds[1]);
        failure_ = "Xvfb cannot be started (Debian package xvfb): not found on PATH";
        return;
    }
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    // -noreset keeps the server from resetting when its last client leaves, which happens often
    // here because the query functions connect and disconnect on each call.
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
    std::vector<char*> argv;
    // The pointers lead into the strings of args, so args must be complete before this and stay
    // unchanged until the fork.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The write end goes to the child as descriptor 3, where -displayfd writes.
    const pid_t pid = spawnWithParent(program, argv, fds[1], environ);
    // Saved at once, since the close below may overwrite errno.
    const int spawnError = errno;
    // While the parent held a write end, the read below could never see end of file if Xvfb died.
    // Closed here, a failed exec (exit 127) shows up as an empty number.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        failure_ = "Xvfb cannot be started: " + std::string(std::strerror(spawnError));
        return;
    }
    // Stored before waiting for the number, so the destructor also stops a server that never
    // reports a display.
    pid_ = pid;
    std::string number;
    pollfd pfd{fds[0], POLLIN, 0};
    // The number may arrive in pieces: "1" and then "2\n" are joined to "12\n", and the newline
    // marks it complete.
    for (;;) {
        if (poll(&pfd, 1, kStartTimeoutMs) <= 0) break;
        char buf[32];
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        number.append(buf, static_cast<std::size_t>(n));
        if (number.find('\n') != std::string::npos) break;
    }
    close(fds[0]);
    // Strips the newline, so "99\n" becomes "99" and the display ":99".
    number.erase(std::remove_if(number.begin(), number.end(), [](char ch) { return ch < '0' || ch > '9'; }),
                 number.end());
    if (number.empty()) {
        failure_ = "Xvfb reported no display";
        return;
    }
    display_ = ":" + number;
}

XvfbServer::~XvfbServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    // Reaps the child so that no zombie remains, and waits again if a signal interrupts the call.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

XWindowManager::XWindowManager(const std::string& display) {
    const std::string program = findOnPath("openbox");
    if (program.empty()) return;
    std::vector<std::string> env;
    // The inherited DISPLAY is left out because the new one is appended; with both present, the
    // program might pick the old one.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
    env.push_back("DISPLAY=" + display);
    std::vector<char*> envp;
    // Collected only once env is complete: a growing vector moves its strings and would leave
    // earlier pointers dangling.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string name = "openbox";
    std::vector<char*> argv = {name.data(), nullptr};
    const pid_t pid = spawnWithParent(program, argv, -1, envp.data());
    if (pid > 0) pid_ = pid;
}

XWindowManager::~XWindowManager() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
}

// Returns 1 if the server or the requested window manager is not there, otherwise whatever body
// returns.
int runOnXvfb(int width, int height, bool withWindowManager, const std::function<int(const std::string&)>& body) {
    XvfbServer server(width, height);
    if (!server.running()) {
        std::fprintf(stderr, "Xvfb did not start: %s\n", server.failure().c_str());
        return 1;
    }
    setenv("DISPLAY", server.display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    // Declared after server and so destroyed before it: the window manager is stopped while its
    // display still exists.
    std::optional<XWindowManager> manager;
    if (withWindowManager) {
        manager.emplace(server.display());
        if (!manager->started()) {
            std::fprintf(stderr, "openbox (Debian package openbox) is needed\n");
            return 1;
        }
    }
    return body(server.display());
}

std::vector<std::uint32_t> normalHints(const std::string& display, std::uint32_t window) {
    Connection conn(display);
    if (!conn.c) return {};
    auto reply = owned(xcb_get_property_reply(
        conn.c, xcb_get_property(conn.c, 0, window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 0, 18), nullptr));
    // The property is asked for as 18 words of 32 bits, 72 bytes. A missing, shorter or
    // differently typed one gives an empty vector.
    if (!reply || xcb_get_property_value_length(reply.get()) < 18 * 4) return {};
    const auto* words = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
    return std::vector<std::uint32_t>(words, words + 18);
}

std::optional<std::pair<int, int>> screenPosition(const std::string& display, std::uint32_t window) {
    Connection conn(display);
    if (!conn.c) return std::nullopt;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn.c)).data;
    if (!screen) return std::nullopt;
    // Translates the window's own origin (0, 0) to root coordinates. Its geometry would not do,
    // being relative to the parent, which may be a window manager's frame.
    auto reply = owned(
        xcb_translate_coordinates_reply(conn.c, xcb_translate_coordinates(conn.c, window, screen->root, 0, 0), nullptr));
    if (!reply) return std::nullopt;
    return std::pair<int, int>{reply->dst_x, reply->dst_y};
}

std::optional<XGrab> grabWindow(const std::string& display, std::uint32_t window) {
    Connection conn(display);
    if (!conn.c) return std::nullopt;
    auto geometry = owned(xcb_get_geometry_reply(conn.c, xcb_get_geometry(conn.c, window), nullptr));
    if (!geometry || geometry->width == 0 || geometry->height == 0) return std::nullopt;
    if (geometry->depth != 24 && geometry->depth != 32) return std::nullopt;
    auto image = owned(xcb_get_image_reply(
        conn.c, xcb_get_image(conn.c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, geometry->width, geometry->height, ~0u),
        nullptr));
    if (!image) return std::nullopt;
    // 24 and 32-bit TrueColor on Xvfb: 4 bytes a pixel, B G R X in memory.
    const int length = xcb_get_image_data_length(image.get());
    const std::uint8_t* data = xcb_get_image_data(image.get());
    XGrab grab;
    grab.width = geometry->width;
    grab.height = geometry->height;
    const std::size_t pixels = static_cast<std::size_t>(grab.width) * grab.height;
    // Checked before the copy, which reads 4 bytes for each pixel: a 10 x 10 window needs 400
    // bytes and fills 300 of rgb.
    if (static_cast<std::size_t>(length) < pixels * 4) return std::nullopt;
    grab.rgb.resize(pixels * 3);
    // Swaps B G R X to R G B. Pixel 1 takes its red from data[6], green from data[5] and blue from
    // data[4].
    for (std::size_t i = 0; i < pixels; ++i) {
        grab.rgb[3 * i + 0] = data[4 * i + 2];
        grab.rgb[3 * i + 1] = data[4 * i + 1];
        grab.rgb[3 * i + 2] = data[4 * i + 0];
    }
    return grab;
}

bool movePointer(const std::string& display, std::uint32_t window, int x, int y) {
    Connection conn(display);
    if (!conn.c) return false;
    const auto cookie = xcb_warp_pointer_checked(conn.c, XCB_NONE, window, 0, 0, 0, 0, static_cast<std::int16_t>(x),
                                                 static_cast<std::int16_t>(y));
    // The check waits for the server's answer and yields an error object or null, so null means
    // the pointer was moved.
    return owned(xcb_request_check(conn.c, cookie)) == nullptr;
}

XTestInput::XTestInput(const std::string& display) {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (!c) return;
    // The extension data belongs to the connection's cache and must not be freed, hence no owned
    // here.
    const xcb_query_extension_reply_t* xtest = xcb_connection_has_error(c) ? nullptr : xcb_get_extension_data(c, &xcb_test_id);
    if (!xtest || !xtest->present) {
        xcb_disconnect(c);
        return;
    }
    connection_ = c;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
}

XTestInput::~XTestInput() {
    if (connection_) xcb_disconnect(connection_);
}

std::optional<std::uint8_t> XTestInput::keyCodeOf(std::uint32_t keysym) {
    if (!connection_) return std::nullopt;
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    const int first = setup->min_keycode;
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto map = owned(xcb_get_keyboard_mapping_reply(
        connection_, xcb_get_keyboard_mapping(connection_, setup->min_keycode, static_cast<std::uint8_t>(count)),
        nullptr));
    if (!map || map->keysyms_per_keycode == 0) return std::nullopt;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
    const int per = map->keysyms_per_keycode;
    const int length = xcb_get_keyboard_mapping_keysyms_length(map.get());
    // The reply lists keysyms_per_keycode entries for each keycode in turn. With first 8 and 7 per
    // keycode, index 15 gives 8 + 15 / 7 = 10. A match in a shifted column gives the same keycode,
    // without the modifier it needs.
    for (int i = 0; i < length; ++i) {
        if (syms[i] == keysym) return static_cast<std::uint8_t>(first + i / per);
    }
    return std::nullopt;
}

bool XTestInput::fake(std::uint8_t type, std::uint8_t detail) {
    if (!connection_) return false;
    const auto cookie = xcb_test_fake_input_checked(connection_, type, detail, XCB_CURRENT_TIME, root_, 0, 0, 0);
    if (owned(xcb_request_check(connection_, cookie))) return false;
    // A round trip: the server has acted on the input when this returns.
    owned(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    return true;
}

bool XTestInput::keyDown(std::uint32_t keysym) {
    const auto code = keyCodeOf(keysym);
    return code && fake(XCB_KEY_PRESS, *code);
}

bool XTestInput::keyUp(std::uint32_t keysym) {
    const auto code = keyCodeOf(keysym);
    return code && fake(XCB_KEY_RELEASE, *code);
}

bool XTestInput::buttonDown(int button) {
    // The range is checked before the cast to one byte, which would turn 257 into button 1.
    return button > 0 && button < 256 && fake(XCB_BUTTON_PRESS, static_cast<std::uint8_t>(button));
}

bool XTestInput::buttonUp(int button) {
    return button > 0 && button < 256 && fake(XCB_BUTTON_RELEASE, static_cast<std::uint8_t>(button));
}

bool XTestInput::click(std::uint32_t window, int x, int y, int button) {
    if (!connection_) return false;
    const auto cookie = xcb_warp_pointer_checked(connection_, XCB_NONE, window, 0, 0, 0, 0, static_cast<std::int16_t>(x),
                                                 static_cast<std::int16_t>(y));
    // Waiting for the check puts the pointer in place before the press, so the click lands at x, y
    // of the window.
    if (owned(xcb_request_check(connection_, cookie))) return false;
    return buttonDown(button) && buttonUp(button);
}

std::vector<std::uint32_t> mappedTopLevelWindows(const std::string& display, int minWidth, int minHeight) {
    std::vector<std::pair<int, std::uint32_t>> found;
    Connection conn(display);
    if (!conn.c) return {};
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn.c)).data;
    auto tree = owned(xcb_query_tree_reply(conn.c, xcb_query_tree(conn.c, screen->root), nullptr));
    if (!tree) return {};
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        auto attributes =
            owned(xcb_get_window_attributes_reply(conn.c, xcb_get_window_attributes(conn.c, children[i]), nullptr));
        // A window may vanish between the tree query and this one; its reply is then null and it
        // is skipped.
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
        auto geometry = owned(xcb_get_geometry_reply(conn.c, xcb_get_geometry(conn.c, children[i]), nullptr));
        if (!geometry || geometry->width < minWidth || geometry->height < minHeight) continue;
        found.emplace_back(geometry->width * geometry->height, children[i]);
    }
    // Largest area first: 800 x 600 (480000) comes before 300 x 200 (60000). Windows of equal area
    // keep the server's order, bottom to top in the stack.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::uint32_t> windows;
    for (const auto& f : found) windows.push_back(f.second);
    return windows;
}

}  // namespace brimlo::testing
