#include "shell/LaunchMilestones.hpp"

#include "platform/Log.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::atomic<double> gStartTime{0.0};

// /proc/self/stat: the start time (field 22) counts clock ticks since boot;
// /proc/stat's "btime" is the boot in seconds since 1970.
double readStartTime() {
    std::ifstream statFile("/proc/self/stat");
    std::string stat;
    if (!std::getline(statFile, stat)) return 0;
    // The command name (field 2) is in parentheses and may hold spaces: count from after it.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    unsigned long long ticks = 0;
    for (int index = 3; fields >> field; ++index) {
        if (index == 22) {
            ticks = std::strtoull(field.c_str(), nullptr, 10);
            break;
        }
    }
    std::ifstream procStat("/proc/stat");
    std::string line;
    unsigned long long bootTime = 0;
    while (std::getline(procStat, line)) {
        if (line.rfind("btime ", 0) == 0) {
            bootTime = std::strtoull(line.c_str() + 6, nullptr, 10);
            break;
        }
    }
    const long hz = sysconf(_SC_CLK_TCK);
    if (ticks == 0 || bootTime == 0 || hz <= 0) return 0;
    return static_cast<double>(bootTime) + static_cast<double>(ticks) / static_cast<double>(hz);
}

double wallSeconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

double takeProcessStartTime() {
    double start = gStartTime.load();
    if (start > 0) return start;
    start = readStartTime();
    gStartTime.store(start);
    return start;
}

double processStartTime() { return gStartTime.load(); }

void logLaunchMilestone(std::string_view label) {
    const double start = processStartTime();
    if (!platform::log::debugEnabled() || !(start > 0)) return;
    const std::string text(label);
    platform::log::debug("[Launch] %s %.0fms (自 exec)", text.c_str(), (wallSeconds() - start) * 1000.0);
}
