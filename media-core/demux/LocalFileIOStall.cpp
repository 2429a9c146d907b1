// Debug stall injection: makes a read slow on purpose to rehearse stalled
// network volumes (QX_IO_STALL, QX_IO_STALL_HARD), and the tests' rehearsal
// of reads that fail.
#include "demux/LocalFileIO.hpp"

#include "demux/SourceReadFailure.hpp"
#include "demux/WakeSignal.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"

namespace qx {

namespace {
std::atomic<int> readFailureErrno{0};
}  // namespace

void setSourceReadFailureForTesting(int errnoValue) { readFailureErrno.store(errnoValue < 0 ? 0 : errnoValue); }

int rehearsedReadFailureErrno() { return readFailureErrno.load(std::memory_order_relaxed); }

std::int64_t LocalFileIO::stallPreSleepUs() {
    const IoStallConfig config = qxIoStallConfig();
    if (!config.active()) return 0;
    const std::int64_t now = platform::clock::uptimeMicros();
    std::int64_t next = nextStallUs_.load();
    if (now - next < config.periodMs * 1000) return 0;
    const std::int64_t durationUs = config.durationMs * 1000;
    if (!nextStallUs_.compare_exchange_strong(next, now + durationUs)) return 0;
    if (debugLog)
        platform::log::printf("[DemuxIO] QX_IO_STALL 注入 %lldms%s\n", static_cast<long long>(config.durationMs),
                              config.hard ? "（hard）" : "");
    if (config.hard) return durationUs;  // slept before the pread itself, not interruptible
    const std::int64_t deadline = now + durationUs;
    while (!aborted()) {
        const std::int64_t left = deadline - platform::clock::uptimeMicros();
        if (left <= 0) break;
        qxSleepUs(std::min<std::int64_t>(left, 50000));
    }
    return 0;
}

}  // namespace qx
