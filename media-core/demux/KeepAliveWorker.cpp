// The keep-alive worker "qx.demux.keepalive" and the process-wide table of
// the last touch per volume that it shares with the welcome screen's
// heartbeat, so no volume is touched more often than its interval allows.
//
// Threads: the worker runs on its own detached thread and owns its
// descriptor; the touch table is guarded by its mutex; any thread.
#include "demux/PrefetchTypes.hpp"
#include "platform/Clock.hpp"
#include "platform/Env.hpp"
#include "platform/Log.hpp"
#include "platform/NamedThread.hpp"
#include "platform/ThreadSafety.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

namespace qx {

namespace {

constexpr std::int32_t kDefaultPeriodMs = 2500;
constexpr int kPeriodMinSec = 1;
constexpr int kPeriodMaxSec = 600;
constexpr std::size_t kTouchBytes = 4096;

platform::Mutex gTouchMutex;
// The last touch of each device (the table lives for the process).
std::map<std::int32_t, std::int64_t>& touchTable() REQUIRES(gTouchMutex) {
    static auto* table = new std::map<std::int32_t, std::int64_t>();  // lives for the process
    return *table;
}

std::atomic<std::int32_t> gPeriodOverrideMs{0};

}  // namespace

bool qxVolumeTouchAllowed(std::int32_t device, std::int64_t nowUs, std::int64_t intervalUs) {
    platform::MutexLock lock(gTouchMutex);
    std::int64_t& last = touchTable()[device];
    if (last > 0 && nowUs - last < intervalUs * 4 / 5) return false;
    last = nowUs;
    return true;
}

std::int32_t qxKeepAlivePeriodMs() {
    if (const std::int32_t ms = gPeriodOverrideMs.load(); ms > 0) return ms;
    const auto v = platform::env::value("QX_KEEPALIVE_SEC");
    if (!v) return kDefaultPeriodMs;
    const int sec = std::atoi(v->c_str());
    return sec >= kPeriodMinSec && sec <= kPeriodMaxSec ? sec * 1000 : kDefaultPeriodMs;
}

void setKeepAlivePeriodMsForTesting(std::int32_t periodMs) { gPeriodOverrideMs.store(periodMs > 0 ? periodMs : 0); }

void runKeepAliveWorker(KeepAliveJob job) {
    platform::thread::setCurrentName("qx.demux.keepalive");
    platform::thread::applyQos(platform::Qos::background);
    job.counters->keepAliveStarts.fetch_add(1);
    std::uint64_t x = (static_cast<std::uint64_t>(arc4random()) << 32) | arc4random();
    if (job.debug) platform::log::printf("[DemuxIO] 心跳启动（远端卷，每 %dms）\n", job.periodMs);
    const std::int64_t periodUs = static_cast<std::int64_t>(job.periodMs) * 1000;
    std::vector<std::uint8_t> buffer(kTouchBytes);
    AuxIOCancelToken& token = *job.token;
    while (!token.stop.load()) {
        {
            platform::UniqueMutexLock lock(token.mutex);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(job.periodMs);
            while (!token.stop.load() && token.cv.waitUntil(lock, deadline) != std::cv_status::timeout) {}
        }
        if (token.stop.load()) break;
        const std::int64_t now = platform::clock::uptimeMicros();
        const std::int64_t lastIo = job.lastIoCell ? job.lastIoCell->load(std::memory_order_relaxed) : 0;
        const bool idle = lastIo <= 0 || now - lastIo >= periodUs;
        if (!idle || !qxVolumeTouchAllowed(job.device, now, periodUs)) continue;
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        const std::int64_t span = job.fileSize - static_cast<std::int64_t>(kTouchBytes);
        const std::int64_t offset = span > 0 ? static_cast<std::int64_t>(x % static_cast<std::uint64_t>(span)) : 0;
        const std::int64_t t0 = platform::clock::uptimeMicros();
        const ssize_t n = qxTokenPread(token, job.fd, buffer.data(), kTouchBytes, offset);
        job.counters->keepAliveTouches.fetch_add(1);
        if (job.debug)
            platform::log::printf("[DemuxIO] 保活触达 off=%.1fGB %.0fms%s\n", static_cast<double>(offset) / 1e9,
                                  static_cast<double>(platform::clock::uptimeMicros() - t0) / 1000.0,
                                  n <= 0 ? "（读失败）" : "");
    }
    ::close(job.fd);
    job.place.reset();
    job.counters->keepAliveEnded.fetch_add(1);
}

}  // namespace qx
