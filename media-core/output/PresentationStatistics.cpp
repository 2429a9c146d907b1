/*
 * Measures how evenly frames reach the screen from the presented times fed to addPresentedTime().
 * Times that are not positive are counted as dropped frames, gaps of a second or more are counted
 * apart, and the other intervals collect until a full batch yields one summary line and is
 * cleared. Counters and intervals sit behind mutex_; the text is built under the lock and sent
 * after its release, so a sink may call counts().
 */
#include "output/PresentationStatistics.hpp"

#include "platform/Env.hpp"
#include "platform/Log.hpp"

#include <algorithm>
#include <cmath>

namespace qx {

bool PresentationStatistics::enabled() {
    static const bool on = platform::env::present("QX_VSTATS");
    return on;
}

PresentationStatistics::PresentationStatistics(std::uint32_t logId, std::function<void(const std::string&)> sink)
    : logId_(logId), sink_(std::move(sink)) {
    deltas_.reserve(kIntervalsPerLine);
}

void PresentationStatistics::emit(const std::string& line) {
    if (sink_) sink_(line);
    else platform::log::writeLine(line);
}

void PresentationStatistics::addPresentedTime(double seconds) {
    std::string line;
    {
        platform::MutexLock lock(mutex_);
        // Written as a negation so that NaN lands here as well. prevPresented_ stays as it was, so
        // the next interval spans the dropped frame.
        if (!(seconds > 0.0)) {
            ++zero_;
            if (zero_ <= 4 || zero_ % kZeroLogEvery == 0)
                line = platform::log::format("[c%u][VStats] drawable dropped unshown (zero presented time) count=%d",
                                             logId_, zero_);
        } else {
            const double previous = prevPresented_;
            prevPresented_ = seconds;
            const double delta = seconds - previous;
            // A time that repeats or runs backwards adds no interval, yet it has already become
            // the new starting point.
            if (previous > 0.0 && delta > 0.0) {
                if (delta < 1.0) {
                    deltas_.push_back(delta);
                } else {
                    ++longGaps_;
                    line = platform::log::format("[c%u][VStats] presentation gap %.3f s gaps=%d", logId_, delta,
                                                 longGaps_);
                }
            }
            if (deltas_.size() >= kIntervalsPerLine) {
                const double n = static_cast<double>(deltas_.size());
                double sum = 0, max = 0;
                for (const double d : deltas_) {
                    sum += d;
                    max = std::max(max, d);
                }
                const double mean = sum / n;
                double squares = 0;
                int jitter = 0;
                for (const double d : deltas_) {
                    squares += (d - mean) * (d - mean);
                    // Jitter means lying more than a quarter of the mean away from it: at a 16 ms
                    // mean, an interval below 12 or above 20 ms.
                    if (std::fabs(d - mean) > mean / 4) ++jitter;
                }
                line = platform::log::format(
                    "[c%u][VStats] presented n=%zu mean=%.3f ms sd=%.3f ms max=%.3f ms jitter=%d (%.1f%%)", logId_,
                    deltas_.size(), mean * 1000.0, std::sqrt(squares / n) * 1000.0, max * 1000.0, jitter,
                    100.0 * jitter / n);
                deltas_.clear();
            }
        }
    }
    if (!line.empty()) emit(line);
}

PresentationStatistics::Counts PresentationStatistics::counts() const {
    platform::MutexLock lock(mutex_);
    return {zero_, longGaps_, deltas_.size()};
}

}  // namespace qx
