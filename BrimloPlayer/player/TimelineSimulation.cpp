/*
 * Parses a colon-separated setting into a sweep configuration and plays it back tick by tick.
 * timelineSimulationFrom() fixes the number of ticks in a sweep; nextTick() derives position from
 * the tick count and direction from the pass count, and remembers between ticks whether the button
 * is down. No clock is read here, so pacing is left to the caller.
 */
#include "player/TimelineSimulation.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace {

constexpr double kMinIntervalMilliseconds = 4;
constexpr double kDefaultIntervalMilliseconds = 16;
constexpr double kMinSweepSeconds = 0.5;
constexpr double kDefaultSweepSeconds = 8;
// A sweep has at most this many ticks (about three hours at 4 ms): a huge
// seconds value must not overflow the tick count.
constexpr double kMaxTicksPerSweep = 1e7;

std::optional<double> number(const std::string& piece) {
    double value = 0;
    const char* first = piece.data();
    const char* last = first + piece.size();
    const auto [ptr, ec] = std::from_chars(first, last, value);
    // The whole piece must be a finite number: "8s" and "inf" give nothing, and the caller's
    // default applies.
    if (ec != std::errc() || ptr != last || !std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace

std::optional<TimelineSimulationConfig> timelineSimulationFrom(bool automationMode,
                                                               const std::optional<std::string>& value) {
    if (!automationMode || !value || value->empty()) return std::nullopt;
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= value->size()) {
        std::size_t end = value->find(':', start);
        if (end == std::string::npos) end = value->size();
        // Empty pieces are dropped, so "hover::8" has two pieces and is refused below.
        if (end > start) pieces.push_back(value->substr(start, end - start));
        start = end + 1;
    }
    if (pieces.size() < 3) return std::nullopt;
    TimelineSimulationConfig config;
    config.mode = pieces[0] == "scrub"   ? TimelineSimulationConfig::Mode::scrub
                  : pieces[0] == "mixed" ? TimelineSimulationConfig::Mode::mixed
                                         : TimelineSimulationConfig::Mode::hover;
    config.intervalMilliseconds = std::max(kMinIntervalMilliseconds, number(pieces[1]).value_or(kDefaultIntervalMilliseconds));
    config.sweepSeconds = std::max(kMinSweepSeconds, number(pieces[2]).value_or(kDefaultSweepSeconds));
    if (pieces.size() > 3) config.lower = number(pieces[3]).value_or(config.lower);
    if (pieces.size() > 4) config.upper = number(pieces[4]).value_or(config.upper);
    const double ticks = std::floor(config.sweepSeconds * 1000 / config.intervalMilliseconds);
    // "scrub:10:2" gives 2000 / 10 = 200 ticks. The lower bound of 2 keeps n - 1 in nextTick()
    // from being 0.
    config.ticksPerSweep = static_cast<int>(std::clamp(ticks, 2.0, kMaxTicksPerSweep));
    return config;
}

std::vector<TimelineSimulation::Step> TimelineSimulation::nextTick() {
    const int n = config_.ticksPerSweep;
    const long long k = tick_ % n;
    // Runs from 0 on the first tick to the full span on the last, so with 0.05 and 0.95 an even
    // pass ends at 0.95, where the odd one begins.
    const double e = double(k) / double(n - 1) * (config_.upper - config_.lower);
    const bool odd = pass_ % 2 == 1;
    const double ratio = odd ? config_.upper - e : config_.lower + e;
    std::vector<Step> steps;
    // Sent once in the simulation's life, so the first tick returns two steps.
    if (!entered_) {
        steps.push_back({Pointer::entered, ratio});
        entered_ = true;
    }
    if (k == 0) {
        const bool drags = config_.mode == TimelineSimulationConfig::Mode::scrub ||
                           (config_.mode == TimelineSimulationConfig::Mode::mixed && odd);
        // Decided on the first tick and kept for the sweep, so a press is matched by a release on
        // the last one.
        pressed_ = drags;
        steps.push_back({drags ? Pointer::down : Pointer::moved, ratio});
    } else if (k == n - 1) {
        steps.push_back({pressed_ ? Pointer::up : Pointer::moved, ratio});
        pressed_ = false;
        ++pass_;
    } else {
        steps.push_back({pressed_ ? Pointer::dragged : Pointer::moved, ratio});
    }
    ++tick_;
    return steps;
}
