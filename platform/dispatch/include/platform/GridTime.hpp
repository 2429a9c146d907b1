// Grid arithmetic of repeating timers and display links: fires fall on
// start + k * period, and a late fire moves to the next future point instead
// of catching up with every missed one.
#pragma once

#include <cstdint>

namespace platform {

// The first grid point strictly after now, for a grid from start with the
// given period (any one unit; the timers use µs). Before the start: the start.
// A period of zero or less: now.
constexpr std::int64_t nextGridPoint(std::int64_t start, std::int64_t period, std::int64_t now) {
    if (period <= 0) return now;
    if (now < start) return start;
    return start + ((now - start) / period + 1) * period;
}

}  // namespace platform
