// The generator's session governor: after each tick and on a timer of the
// work queue, at most once a second, the governor's rules
// (FrameBudgetSessionGovernor) with the core's late-drop count; the engine's
// session count is changed after the lock is released.
#include "output/QXFrameBudgetGenerator.hpp"
#include "output/QXFrameBudgetScheduler.hpp"

#include "platform/Clock.hpp"
#include "platform/Log.hpp"

#include <algorithm>
#include <chrono>

namespace qx {

using platform::MutexLock;

unsigned QXFrameBudgetGenerator::pressureSessionCap() const {
    MutexLock lock(mtx_);
    return governor_.pressureCap;
}

void QXFrameBudgetGenerator::armGovernorTimer(std::uint64_t epoch, std::uint64_t buildSeq) {
    const auto delay = std::chrono::microseconds(std::max<std::int64_t>(machine_.governorTimerUs, 1));
    work_->asyncAfter(delay, [weak = weak_from_this(), epoch, buildSeq] {
        auto self = weak.lock();
        if (!self) return;
        {
            MutexLock lock(self->mtx_);
            if (self->shutdownDone_ || self->engineEpoch_ != epoch || self->engineBuildSeq_ != buildSeq ||
                self->engineState_ != 2 || self->governor_.turnedOff) {
                return;
            }
        }
        // A paused or stopped player neither drops nor needs pairs: the
        // measured pair time alone must not turn smoothing off then.
        if (self->liveRunning() && !self->liveFlag(self->live_.paused)) self->governSessions();
        self->armGovernorTimer(epoch, buildSeq);
    });
}

void QXFrameBudgetGenerator::governSessions() {
    std::shared_ptr<FrameBudgetEngine> engine;
    BudgetGovernorDecision decision;
    unsigned sessions = 0;
    {
        MutexLock lock(mtx_);
        if (!engine_ || engineState_ != 2) return;
        engine = engine_;
        BudgetGovernorInputs in;
        in.engineReady = true;
        in.sessions = sessions = engine->sessionCount();
        in.busy = engine->busyCount();
        in.latencySec = engine->latencyEstimateSec();
        const std::int64_t lateDrops = live_.lateDrops ? live_.lateDrops->load() : 0;
        in.lateDrops = static_cast<std::uint64_t>(std::max<std::int64_t>(lateDrops, 0));
        in.ringNearlyFull = ringNearlyFullLocked();
        in.thermalCap = thermalCap_;
        in.memoryCap = memoryCap_;
        in.admissible = admissibleLocked();
        // Pairs in flight share the one device, so a pair's processing time
        // counts every session's work: its own share is that over the sessions.
        in.pairDeviceSec =
            engine->frcCoreEstimateSec() / static_cast<double>(std::max(sessions, 1u)) +
            engine->conversionGPUEstimateSec();
        // A pair still in its processing step has cost at least its time so
        // far (shared with the others in flight): on a device far too slow
        // the first pair takes seconds, and its estimate would come only then.
        const double inFlight = engine->longestProcessingInFlightSec() / static_cast<double>(std::max(in.busy, 1u));
        in.pairDeviceSec = std::max(in.pairDeviceSec, inFlight);
        in.frameSec = budgetFrameSeconds(media_.frameIntervalUs, live_.playbackRate ? live_.playbackRate->load() : 1.0);
        decision =
            governBudgetSessions(governor_, calib_, recalibRequested_, in, platform::clock::uptimeMicros(), logId_);
        if (decision.turnOff) {
            // No pair is started from here on; the status says why, and the
            // core turns interpolation off until the person turns it on.
            publishedCode_ = kStatusCannotKeepUp;
            publishedActive_ = false;
            lastStatusText_ = cannotKeepUpStatusText();
        }
    }
    if (decision.turnOff) {
        publishStatus(cannotKeepUpStatusText(), false, kStatusCannotKeepUp);
        return;
    }
    if (!decision.apply || *decision.apply == sessions) return;
    platform::Error error;
    if (engine->setSessionCount(*decision.apply, &error)) {
        platform::log::debugCore(logId_, "[Budget] sessions %u -> %u", sessions, *decision.apply);
    }
}

}  // namespace qx
