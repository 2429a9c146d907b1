// Limits, counters and cancellation of trial decodes of candidate repairs.
// Trial decoding itself comes with the repairs; these records are what the
// demuxer and its readers already exchange with it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qxtrial {

// Cancellation by flag, callable and deadline (monotonic microseconds, <= 0:
// none). The flag is shared so the context never outlives what it points to.
struct InterruptCtx {
    std::shared_ptr<const std::atomic<bool>> flag;
    std::function<bool()> cancel;
    std::int64_t deadlineMicros = 0;

    bool fired(std::int64_t nowMicros) const {
        if (flag && flag->load()) return true;
        if (cancel && cancel()) return true;
        return deadlineMicros > 0 && nowMicros >= deadlineMicros;
    }
};

struct Budget {
    std::int64_t streamPackets = 0;
    std::int64_t totalPackets = 0;
    std::int64_t bytes = 0;
    std::int64_t millis = 0;
};

struct Stats {
    std::int64_t packets = 0;
    std::int64_t streamPackets = 0;
    std::int64_t bytes = 0;
    std::int64_t frames = 0;
    std::int64_t errors = 0;
    // "evidence", "insufficient", "rejected", "open-failed", "read-failed",
    // "cancelled", "budget-exhausted" or "not-run".
    std::string verdict = "not-run";
};

class SourceInput;  // libavformat I/O over a read source view; comes with the source views

}  // namespace qxtrial
