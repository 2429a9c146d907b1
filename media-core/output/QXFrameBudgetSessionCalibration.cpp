// The generator's session calibration: after each tick, one step of the
// calibration rules (FrameBudgetSessionCalibration), with the engine's
// throughput window read and its session count changed outside the lock,
// and the result stored in the user defaults.
#include "output/QXFrameBudgetGenerator.hpp"

#include "platform/Clock.hpp"
#include "platform/Log.hpp"
#include "platform/UserDefaults.hpp"

#include <cmath>

namespace qx {

using platform::MutexLock;

namespace {

// Every mode other than full and verify is logged as hill, so a new mode would show up as hill
// until it gets its own case here.
const char* modeName(std::int32_t mode) {
    return mode == kCalibFull ? "full" : mode == kCalibVerify ? "verify" : "hill";
}

}  // namespace

// The caller must hold mtx_. The share is rounded up: a capacity of 24 gives 21.6 and so needs 22
// entries.
bool QXFrameBudgetGenerator::ringNearlyFullLocked() const {
    const auto nearlyFull = static_cast<std::size_t>(std::ceil(0.9 * static_cast<double>(ringCapacity_)));
    return ring_.size() >= nearlyFull;
}

// The callable holds a bare this and takes no lock itself, so it must be used and dropped while
// mtx_ is still held. The analysis is switched off because it cannot follow the caller's lock
// through the returned function.
QXBudgetCalibration::Admissible QXFrameBudgetGenerator::admissibleLocked() const {
    // Called only while the caller holds the lock (begin, conclude, the governor).
    return [this](unsigned count) NO_THREAD_SAFETY_ANALYSIS { return sessionsAdmissibleLocked(count); };
}

std::string QXFrameBudgetGenerator::calibrationDescription() const {
    MutexLock lock(mtx_);
    return calib_.description();
}

unsigned QXFrameBudgetGenerator::calibratedSessions() const {
    MutexLock lock(mtx_);
    return calib_.calibratedSessions;
}

// Works in three phases: under the lock it polls whether a window is complete, without the lock it
// reads the engine's figures, and under the lock again it concludes. The engine is then changed
// and the record stored with the lock released.
void QXFrameBudgetGenerator::calibrateStep() {
    std::shared_ptr<FrameBudgetEngine> engine;
    {
        MutexLock lock(mtx_);
        if (!calib_.calibrating || engineState_ != 2 || !engine_) return;
        // The shared pointer keeps this engine alive through the unlocked phases, even if the
        // generator replaces engine_ meanwhile.
        engine = engine_;
        const auto poll = calib_.poll(platform::clock::uptimeMicros(), ringNearlyFullLocked(), liveGeneration());
        switch (poll) {
        case QXBudgetCalibration::Poll::idle:
        case QXBudgetCalibration::Poll::warming: return;
        case QXBudgetCalibration::Poll::restartedByBurst:
            platform::log::debugCore(logId_, "[Budget] calibration window discarded after a burst of late drops");
            [[fallthrough]];
        case QXBudgetCalibration::Poll::opened:
        // The engine's window restarts together with the calibration's own, so pairs finished
        // earlier do not count towards the new trial.
        case QXBudgetCalibration::Poll::restarted: engine->resetThroughputWindow(); return;
        case QXBudgetCalibration::Poll::measure: break;
        }
    }
    QXBudgetCalibration::Window window;
    window.pairs = engine->throughputWindowPairs();
    window.pairsPerSec = engine->throughputWindowPairsPerSecond();
    window.latencySec = engine->latencyEstimateSec();

    QXBudgetCalibration::Outcome outcome;
    std::string key;
    {
        MutexLock lock(mtx_);
        // While the lock was released the engine may have been replaced or the calibration ended;
        // the figures then belong to nothing current and are dropped.
        if (engine_ != engine || !calib_.calibrating) return;
        // Copied before conclude, which may move the calibration on; the log line has to describe
        // the window just measured.
        const std::int32_t mode = calib_.mode;
        const std::uint32_t trial = calib_.trial;
        const std::uint64_t saturated = calib_.saturated;
        outcome = calib_.conclude(platform::clock::uptimeMicros(), window, admissibleLocked());
        if (outcome.kind == QXBudgetCalibration::Outcome::keepMeasuring) return;
        platform::log::debugCore(logId_,
                                 "[Budget] calibration %s window: %u sessions %.1f pairs/s (%llu pairs, %llu "
                                 "saturated) %s",
                                 modeName(mode), trial, window.pairsPerSec,
                                 static_cast<unsigned long long>(window.pairs),
                                 static_cast<unsigned long long>(saturated), outcome.valid ? "valid" : "not valid");
        if (outcome.deviated) {
            platform::log::debugCore(logId_, "[Budget] stored %.1f pairs/s deviates from %.1f: full calibration",
                                     calib_.persistedTp, window.pairsPerSec);
        }
        memoryDesiredSessions_ = outcome.sessions;
        if (outcome.kind == QXBudgetCalibration::Outcome::finished) {
            governor_.driftSinceUs = 0;
            // Copied under the lock because the store is written after it is released.
            key = calib_.key;
        }
    }

    platform::Error error;
    if (outcome.kind == QXBudgetCalibration::Outcome::nextTrial) {
        if (engine->setSessionCount(outcome.sessions, &error)) {
            // Only after the change succeeded, so the next trial is not measured with pairs run at
            // the previous count.
            engine->resetThroughputWindow();
        } else {
            const unsigned now = engine->sessionCount();
            MutexLock lock(mtx_);
            // The calibration ends on the count the engine really has, not on the one it refused.
            calib_.abandon(now);
            platform::log::debugCore(logId_, "[Budget] calibration ended: the engine refused %u sessions: %s",
                                     outcome.sessions, error.localizedDescription.c_str());
        }
        return;
    }
    // The winning count need not be the last one tried, so the engine may have to change once
    // more.
    if (outcome.sessions != engine->sessionCount()) engine->setSessionCount(outcome.sessions, &error);
    if (outcome.store) {
        // The record holds the latency in milliseconds: 0.035 seconds is stored as 35.
        calibrationStore().set(key, platform::DefaultsValue(budgetCalibRecord(outcome.sessions, outcome.pairsPerSec,
                                                                              outcome.latencySec * 1000.0)));
    }
    platform::log::debugCore(logId_, "[Budget] calibration finished: %u sessions %.1f pairs/s latency %.0f ms%s",
                             outcome.sessions, outcome.pairsPerSec, outcome.latencySec * 1000.0,
                             outcome.store ? " (stored)" : "");
}

}  // namespace qx
