// The session governor: keeps the running engine at the calibrated session
// count within the thermal and memory caps; lowers the count for a minute
// when the player keeps dropping late frames while pairs are in flight,
// raises it again one step per two quiet minutes; and starts a short re-test
// (hill climb) when the engine's latency drifts from the calibrated value or
// a cap has been lifted.
//
// Below one session it admits fewer gaps (every second segment, then every
// fourth) and at last turns interpolation off, when late drops persist while
// pairs are in flight or pairs take most of the device's time (more than
// three quarters of the display time of the gaps admitted): pairs and
// drawing share one device, and smoothing must never play worse than no
// smoothing. Two overloaded seconds make a step, and the measured pair time
// sets its size: down to one session at once (sessions share the device),
// straight to the spacing the pairs fit in, and off at once when they would
// not fit even one segment in four; late drops alone go one step at a time
// below one session (above it, the minute's rule).
//
// Runs once a second at most, after a tick or on the owner's timer. The
// state is the generator's (guarded by its lock); the decision says which
// count to apply, and the generator applies it with its lock released. Pure
// apart from debug lines.
//
// Threads: the owner's lock.
#pragma once

#include "output/FrameBudgetSessionCalibration.hpp"

#include <cstdint>
#include <optional>

namespace qx {

inline constexpr std::int64_t kGovernorPeriodUs = 1'000'000;
inline constexpr std::int64_t kGovernorPressureHoldUs = 60'000'000;
inline constexpr std::int64_t kGovernorQuietUs = 120'000'000;
inline constexpr std::int64_t kGovernorDriftUs = 30'000'000;
inline constexpr std::int64_t kGovernorHillSpacingUs = 300'000'000;
// Between two steps of the back-off below one session.
inline constexpr std::int64_t kGovernorBackOffHoldUs = 3'000'000;
// The widest spacing of admitted segments; overloaded beyond it, off.
inline constexpr std::uint32_t kGovernorMaxSegmentStride = 4;
// The share of the device pairs may take: a pair's device time over the
// display time of the gaps admitted (the rest decodes, converts and draws).
inline constexpr double kGovernorDeviceShare = 0.75;

struct QXBudgetGovernor {
    std::uint32_t pressureCap = 0;  // sessions, 0 = none
    std::int64_t pressureHoldUntilUs = 0;
    std::int64_t pressureQuietSinceUs = 0;
    std::uint64_t lateDropsSeen = 0;
    std::uint32_t pressureBurstStreak = 0;
    std::int64_t governorLastUs = 0;
    std::int64_t driftSinceUs = 0;  // 0: no drift being timed
    std::int64_t hillLastUs = 0;
    // Below one session: one segment of gaps in segmentStride is admitted (1: all).
    std::uint32_t segmentStride = 1;
    std::uint32_t overloadStreak = 0;  // consecutive overloaded seconds
    std::int64_t backOffHoldUntilUs = 0;
    bool turnedOff = false;  // the device could not keep up: interpolation goes off

    // A new engine: no pressure, quiet from now, late drops counted from here.
    void resetForEngine(std::int64_t nowUs, std::uint64_t lateDrops);
};

struct BudgetGovernorInputs {
    bool engineReady = false;
    unsigned sessions = 1;  // the engine's count now (t)
    unsigned busy = 0;      // pairs in flight
    double latencySec = 0.0;
    std::uint64_t lateDrops = 0;  // the core's count
    bool ringNearlyFull = false;
    std::uint32_t thermalCap = 0, memoryCap = 0;
    QXBudgetCalibration::Admissible admissible;
    // The device time of one pair (its processing and conversions) and the
    // display time of one source frame; 0: not measured yet.
    double pairDeviceSec = 0.0;
    double frameSec = 0.0;
};

struct BudgetGovernorDecision {
    bool ran = false;               // a second had passed: the rules ran
    std::optional<unsigned> apply;  // set the engine's count to this (when it differs)
    bool hillClimb = false;         // a re-test around the current count began
    bool windowDiscarded = false;   // late drops spoilt the calibration window
    std::optional<std::uint32_t> segmentStride;  // admit one segment in this many from now
    bool turnOff = false;                         // the device cannot keep up: interpolation off
};
// Whether a pair's device time over the display time of the gaps admitted
// exceeds the device's share for pairs.
bool budgetDeviceOverloaded(double pairDeviceSec, double frameSec, std::uint32_t segmentStride);

// recalibRequested: a cap was lifted (read and cleared by a hill climb).
BudgetGovernorDecision governBudgetSessions(QXBudgetGovernor& governor, QXBudgetCalibration& calibration,
                                            bool& recalibRequested, const BudgetGovernorInputs& in, std::int64_t nowUs,
                                            std::uint32_t logId);

}  // namespace qx
