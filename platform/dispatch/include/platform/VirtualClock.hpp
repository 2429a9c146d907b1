// Time for tests of timing rules, without sleeping.
//
// VirtualClock: a microsecond clock that moves only when told. It can stand in
// for platform::clock::uptimeMicros (install before starting threads that read
// the clock; the clock's override is not synchronised against readers).
//
// ManualScheduler: work scheduled at virtual times; advance(by) runs what falls
// due, in time order (ties in scheduling order), with the clock set to each
// item's time while it runs. It can also serve as the main executor: posts,
// delayed posts and main timers then run on virtual time, on the thread that
// calls advance/runDue.
#pragma once

#include "platform/MainExecutor.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace platform {

// Any thread.
class VirtualClock {
public:
    explicit VirtualClock(std::int64_t startMicros = 0) : now_(startMicros) {}
    ~VirtualClock();
    VirtualClock(const VirtualClock&) = delete;
    VirtualClock& operator=(const VirtualClock&) = delete;

    std::int64_t nowMicros() const { return now_.load(std::memory_order_acquire); }
    // Never moves backwards: earlier times are ignored.
    void set(std::int64_t micros);
    void advance(std::chrono::microseconds by) { set(nowMicros() + by.count()); }

    // Until destroyed, platform::clock::uptimeMicros reads this clock.
    void installAsUptimeClock();

private:
    std::atomic<std::int64_t> now_;
    bool installed_ = false;
};

// schedule*, cancel and the executor's post are safe from any thread; advance
// and runDue belong to one thread (the "main" thread when installed as the
// main executor), and work runs there.
class ManualScheduler {
public:
    using TaskId = std::uint64_t;  // 0 is never valid

    explicit ManualScheduler(std::int64_t startMicros = 0);
    ~ManualScheduler();
    ManualScheduler(const ManualScheduler&) = delete;
    ManualScheduler& operator=(const ManualScheduler&) = delete;

    VirtualClock& clock();
    std::int64_t nowMicros() const;

    TaskId scheduleAt(std::int64_t atMicros, Work work);
    TaskId scheduleAfter(std::chrono::microseconds delay, Work work);
    // False when the work already ran, was cancelled or never existed.
    bool cancel(TaskId id);

    // Runs everything due up to now + by (also work scheduled meanwhile within
    // that window) and leaves the clock at now + by. Returns the number run.
    std::size_t advance(std::chrono::microseconds by);
    // Runs what is due now (including work it schedules for now).
    std::size_t runDue();
    std::size_t pendingCount() const;
    std::optional<std::int64_t> nextDueMicros() const;

    // Installs itself as the process's main executor (the calling thread is the
    // main thread) until destroyed, which puts back the executor it replaced;
    // and/or its clock as the uptime clock.
    void installAsMainExecutor();
    void installAsUptimeClock();

    class Core;  // implementation

private:
    std::shared_ptr<Core> core_;
    std::shared_ptr<MainExecutor> previous_;
};

}  // namespace platform
