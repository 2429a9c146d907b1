// A display link made by the host view for the engine: a callback on the main
// thread at the refresh rate of the screen the view is on. It starts paused;
// destroying it stops it for good (no tick runs after the destructor returns).
#pragma once

#include <cstdint>
#include <functional>

struct DisplayLinkTick {
    std::int64_t timestampMicros = 0;        // uptime clock: when this tick was due
    std::int64_t targetTimestampMicros = 0;  // uptime clock: when the frame it prepares shows
    double refreshRate = 0;                  // hertz of the grid this tick belongs to
};

class PlayerDisplayLink {
public:
    virtual ~PlayerDisplayLink() = default;
    virtual void setPaused(bool paused) = 0;
    virtual bool isPaused() const = 0;
    // The rate the link ticks at now (follows the view's screen).
    virtual double refreshRate() const = 0;
};

using DisplayLinkCallback = std::function<void(const DisplayLinkTick&)>;
