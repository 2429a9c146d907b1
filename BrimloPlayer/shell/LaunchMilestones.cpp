/*
 * Times launch milestones from the moment the kernel started the process. takeProcessStartTime has
 * to run first: it parses the stat line and keeps the result in an atomic that the other functions
 * only read. Until it has succeeded, milestones are dropped without a message.
 */
#include "shell/LaunchMilestones.hpp"

#include "platform/Log.hpp"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::atomic<double> gStartTime{0.0};

// Seconds since boot, on the clock the kernel's process start times count on
// (suspended time included).
double bootClockSeconds() {
    timespec now{};
    // A failed read gives 0, which makes the elapsed time negative, so logLaunchMilestone prints
    // nothing.
    if (clock_gettime(CLOCK_BOOTTIME, &now) != 0) return 0;
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

std::optional<double> processStartTicksFromStat(std::string_view stat) {
    // The command name (field 2) is in parentheses and may hold spaces and
    // parentheses of its own: count from after the last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::istringstream fields{std::string(stat.substr(close + 1))};
    std::string field;
    // The text after the last ')' begins with field 3: in "7 (a b) S 1", S gets index 3 and 1 gets
    // index 4.
    for (int index = 3; fields >> field; ++index) {
        if (index != 22) continue;
        char* end = nullptr;
        const unsigned long long ticks = std::strtoull(field.c_str(), &end, 10);
        if (end == field.c_str() || *end != '\0') return std::nullopt;
        return static_cast<double>(ticks);
    }
    return std::nullopt;
}

double takeProcessStartTime() {
    double start = gStartTime.load();
    if (start > 0) return start;
    std::ifstream statFile("/proc/self/stat");
    std::string stat;
    const long hz = sysconf(_SC_CLK_TCK);
    // A failure returns 0 without storing it, so a later call tries again.
    if (!std::getline(statFile, stat) || hz <= 0) return 0;
    const std::optional<double> ticks = processStartTicksFromStat(stat);
    if (!ticks || *ticks <= 0) return 0;
    // At 100 ticks per second, 12345 ticks become 123.45 s.
    start = *ticks / static_cast<double>(hz);
    gStartTime.store(start);
    return start;
}

double processStartTime() { return gStartTime.load(); }

double secondsSinceProcessStart() {
    const double start = processStartTime();
    if (!(start > 0)) return -1;
    return bootClockSeconds() - start;
}

void logLaunchMilestone(std::string_view label) {
    if (!platform::log::debugEnabled()) return;
    const double elapsed = secondsSinceProcessStart();
    if (elapsed < 0) return;
    const std::string text(label);
    platform::log::debug("[Launch] %s %.0fms (自 exec)", text.c_str(), elapsed * 1000.0);
}
