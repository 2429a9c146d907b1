// A virtual uptime clock for tests of the application's timing rules: while an
// instance lives, platform::clock reads its value, which only the test moves.
// Install it before starting threads and destroy it after joining them.
#pragma once

#include "platform/Clock.hpp"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>

class VirtualUptime {
public:
    explicit VirtualUptime(double startSeconds) : micros_(std::make_shared<std::atomic<std::int64_t>>(toMicros(startSeconds))) {
        platform::clock::setUptimeOverrideForTesting([micros = micros_] { return micros->load(); });
    }
    ~VirtualUptime() { platform::clock::setUptimeOverrideForTesting({}); }
    VirtualUptime(const VirtualUptime&) = delete;
    VirtualUptime& operator=(const VirtualUptime&) = delete;

    void set(double seconds) { micros_->store(toMicros(seconds)); }
    void advance(double seconds) { micros_->fetch_add(toMicros(seconds)); }
    double now() const { return static_cast<double>(micros_->load()) / 1e6; }

private:
    static std::int64_t toMicros(double seconds) { return std::llround(seconds * 1e6); }
    std::shared_ptr<std::atomic<std::int64_t>> micros_;
};
