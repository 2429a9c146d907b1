/*
 * Turns interpolation state into localized status text and decides when a running engine's status
 * is due. The text functions look up a string by key and, where there are figures, pass it to the
 * formatter. interpolationStatusStep sits on top: it rounds the counters through the two percent
 * helpers, then builds the buffering or the active text. Nothing is kept here between calls; the
 * time of the last report and the filled flag belong to the caller, who passes them in by
 * reference.
 */
#include "output/InterpolationStatusTexts.hpp"

#include "output/FrameBudgetSubmitPolicy.hpp"

#include "platform/Bundle.hpp"
#include "platform/LocalizedFormat.hpp"

#include <cmath>

namespace qx {

std::optional<std::string> QXFrameGeneratorLocalizedPolicyStatus(int code) {
    const char* key = nullptr;
    switch (code) {
    case kPolicyOff: key = "memc.policy.off"; break;
    case kPolicyUnavailable: key = "memc.policy.unavailable"; break;
    case kPolicyDynamicHDR: key = "memc.policy.dynamicHDR"; break;
    case kPolicyInterlaced: key = "memc.policy.interlaced"; break;
    case kPolicyFastPlayback: key = "memc.policy.fastPlayback"; break;
    case kPolicyPixelFormat: key = "memc.policy.pixelFormat"; break;
    case kPolicyMissingIOSurface: key = "memc.policy.missingIOSurface"; break;
    case kPolicyScanUnknown: key = "memc.policy.scanUnknown"; break;
    case kPolicyChromaSiting: key = "memc.policy.chromaSiting"; break;
    case kPolicyResolutionLimit: key = "memc.policy.resolutionLimit"; break;
    default: return std::nullopt;
    }
    // Every case that gets here has set key, since the default returns early; a new code needs its
    // own case or it yields no text.
    return platform::localizedString(key);
}

std::string displayCadenceStatusText(double displayMaximumFPS, double neededFPS) {
    return platform::formatLocalized(platform::localizedString("memc.status.displayCadenceFmt"), displayMaximumFPS,
                                     neededFPS);
}

std::string memoryStatusText(double requiredGB) {
    return platform::formatLocalized(platform::localizedString("memc.status.budget.memoryFmt"), requiredGB);
}

std::string withdrawnStatusText(bool on) {
    return platform::localizedString(on ? "memc.status.waitingCompatibleFrames" : "memc.status.off");
}

std::string preparingStatusText() { return platform::localizedString("memc.status.budget.preparing"); }

std::string engineFailedStatusText(const std::string& description) {
    return platform::formatLocalized(platform::localizedString("memc.status.budget.engineFailedFmt"),
                                     description.empty() ? std::string("?") : description);
}

std::string cannotKeepUpStatusText() { return platform::localizedString("memc.status.budget.cannotKeepUp"); }

std::string bufferingStatusText(long fillPercent) {
    return platform::formatLocalized(platform::localizedString("memc.status.budget.bufferingFmt"), fillPercent);
}

std::string activeStatusText(std::uint32_t width, std::uint32_t height, long coveragePercent, double lookAheadSeconds,
                             unsigned sessions) {
    return platform::formatLocalized(platform::localizedString("memc.status.budget.activeFmt"), width, height,
                                     coveragePercent, lookAheadSeconds, sessions);
}

// Rounds in steps of five: 47 of 60 is 78.3 percent, 15.67 steps, so 16 steps and 80 is shown. The
// ends round too: 98 of 100 shows 100, and 2 of 100 shows 0.
long coveragePercentShown(std::size_t covered, std::size_t window) {
    if (window == 0) return 0;
    const double percent = static_cast<double>(covered) / static_cast<double>(window) * 100.0;
    return std::lround(percent / 5.0) * 5;
}

long ringFillPercent(std::size_t size, std::uint64_t capacity) {
    if (capacity == 0) return 0;
    return std::lround(static_cast<double>(size) / static_cast<double>(capacity) * 100.0);
}

std::optional<InterpolationStatus> interpolationStatusStep(const InterpolationStatusInputs& in,
                                                           std::int64_t& lastStatusUs, bool& filledOnce) {
    // A tick whose frame was not taken leaves lastStatusUs alone, so the next taken frame may
    // report at once. A gap of exactly 1,000,000 microseconds passes.
    if (!in.lastSubmitTaken || in.nowUs - lastStatusUs <= 999'999) return std::nullopt;
    lastStatusUs = in.nowUs;
    if (!filledOnce) {
        // Looked at only on ticks that pass the time check, so a ring that was nearly full between
        // two reports goes unnoticed. Being paused with an empty ring still counts as buffering.
        if (in.ringNearlyFull || in.chainEnded || (in.paused && in.ringSize > 0)) {
            // Falls through to the active text in this same call; this function never clears the
            // flag, so a later drained ring does not bring buffering back.
            filledOnce = true;
        } else {
            return InterpolationStatus{bufferingStatusText(ringFillPercent(in.ringSize, in.ringCapacity)), false,
                                       kStatusBuffering};
        }
    }
    return InterpolationStatus{
        activeStatusText(in.engineWidth, in.engineHeight, coveragePercentShown(in.covered, in.coverageWindow),
                         in.bufferSeconds, in.sessions),
        true, kStatusActive};
}

}  // namespace qx
