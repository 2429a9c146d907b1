// Launch timing: the process's start time, taken once by the program entry,
// and the "[Launch]" milestone lines measured from it. Any thread after the
// entry took the time.
#pragma once

#include <string_view>

// Seconds since 1970 when the kernel started this process (from its process
// record); 0 when it cannot be read. Taken once; later calls return it.
double takeProcessStartTime();
double processStartTime();

// Only in debug mode and with a known start time: "[Launch] <label> <ms>ms (自 exec)".
void logLaunchMilestone(std::string_view label);
