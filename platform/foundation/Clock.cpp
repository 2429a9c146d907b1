#include "platform/Clock.hpp"

#include "platform/ThreadSafety.hpp"

#include <atomic>

#include <time.h>

namespace platform::clock {

namespace {
// A test's clock may be read from any thread (the GPU device's, a pool's)
// while the test installs or removes it: readers hold the lock shared while
// they call it, so once removal returns no thread still uses the old source.
// Without an override the only cost is one atomic load.
struct Override {
    std::atomic<bool> installed{false};
    SharedMutex lock;
    std::function<std::int64_t()> source GUARDED_BY(lock);
};

Override& overrideState() {
    static Override* state = new Override;  // never destroyed: read until the process ends
    return *state;
}
}  // namespace

std::int64_t uptimeMicros() {
    Override& o = overrideState();
    if (o.installed.load(std::memory_order_acquire)) {
        ReaderMutexLock guard(o.lock);
        if (o.source) return o.source();
    }
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void setUptimeOverrideForTesting(std::function<std::int64_t()> source) {
    Override& o = overrideState();
    WriterMutexLock guard(o.lock);
    o.source = std::move(source);
    o.installed.store(static_cast<bool>(o.source), std::memory_order_release);
}

}  // namespace platform::clock
