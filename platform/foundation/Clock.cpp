#include "platform/Clock.hpp"

#include <time.h>

namespace platform::clock {

namespace {
std::function<std::int64_t()>& overrideSource() {
    static std::function<std::int64_t()> source;
    return source;
}
}  // namespace

std::int64_t uptimeMicros() {
    if (auto& source = overrideSource()) return source();
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void setUptimeOverrideForTesting(std::function<std::int64_t()> source) { overrideSource() = std::move(source); }

}  // namespace platform::clock
