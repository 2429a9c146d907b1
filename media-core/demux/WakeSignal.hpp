// SIGUSR2 is the engine's wake-up signal: a no-op handler installed once per
// process without SA_RESTART, so a thread blocked in a read returns EINTR.
#pragma once

#include <cstdint>

namespace qx {

void qxInstallWakeSignal();

// Sleeps until `micros` have passed on the monotonic clock (not interruptible).
void qxSleepUs(std::int64_t micros);

}  // namespace qx
