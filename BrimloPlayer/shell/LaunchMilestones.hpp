// Launch timing: the process's start time, taken once by the program entry,
// and the "[Launch]" milestone lines measured from it. Any thread after the
// entry took the time.
//
// The start time is the kernel's own record of the process (/proc/self/stat,
// in clock ticks since boot, 10 ms apart), read against the boot-time clock:
// a milestone is never more than a tick off, whatever the boot time's
// rounding.
#pragma once

#include <optional>
#include <string_view>

// Seconds since boot when the kernel started this process; 0 when it cannot
// be read. Taken once; later calls return it.
double takeProcessStartTime();
double processStartTime();
// Seconds from the process start to now; -1 without a start time.
double secondsSinceProcessStart();

// The start time field (22) of a /proc/<pid>/stat line, in clock ticks.
std::optional<double> processStartTicksFromStat(std::string_view stat);

// Only in debug mode and with a known start time: "[Launch] <label> <ms>ms (自 exec)".
void logLaunchMilestone(std::string_view label);
