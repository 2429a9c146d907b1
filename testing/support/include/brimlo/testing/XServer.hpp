// A private X server for the window tests, and what they need of it: Xvfb
// started on a free display number (it picks one and reports it through
// -displayfd), and pictures read back from the server with GetImage, so a
// test sees what the server would put on a screen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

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

// The mapped top-level windows (children of the root) of at least the given
// size, largest first.
std::vector<std::uint32_t> mappedTopLevelWindows(const std::string& display, int minWidth = 2, int minHeight = 2);

}  // namespace brimlo::testing
