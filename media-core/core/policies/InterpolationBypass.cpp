/*
 * Works out why interpolation can't run and turns a code into its tooltip text. The static rules
 * yield only a few codes; the classifier and the tooltip table also accept numbers those rules
 * never return.
 */
#include "core/policies/InterpolationBypass.hpp"

#include "platform/Bundle.hpp"

#include <algorithm>

namespace qx {
namespace {

// Above this rate interpolation's frames would come too late to matter.
constexpr double kNormalRateSlack = 1.0001;
// Half a frame of slack against a display whose measured refresh is a little low.
constexpr double kDisplayRefreshSlack = 0.5;

}  // namespace

// Compares sides by length, so portrait 2160x4096 passes like landscape, while 3000x3000 fails on
// its short side.
bool interpolationSizeLimited(int width, int height) {
    if (width <= 0 || height <= 0) return false;
    return std::max(width, height) > kInterpolationMaxLongSide || std::min(width, height) > kInterpolationMaxShortSide;
}

std::int32_t staticInterpolationBypassCode(const InterpolationBypassInputs& in) {
    if (in.audioOnly) return kInterpolationBypassNone;
    // Tested before the stream's size, so an oversized decoded picture counts even when that size
    // is unknown.
    if (in.decodedResolutionLimited) return kInterpolationBypassResolution;
    if (interpolationSizeLimited(in.width, in.height)) return kInterpolationBypassResolution;
    if (in.width <= 0) return kInterpolationBypassNone;
    if (in.dynamicHDRUnsafe) return kInterpolationBypassDynamicHDR;
    if (in.interlaced) return kInterpolationBypassInterlaced;
    if (in.playbackRate > kNormalRateSlack) return kInterpolationBypassFastPlayback;
    // On a 60 Hz display at 1x, 30 fps needs 60 and passes the 60.5 limit; 31 fps needs 62 and is
    // bypassed. At half speed 50 fps needs only 50.
    if (in.videoFps > 0.0 && in.videoFps * 2.0 * in.playbackRate > in.displayMaximumFps + kDisplayRefreshSlack)
        return kInterpolationBypassDisplayRefresh;
    return kInterpolationBypassNone;
}

// Speed (5), display (6) and the size limit (20) answer false here.
bool interpolationContentBypassCode(std::int32_t code) {
    switch (code) {
    case 3:
    case 4:
    case 7:
    case 8:
    case 9:
    case 15:
    case 21:
    case 22: return true;
    default: return false;
    }
}

std::string interpolationUnavailableDescription(std::int32_t code) {
    const char* key = nullptr;
    switch (code) {
    case 2: key = "chrome.memc.tooltip.unavailable"; break;
    case 3:
    case 4:
    case 7:
    case 8:
    case 15: key = "chrome.memc.tooltip.unsupportedVideo"; break;
    case 5: key = "chrome.memc.tooltip.fastPlayback"; break;
    case 6: key = "chrome.memc.tooltip.displayRefresh"; break;
    case 9: key = "chrome.memc.tooltip.unknown"; break;
    case 20: key = "chrome.memc.tooltip.resolutionLimit"; break;
    case 21: key = "chrome.memc.tooltip.memory"; break;
    case 22: key = "chrome.memc.tooltip.engineFailed"; break;
    // Leaves before the lookup, so the key is never null there.
    default: return {};
    }
    return platform::localizedString(key);
}

}  // namespace qx
