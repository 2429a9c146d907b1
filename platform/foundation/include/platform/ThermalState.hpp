// The machine's thermal state: how close its hottest thermal zone runs to the
// temperatures at which the kernel throttles or shuts down.
//
// Read from the kernel's thermal zones (/sys/class/thermal/thermal_zone*/temp
// against each zone's trip points): at or above a "hot" or "critical" trip the
// state is critical; at or above a "passive" trip (the kernel throttles)
// serious; within 10 °C below a passive trip, or at or above an "active" trip
// (fans run), fair; else nominal. The worst zone decides. Zones without trip
// points say nothing, and a machine without zones (containers, CI) is nominal.
//
// ThermalStateMonitor reads the state every few seconds on its own thread and
// tells its handler of each change. The thread is joined by cancel() and the
// destructor; after cancel() returns no handler starts. Any thread; the
// handler runs on the monitor's thread and must not cancel its own monitor.
#pragma once

#include "platform/ThreadSafety.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace platform {

enum class ThermalState { nominal = 0, fair = 1, serious = 2, critical = 3 };

inline constexpr const char* kThermalZonesRoot = "/sys/class/thermal";

// "nominal", "fair", "serious" or "critical".
const char* thermalStateName(ThermalState state);

// The state of the zones under root (each "thermal_zone*" folder).
ThermalState readThermalState(const std::string& root = kThermalZonesRoot);

class ThermalStateMonitor {
public:
    using Handler = std::function<void(ThermalState)>;
    struct Options {
        std::string root = kThermalZonesRoot;
        std::chrono::milliseconds interval{4000};
    };

    // Reads the state once now (state() answers it at once) and then every
    // interval; handler hears only changes.
    ThermalStateMonitor(Handler handler, Options options);
    explicit ThermalStateMonitor(Handler handler) : ThermalStateMonitor(std::move(handler), Options{}) {}
    ~ThermalStateMonitor();
    ThermalStateMonitor(const ThermalStateMonitor&) = delete;
    ThermalStateMonitor& operator=(const ThermalStateMonitor&) = delete;

    void cancel();
    ThermalState state() const;

private:
    void run() EXCLUDES(mtx_);

    const Handler handler_;
    const Options options_;
    mutable Mutex mtx_;
    ConditionVariable cv_;
    ThermalState state_ GUARDED_BY(mtx_) = ThermalState::nominal;
    bool stop_ GUARDED_BY(mtx_) = false;
    // Two cancels (the owner's and the destructor's) join the thread once.
    Mutex joinMtx_;
    std::thread thread_ GUARDED_BY(joinMtx_);
};

}  // namespace platform
