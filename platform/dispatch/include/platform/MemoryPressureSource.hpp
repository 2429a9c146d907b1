// The memory-pressure source: tells a handler on a queue when the system's
// memory pressure level changes (normal, warning, critical).
//
// Fed by the kernel where it can be watched without privileges: a pressure
// stall trigger on /proc/pressure/memory (polled for its priority event), else
// the cgroup v2 memory.events file of our cgroup (its "high" count means
// warning; "max", "oom" and "oom_kill" mean critical). Where neither works the
// source is silently inactive. simulate() feeds a level by hand (tests,
// automation).
//
// The watcher thread is owned by the source and joined by cancel() and the
// destructor. After cancel() returns no handler starts. Any thread.
#pragma once

#include "platform/DispatchQueue.hpp"

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace platform {

enum class MemoryPressure { normal = 0, warning = 1, critical = 2 };

class MemoryPressureSource {
public:
    using Handler = std::function<void(MemoryPressure)>;
    enum class Backend { none, pressureStall, cgroupEvents };

    struct Options {
        bool watchKernel = true;  // false: simulate() only
        std::string pressurePath = "/proc/pressure/memory";
        std::string cgroupEventsPath;  // empty: found from /proc/self/cgroup
    };

    MemoryPressureSource(QueuePtr queue, Handler handler);
    MemoryPressureSource(QueuePtr queue, Handler handler, Options options);
    ~MemoryPressureSource();
    MemoryPressureSource(const MemoryPressureSource&) = delete;
    MemoryPressureSource& operator=(const MemoryPressureSource&) = delete;

    void cancel();
    Backend backend() const;
    MemoryPressure level() const;
    // Reports a level as if the kernel had; the handler hears only changes.
    void simulate(MemoryPressure level);

    // Parsers, exposed for tests. Stall averages: the "avg10" of the "some"
    // and "full" lines, in percent.
    struct StallAverages {
        double some10 = 0;
        double full10 = 0;
    };
    static StallAverages parsePressure(const std::string& text);
    static MemoryPressure levelFromAverages(const StallAverages& avg, MemoryPressure current);
    struct EventCounts {
        long long high = 0;
        long long critical = 0;  // max + oom + oom_kill
    };
    static EventCounts parseMemoryEvents(const std::string& text);

private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread watcher_;
};

}  // namespace platform
