// The generator's status after each tick (buffering, then active, published
// only when it changes) and, in debug mode, its diagnostics line every five
// seconds.
#include "output/QXFrameBudgetGenerator.hpp"

#include "platform/Clock.hpp"
#include "platform/Log.hpp"
#include "platform/SystemMemory.hpp"

namespace qx {

namespace {

constexpr std::int64_t kKpiPeriodUs = 5'000'000;

}  // namespace

// Returns a status only when it differs from the last one published, and records it under the lock
// before returning. The caller has to publish what it gets, since the same status is not returned
// again while it stands.
std::optional<InterpolationStatus> QXFrameBudgetGenerator::maybePublishStatusLocked() {
    // Turned off for the device's load: that status stands.
    if (governor_.turnedOff) return std::nullopt;
    InterpolationStatusInputs in;
    in.nowUs = platform::clock::uptimeMicros();
    in.lastSubmitTaken = lastSubmitPolicyActive_;
    in.ringNearlyFull = ringNearlyFullLocked();
    in.chainEnded = chainEnded_;
    in.paused = liveFlag(live_.paused);
    in.ringSize = ring_.size();
    in.ringCapacity = ringCapacity_;
    in.covered = coverageWindowCovered_;
    in.coverageWindow = emitWindow_.size();
    in.engineWidth = engineWidth_;
    in.engineHeight = engineHeight_;
    in.bufferSeconds = bufferSeconds_;
    in.sessions = engine_ ? engine_->sessionCount() : 0;
    auto status = interpolationStatusStep(in, lastStatusUs_, filledOnce_);
    if (!status) return std::nullopt;
    // Code, activity and text are all compared, so a change of the text alone is published too.
    if (publishedCode_ == status->code && publishedActive_ == status->active && lastStatusText_ == status->text) {
        return std::nullopt;
    }
    publishedCode_ = status->code;
    publishedActive_ = status->active;
    lastStatusText_ = status->text;
    return status;
}

// Logs ratios over the emit window together with the late drops and missed pairs since the
// previous line. The caller holds mtx_.
void QXFrameBudgetGenerator::maybeLogLocked(const FrameBudgetEngine& engine) {
    if (!platform::log::debugEnabled()) return;
    const std::int64_t now = platform::clock::uptimeMicros();
    if (now - lastLogUs_ < kKpiPeriodUs) return;
    lastLogUs_ = now;
    const double window = static_cast<double>(emitWindow_.size());
    // With 240 entries in the window and 180 covered this is 0.75; an empty window gives 0 rather
    // than a division by zero.
    const double coverage = window > 0.0 ? static_cast<double>(coverageWindowCovered_) / window : 0.0;
    // The same share weighted by benefit, so missing a pair with a high score lowers it more than
    // missing one with a low score.
    const double weighted = emitBenefitSum_ > 0.000001 ? emitBenefitCoveredSum_ / emitBenefitSum_ : 0.0;
    const double interval =
        media_.frameIntervalUs > 0 ? static_cast<double>(media_.frameIntervalUs) / 1'000'000.0 : 0.041667;
    const double windowSec = interval * window;
    // 240 frames of 0.041667 seconds last about 10 seconds, so 3 toggles in them are logged as 18
    // per minute.
    const double togglesPerMin = windowSec > 0.0 ? static_cast<double>(emitToggles_) * 60.0 / windowSec : 0.0;
    const std::int64_t lateNow = live_.lateDrops ? live_.lateDrops->load() : 0;
    const auto late = static_cast<std::uint64_t>(std::max<std::int64_t>(lateNow, 0));
    // With 12 seen before, 15 now gives 3. If the counter has gone back to 2, the difference would
    // wrap around as an unsigned number, so 0 is logged and the next line counts from 2.
    const std::uint64_t lateSince = late >= kpiLateSeen_ ? late - kpiLateSeen_ : 0;
    kpiLateSeen_ = late;
    const std::uint64_t missedSince = pairsMissed_ >= kpiMissedSeen_ ? pairsMissed_ - kpiMissedSeen_ : 0;
    kpiMissedSeen_ = pairsMissed_;
    // The arguments are matched to the format by position and width, so each cast must agree with
    // its specifier. The second seg figure is selected and rejected segments together, and fp is
    // divided by 1024 to the third power.
    platform::log::printf(
        "[c%u][BudgetKPI] cov=%.2f wcov=%.2f toggles/min=%.1f late=%llu expired=%llu fail=%llu | sess=%u busy=%u "
        "lat=%.0fms(frc %.0f conv %.1f) done=%llu | ring=%zu/%zu(%.1fs) fp=%.2fGB thermal=%ld "
        "cap(th/pr/mem)=%u/%u/%u calib=%s | probe=%.2fms tick=%.0fµs(max %.0f) plan=%zu seg=%zu/%zu",
        logId_, coverage, weighted, togglesPerMin, static_cast<unsigned long long>(lateSince),
        static_cast<unsigned long long>(missedSince), static_cast<unsigned long long>(engine.failedPairs()),
        engine.sessionCount(), engine.busyCount(), engine.latencyEstimateSec() * 1000.0,
        engine.frcCoreEstimateSec() * 1000.0, engine.conversionGPUEstimateSec() * 1000.0,
        static_cast<unsigned long long>(engine.completedPairs()), ring_.size(), static_cast<std::size_t>(ringCapacity_),
        bufferSeconds_, static_cast<double>(platform::processFootprintBytes()) / 1073741824.0,
        static_cast<long>(thermalState_.load()), thermalCap_, governor_.pressureCap, memoryCap_,
        calib_.description().c_str(), probeGpuUsEwma_ / 1000.0, tickUsEwma_, tickUsMax_,
        static_cast<std::size_t>(lastPlanned_), static_cast<std::size_t>(lastSelectedSegments_),
        static_cast<std::size_t>(lastSelectedSegments_ + lastRejectedSegments_));
}

}  // namespace qx
