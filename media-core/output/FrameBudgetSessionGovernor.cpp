#include "output/FrameBudgetSessionGovernor.hpp"

#include "output/FrameBudgetRingCapacity.hpp"

#include "platform/Log.hpp"

#include <algorithm>

namespace qx {

void QXBudgetGovernor::resetForEngine(std::int64_t nowUs, std::uint64_t lateDrops) {
    pressureCap = 0;
    pressureHoldUntilUs = 0;
    pressureQuietSinceUs = nowUs;
    lateDropsSeen = lateDrops;
    pressureBurstStreak = 0;
    driftSinceUs = 0;
    segmentStride = 1;
    overloadStreak = 0;
    backOffHoldUntilUs = 0;
    turnedOff = false;
}

bool budgetDeviceOverloaded(double pairDeviceSec, double frameSec, std::uint32_t segmentStride) {
    if (pairDeviceSec <= 0.0 || frameSec <= 0.0) return false;
    return pairDeviceSec > kGovernorDeviceShare * frameSec * static_cast<double>(std::max(segmentStride, 1u));
}

BudgetGovernorDecision governBudgetSessions(QXBudgetGovernor& g, QXBudgetCalibration& calib, bool& recalibRequested,
                                            const BudgetGovernorInputs& in, std::int64_t nowUs, std::uint32_t logId) {
    BudgetGovernorDecision out;
    const unsigned t = in.sessions;
    if (!in.engineReady || nowUs - g.governorLastUs < kGovernorPeriodUs) return out;
    g.governorLastUs = nowUs;
    out.ran = true;

    // Late drops of the last second (none when the count went down: a new session).
    const std::uint64_t d = in.lateDrops >= g.lateDropsSeen ? in.lateDrops - g.lateDropsSeen : 0;
    g.lateDropsSeen = in.lateDrops;

    if (g.turnedOff) return out;

    // The device's load: late drops while pairs are in flight (theirs), or
    // pairs measured to take more of the device than their frames leave
    // (then none may be in flight at all: every one expires before its frame).
    const bool deviceOverloaded = budgetDeviceOverloaded(in.pairDeviceSec, in.frameSec, g.segmentStride);
    const bool lateWithPairs = in.busy > 0 && d >= 3;
    const bool overloaded = lateWithPairs || deviceOverloaded;
    g.overloadStreak = overloaded ? g.overloadStreak + 1 : 0;
    // The spacing of segments the measured pair time fits in (past the
    // widest: it fits in none).
    std::uint32_t needed = std::max(g.segmentStride, 1u);
    while (needed <= kGovernorMaxSegmentStride && budgetDeviceOverloaded(in.pairDeviceSec, in.frameSec, needed))
        needed *= 2;
    if (g.overloadStreak >= 2 && nowUs >= g.backOffHoldUntilUs && (t <= 1 || deviceOverloaded)) {
        g.overloadStreak = 0;
        g.backOffHoldUntilUs = nowUs + kGovernorBackOffHoldUs;
        // A pair that would not fit even in the widest spacing turns
        // smoothing off now, whatever the session count (sessions share the
        // device, so fewer of them make no pair cheaper), rather than after
        // every step; late drops alone end in off at the widest spacing.
        if (needed > kGovernorMaxSegmentStride || (!deviceOverloaded && g.segmentStride >= kGovernorMaxSegmentStride)) {
            g.turnedOff = true;
            out.turnOff = true;
            platform::log::debugCore(logId, "[Budget] the device cannot keep up (a pair takes %.0f ms per %.0f ms "
                                     "frame) at one segment in %u: off", in.pairDeviceSec * 1000.0,
                                     in.frameSec * 1000.0, g.segmentStride);
            return out;
        }
        // The measured time sets the spacing at once; late drops alone
        // widen it one step.
        const std::uint32_t stride = deviceOverloaded ? needed : g.segmentStride * 2;
        if (stride != g.segmentStride) {
            g.segmentStride = stride;
            out.segmentStride = stride;
        }
        if (t >= 2) {
            // Sessions share the one device: one at once, without the
            // minute's wait of the late-drop rule below; quiet minutes bring
            // them back.
            g.pressureCap = 1;
            g.pressureHoldUntilUs = nowUs + kGovernorPressureHoldUs;
            g.pressureQuietSinceUs = nowUs;
            if (calib.calibrating) calib.end();
            platform::log::debugCore(logId, "[Budget] a pair takes %.0f ms of the device per %.0f ms frame: "
                                     "one session, one segment in %u", in.pairDeviceSec * 1000.0,
                                     in.frameSec * 1000.0, g.segmentStride);
            out.apply = 1u;
            return out;
        }
        platform::log::debugCore(logId, "[Budget] overloaded at one session: one segment in %u", g.segmentStride);
    } else if (!overloaded && d == 0 && g.segmentStride > 1 && nowUs - g.pressureQuietSinceUs > kGovernorQuietUs &&
               nowUs >= g.backOffHoldUntilUs && !budgetDeviceOverloaded(in.pairDeviceSec, in.frameSec,
                                                                         g.segmentStride / 2)) {
        g.segmentStride /= 2;
        g.pressureQuietSinceUs = nowUs;
        out.segmentStride = g.segmentStride;
        platform::log::debugCore(logId, "[Budget] quiet for 120 s: one segment in %u", g.segmentStride);
    }

    if (calib.calibrating) {
        if (d >= 10) {
            calib.disturbed = true;
            out.windowDiscarded = true;
        }
        const unsigned cap = budgetHardSessionCap(in.thermalCap, in.memoryCap);
        if (cap != 0 && cap < t) {
            calib.restartAtCap(cap, nowUs);
            platform::log::debugCore(logId, "[Budget] calibration held at the cap %u (thermal %u memory %u): %u -> %u",
                                     cap, in.thermalCap, in.memoryCap, t, cap);
            out.apply = cap;
        }
        // Otherwise the calibration steers the count.
        return out;
    }

    if (d <= 2) {
        g.pressureBurstStreak = 0;
        if (d > 0) {
            g.pressureQuietSinceUs = nowUs;
        } else if (g.pressureCap != 0 && nowUs - g.pressureQuietSinceUs > kGovernorQuietUs &&
                   nowUs >= g.pressureHoldUntilUs) {
            ++g.pressureCap;
            g.pressureQuietSinceUs = nowUs;
            platform::log::debugCore(logId, "[Budget] no late drops for 120 s: sessions up to %u", g.pressureCap);
        }
    } else {
        ++g.pressureBurstStreak;
        g.pressureQuietSinceUs = nowUs;
        if (g.pressureBurstStreak >= 2 && in.busy > 0 && nowUs >= g.pressureHoldUntilUs && t >= 2) {
            g.pressureCap = t - 1;
            g.pressureHoldUntilUs = nowUs + kGovernorPressureHoldUs;
            g.pressureBurstStreak = 0;
            platform::log::debugCore(logId, "[Budget] %llu late drops a second: sessions down to %u",
                                     static_cast<unsigned long long>(d), g.pressureCap);
        }
    }

    // The target: the calibrated count within the caps.
    unsigned target = calib.calibratedSessions != 0 ? calib.calibratedSessions : t;
    if (in.thermalCap != 0) target = std::min<unsigned>(target, in.thermalCap);
    if (in.memoryCap != 0) target = std::min<unsigned>(target, in.memoryCap);
    const unsigned withoutPressure = target;
    if (g.pressureCap != 0) target = std::min<unsigned>(target, g.pressureCap);
    if (calib.calibratedSessions != 0 && g.pressureCap != 0 && target >= calib.calibratedSessions) {
        g.pressureCap = 0;
        target = withoutPressure;
    }
    target = std::max(target, 1u);

    if (in.thermalCap != 0 || in.memoryCap != 0 || g.pressureCap != 0 || target != t || !in.ringNearlyFull) {
        out.apply = target;
        return out;
    }

    // Steady at the target with a full look-ahead: watch the latency.
    bool hill = false;
    if (recalibRequested) {
        hill = true;
    } else if (calib.latencySec > 0.0 && in.latencySec > 0.0) {
        const double ratio = in.latencySec / calib.latencySec;
        if (ratio < 0.7 || ratio > 1.4) {
            if (g.driftSinceUs == 0) {
                g.driftSinceUs = nowUs;
            } else if (nowUs - g.driftSinceUs >= kGovernorDriftUs && nowUs - g.hillLastUs >= kGovernorHillSpacingUs) {
                hill = true;
            }
        } else {
            g.driftSinceUs = 0;
        }
    } else {
        g.driftSinceUs = 0;
    }
    if (hill) {
        recalibRequested = false;
        g.driftSinceUs = 0;
        g.hillLastUs = nowUs;
        platform::log::debugCore(logId, "[Budget] re-testing around %u sessions (latency %.0f ms, calibrated %.0f ms)",
                                 t, in.latencySec * 1000.0, calib.latencySec * 1000.0);
        calib.begin(kCalibHill, t, 0.0, kBudgetCalibTrialWarmSec, nowUs, in.admissible);
        out.hillClimb = true;
    }
    return out;
}

}  // namespace qx
