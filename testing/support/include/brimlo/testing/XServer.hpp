// A private X server for the window tests, and what they need of it: Xvfb
// started on a free display number (it picks one and reports it through
// -displayfd), a small window manager on it, the main of a test program run
// on one, the size hints a window carries, pictures read back from the server with GetImage, so a test
// sees what the server would put on a screen, and a person's input: pointer
// moves, and keys and clicks through the server's test extension.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

struct xcb_connection_t;

namespace brimlo::testing {

class XvfbServer {
public:
    // Starts Xvfb with one screen of the size given (24-bit colour).
    explicit XvfbServer(int width = 1920, int height = 1080);
    // Stops the server it started. The server also ends with the thread that
    // started it (a test stopped by its time limit leaves none behind).
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    // False when Xvfb is missing or did not come up (why: failure()).
    bool running() const { return pid_ > 0 && !display_.empty(); }
    const std::string& failure() const { return failure_; }
    // The display name for DISPLAY (":N").
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
    std::string failure_;
};

// A small window manager (openbox) on the display, for tests of what a window
// asks of one (size hints, resizes); it ends with this object, and with the
// thread that started it.
class XWindowManager {
public:
    explicit XWindowManager(const std::string& display);
    ~XWindowManager();
    XWindowManager(const XWindowManager&) = delete;
    XWindowManager& operator=(const XWindowManager&) = delete;

    // False when openbox is missing or could not be started.
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

// The main of a test program whose tests run on a private X server: starts
// Xvfb of the size given (and a window manager on it when asked), points
// DISPLAY at it and Qt at its xcb platform, and returns what body returns,
// given the display's name. 1, with the reason on standard error, when the
// server or the window manager does not start. Both end when body returns.
int runOnXvfb(int width, int height, bool withWindowManager, const std::function<int(const std::string&)>& body);

// WM_NORMAL_HINTS of the window as its 18 words (ICCCM 4.1.2.3), read over a
// connection of its own; empty when the window has none.
std::vector<std::uint32_t> normalHints(const std::string& display, std::uint32_t window);

// Where the window's top-left corner lies on the screen (root coordinates),
// or nothing when the window cannot be read.
std::optional<std::pair<int, int>> screenPosition(const std::string& display, std::uint32_t window);

// An RGB picture read from the X server, row 0 at the top.
struct XGrab {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;  // 3 bytes a pixel
    const std::uint8_t* at(int x, int y) const { return rgb.data() + 3 * (static_cast<std::size_t>(y) * width + x); }
};

// What the window shows (children of the same depth included), or nothing
// when it cannot be read (no such window, unmapped, not 24/32-bit TrueColor).
std::optional<XGrab> grabWindow(const std::string& display, std::uint32_t window);

// Moves the pointer to a point of the window (its own coordinates), as a
// user's move would: the server sends the motion to whatever lies there.
bool movePointer(const std::string& display, std::uint32_t window, int x, int y);

// Keys and pointer buttons through the X server's test extension (XTEST), as
// a person's keyboard and mouse give them: the server sends them to the
// window with the keyboard focus (or under the pointer) and repeats a held
// key with its own auto-repeat, so a program sees what a person's hands
// would make it see. Holds its own connection: the server lets go of the keys
// and buttons a connection still holds when it closes, so they stay down
// until released here or until this object goes.
class XTestInput {
public:
    explicit XTestInput(const std::string& display);
    ~XTestInput();
    XTestInput(const XTestInput&) = delete;
    XTestInput& operator=(const XTestInput&) = delete;

    // False when the server cannot be reached or has no XTEST.
    bool connected() const { return connection_ != nullptr; }

    // A key by its keysym (X11/keysymdef.h: the XK_ values below), on
    // whichever key the server's keyboard map puts it; false when the map
    // has none or the server refused. Each call waits for the server to have
    // taken it.
    bool keyDown(std::uint32_t keysym);
    bool keyUp(std::uint32_t keysym);
    // A pointer button (1 the left) where the pointer is.
    bool buttonDown(int button = 1);
    bool buttonUp(int button = 1);
    // Moves the pointer to a point of the window (its own coordinates), then
    // presses and releases the button there.
    bool click(std::uint32_t window, int x, int y, int button = 1);

private:
    std::optional<std::uint8_t> keyCodeOf(std::uint32_t keysym);
    bool fake(std::uint8_t type, std::uint8_t detail);

    xcb_connection_t* connection_ = nullptr;
    std::uint32_t root_ = 0;
};

// The keysyms the tests press (X11/keysymdef.h).
namespace keysym {
inline constexpr std::uint32_t space = 0x0020;
inline constexpr std::uint32_t left = 0xff51;
inline constexpr std::uint32_t up = 0xff52;
inline constexpr std::uint32_t right = 0xff53;
inline constexpr std::uint32_t down = 0xff54;
inline constexpr std::uint32_t escape = 0xff1b;
inline constexpr std::uint32_t returnKey = 0xff0d;
}  // namespace keysym

// The mapped top-level windows (children of the root) of at least the given
// size, largest first.
std::vector<std::uint32_t> mappedTopLevelWindows(const std::string& display, int minWidth = 2, int minHeight = 2);

}  // namespace brimlo::testing
