// Counters of what the readers handed to repair planners have read, and the
// mark that starts one timed plan item (debug mode only).
#pragma once

#include <atomic>
#include <cstdint>

namespace qx {

struct PlanIOCounters {
    std::atomic<std::uint64_t> reads{0};
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> micros{0};

    void zero() {
        reads.store(0);
        bytes.store(0);
        micros.store(0);
    }
    void count(std::int64_t result, std::int64_t elapsedMicros) {
        reads.fetch_add(1, std::memory_order_relaxed);
        if (result > 0) bytes.fetch_add(static_cast<std::uint64_t>(result), std::memory_order_relaxed);
        if (elapsedMicros > 0) micros.fetch_add(static_cast<std::uint64_t>(elapsedMicros), std::memory_order_relaxed);
    }
};

struct PlanMark {
    std::uint64_t reads = 0;
    std::uint64_t bytes = 0;
    std::uint64_t micros = 0;
    std::int64_t startMicros = 0;
};

}  // namespace qx
