/*
 * Grades the machine's heat from the kernel's thermal zones and watches it for changes.
 * readThermalState takes the worst state over the zones under a root, and zoneState grades one
 * zone by comparing its temperature with its trip points. ThermalStateMonitor polls on its own
 * thread and calls the handler on a change; mtx_ guards the state and the stop flag. A root or
 * zone temperature that can't be read counts as nominal.
 */
#include "platform/ThermalState.hpp"

#include "platform/BoundedFileRead.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <optional>

namespace platform {

namespace {

constexpr std::uint64_t kMaxSysfsBytes = 4096;
constexpr long kFairMarginMilliC = 10'000;

std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
    BoundedFileRead r = readBoundedFile(path.string(), kMaxSysfsBytes, kMaxSysfsBytes);
    if (r.status != BoundedFileRead::Status::ok) return std::nullopt;
    while (!r.bytes.empty() && (r.bytes.back() == '\n' || r.bytes.back() == ' ')) r.bytes.pop_back();
    return r.bytes;
}

std::optional<long> readMilliCelsius(const std::filesystem::path& path) {
    const auto text = readSmallFile(path);
    if (!text || text->empty()) return std::nullopt;
    long value = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return value;
}

ThermalState zoneState(const std::filesystem::path& zone) {
    const auto temp = readMilliCelsius(zone / "temp");
    if (!temp) return ThermalState::nominal;
    ThermalState state = ThermalState::nominal;
    // Trip points are numbered from 0 without holes; a zone has at most a few dozen.
    for (int i = 0; i < 64; ++i) {
        const std::string stem = "trip_point_" + std::to_string(i) + "_";
        const auto type = readSmallFile(zone / (stem + "type"));
        const auto trip = readMilliCelsius(zone / (stem + "temp"));
        // The first missing or unreadable trip ends the scan, while a disabled one is just
        // skipped.
        if (!type || !trip) break;
        if (*trip <= 0) continue;  // disabled trip
        ThermalState reached = ThermalState::nominal;
        if (*type == "critical" || *type == "hot") {
            if (*temp >= *trip) reached = ThermalState::critical;
        } else if (*type == "passive") {
            // With a passive trip at 85000, a temperature of 75000 gives fair and 85000 gives
            // serious.
            if (*temp >= *trip) {
                reached = ThermalState::serious;
            } else if (*temp >= *trip - kFairMarginMilliC) {
                reached = ThermalState::fair;
            }
        } else if (*type == "active") {
            if (*temp >= *trip) reached = ThermalState::fair;
        }
        // std::max picks the worse state, which relies on the enumerators being declared from
        // nominal up to critical.
        state = std::max(state, reached);
    }
    return state;
}

}  // namespace

const char* thermalStateName(ThermalState state) {
    switch (state) {
    case ThermalState::nominal: return "nominal";
    case ThermalState::fair: return "fair";
    case ThermalState::serious: return "serious";
    case ThermalState::critical: return "critical";
    }
    return "nominal";
}

ThermalState readThermalState(const std::string& root) {
    std::error_code ec;
    std::filesystem::directory_iterator it(root, ec);
    if (ec) return ThermalState::nominal;
    ThermalState state = ThermalState::nominal;
    for (const auto& entry : it) {
        if (entry.path().filename().string().rfind("thermal_zone", 0) != 0) continue;
        state = std::max(state, zoneState(entry.path()));
    }
    return state;
}

// The first state is read before the thread starts, so the handler hears of later changes but not
// of the starting state.
ThermalStateMonitor::ThermalStateMonitor(Handler handler, Options options)
    : handler_(std::move(handler)), options_(std::move(options)), state_(readThermalState(options_.root)) {
    thread_ = std::thread([this] { run(); });
}

ThermalStateMonitor::~ThermalStateMonitor() { cancel(); }

void ThermalStateMonitor::cancel() {
    {
        // stop_ is set under the mutex so that run() can't miss the wake-up between testing it and
        // starting to wait.
        MutexLock lock(mtx_);
        stop_ = true;
    }
    cv_.notifyAll();
    // joinMtx_ lets several threads call cancel(): a later caller waits, then finds the thread
    // already joined. The handler must not call cancel(), since it runs on the thread being
    // joined.
    MutexLock join(joinMtx_);
    if (thread_.joinable()) thread_.join();
}

ThermalState ThermalStateMonitor::state() const {
    MutexLock lock(mtx_);
    return state_;
}

void ThermalStateMonitor::run() {
    UniqueMutexLock lock(mtx_);
    for (;;) {
        cv_.waitFor(lock, options_.interval, [&]() REQUIRES(mtx_) { return stop_; });
        if (stop_) return;
        // The files are read without the lock so that state() needn't wait for them; stop_ is
        // tested again afterwards because cancel() may have run meanwhile.
        lock.unlock();
        const ThermalState now = readThermalState(options_.root);
        lock.lock();
        if (stop_) return;
        if (now == state_) continue;
        state_ = now;
        // The handler runs with the lock released; cancel() waits for it by
        // joining this thread.
        lock.unlock();
        if (handler_) handler_(now);
        lock.lock();
    }
}

}  // namespace platform
