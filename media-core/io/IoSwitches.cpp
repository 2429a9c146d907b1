/*
 * Turns environment variables into settings held in function-local statics, so the first call of
 * each function fixes its value for the process and concurrent first calls are safe. The stall
 * configuration alone can be replaced at run time, through an override that takes precedence over
 * the cached value.
 */
#include "io/IoSwitches.hpp"

#include "platform/Env.hpp"
#include "platform/Log.hpp"
#include "platform/ThreadSafety.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace qx {

bool qxDebugEnabled() {
    static const bool on = platform::log::debugEnabled();
    return on;
}

int qxIoBufferBytes() {
    static const int bytes = [] {
        auto v = platform::env::value("QX_IO_BUFKB");
        if (!v) return 262144;
        const int kb = std::atoi(v->c_str());
        // Anything outside 4 to 4096, including text that atoi reads as 0, falls back to 256 KiB.
        // A value of 64 gives 65536 bytes.
        return (kb >= 4 && kb <= 4096) ? kb * 1024 : 262144;
    }();
    return bytes;
}

bool qxIoInline() {
    static const bool inlineOnly = [] {
        auto v = platform::env::value("QX_IO_INLINE");
        return v && !v->empty() && *v != "0";
    }();
    return inlineOnly;
}

namespace {

IoStallConfig environmentStall() {
    static const IoStallConfig config = [] {
        IoStallConfig c;
        if (!qxDebugEnabled()) return c;
        if (auto v = platform::env::value("QX_IO_STALL")) {
            long period = -1, duration = 0;
            // Both numbers must parse; "500" alone leaves the defaults, and the stall stays
            // inactive.
            if (std::sscanf(v->c_str(), "%ld,%ld", &period, &duration) == 2) {
                c.periodMs = period;
                c.durationMs = duration;
            }
        }
        auto hard = platform::env::value("QX_IO_STALL_HARD");
        c.hard = hard && !hard->empty() && *hard != "0";
        return c;
    }();
    return config;
}

platform::Mutex overrideMutex;
std::optional<IoStallConfig> stallOverride GUARDED_BY(overrideMutex);
std::atomic<bool> hasOverride{false};

}  // namespace

IoStallConfig qxIoStallConfig() {
    // The flag lets calls without an override skip the mutex. The optional is tested again under
    // the lock because the override may be cleared in between.
    if (hasOverride.load(std::memory_order_acquire)) {
        platform::MutexLock lock(overrideMutex);
        if (stallOverride) return *stallOverride;
    }
    return environmentStall();
}

std::int64_t qxAuxStallMs() {
    static const std::int64_t ms = [] {
        auto v = platform::env::value("QX_IO_STALL_AUX");
        if (!v) return 0L;
        const long n = std::atol(v->c_str());
        return n < 0 ? 0L : n;
    }();
    return ms;
}

void setIoStallConfigForTesting(std::optional<IoStallConfig> config) {
    platform::MutexLock lock(overrideMutex);
    stallOverride = config;
    hasOverride.store(config.has_value(), std::memory_order_release);
}

}  // namespace qx
