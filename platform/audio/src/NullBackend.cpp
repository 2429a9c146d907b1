#include "OutputBackends.hpp"

#include "platform/Clock.hpp"
#include "platform/ThreadSafety.hpp"

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <cmath>

namespace platform {
namespace {

// A null unit that fell this far behind (a stalled machine) starts its grid
// again instead of rendering the whole backlog at once.
constexpr std::int64_t kMaxLagMicros = 500'000;

void makeRealTime() {
    pthread_setname_np(pthread_self(), "NullAudioOutput");
    sched_param p{};
    p.sched_priority = 10;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &p);  // refused without privileges: fine
}

}  // namespace

NullBackend::~NullBackend() { stop(); }

OSStatus NullBackend::open(AudioOutputUnit* unit, double rate, std::uint32_t channels) {
    unit_ = unit;
    rate_ = rate;
    channels_ = channels;
    sink_.assign(static_cast<std::size_t>(sliceFrames_) * channels, 0.0f);
    return 0;
}

OSStatus NullBackend::start() {
    if (thread_.joinable()) return 0;
    {
        platform::MutexLock lock(mu_);
        stopRequested_ = false;
    }
    thread_ = std::thread([this] { run(); });
    return 0;
}

OSStatus NullBackend::stop() {
    {
        platform::MutexLock lock(mu_);
        stopRequested_ = true;
    }
    cv_.notifyAll();
    if (thread_.joinable()) thread_.join();
    return 0;
}

void NullBackend::close() { stop(); }

void NullBackend::run() {
    makeRealTime();
    // Slice k is asked for at start + k x slice / rate, as a device asks for
    // its next buffer; timestamps carry that planned time.
    std::int64_t origin = clock::uptimeMicros();
    std::int64_t slices = 0;
    platform::UniqueMutexLock lock(mu_);
    while (!stopRequested_) {
        const std::int64_t due =
            origin + static_cast<std::int64_t>(std::llround(static_cast<double>(slices) * sliceFrames_ * 1e6 / rate_));
        const std::int64_t now = clock::uptimeMicros();
        if (now < due) {
            cv_.waitFor(lock, std::chrono::microseconds(due - now));
            continue;
        }
        if (now - due > kMaxLagMicros) {
            origin = now;
            slices = 0;
            continue;
        }
        lock.unlock();
        unit_->renderDevice(sink_.data(), sliceFrames_, due);
        lock.lock();
        ++slices;
    }
}

}  // namespace platform
