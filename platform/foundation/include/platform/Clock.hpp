// The monotonic uptime clock every engine timestamp and deadline uses:
// CLOCK_MONOTONIC in microseconds, behind one function that tests may override.
#pragma once

#include <cstdint>
#include <functional>

namespace platform::clock {

// Microseconds since an arbitrary origin; never goes backwards.
std::int64_t uptimeMicros();
inline double uptimeSeconds() { return static_cast<double>(uptimeMicros()) / 1e6; }

// Replaces the clock for tests (an empty function restores the real one).
// Any thread may read the clock meanwhile; once an override is replaced or
// removed, no thread calls the old one any more.
void setUptimeOverrideForTesting(std::function<std::int64_t()> source);

}  // namespace platform::clock
