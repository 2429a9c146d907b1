// Presentation regularity (QX_VSTATS): fed the time each drawable was
// actually presented, from the drawables' presented handlers, it logs under
// "[c<id>][VStats]":
// - drawables dropped unshown (time 0): the first four and then every 240th,
//   with the count;
// - gaps of a second or more between presentations (pauses, seeks, freezes),
//   each with its length and the count; they stay out of the intervals;
// - every 240 intervals: their mean, standard deviation and maximum, and the
//   intervals more than a quarter of the mean away from it (jitter), with
//   their share, in milliseconds; then the intervals start again.
//
// Threads: any; one mutex. Drawing never waits for it beyond a handler's turn.
#pragma once

#include "platform/ThreadSafety.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qx {

class PresentationStatistics {
public:
    static constexpr std::size_t kIntervalsPerLine = 240;
    static constexpr int kZeroLogEvery = 240;

    // QX_VSTATS present (read once per process).
    static bool enabled();

    // Lines go to sink (the log when empty).
    explicit PresentationStatistics(std::uint32_t logId, std::function<void(const std::string&)> sink = {});

    // One drawable's presentation time in seconds; 0 or less when it was
    // never shown.
    void addPresentedTime(double seconds);

    struct Counts {
        std::int32_t zero = 0, longGaps = 0;
        std::size_t intervals = 0;  // collected towards the next line
    };
    Counts counts() const;

private:
    void emit(const std::string& line);

    std::uint32_t logId_;
    std::function<void(const std::string&)> sink_;
    mutable platform::Mutex mutex_;
    double prevPresented_ GUARDED_BY(mutex_) = 0;
    std::vector<double> deltas_ GUARDED_BY(mutex_);
    std::int32_t zero_ GUARDED_BY(mutex_) = 0, longGaps_ GUARDED_BY(mutex_) = 0;
};

}  // namespace qx
