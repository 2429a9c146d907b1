#include "output/InterpolationStatusTexts.hpp"

#include "output/FrameBudgetSubmitPolicy.hpp"

#include "platform/Bundle.hpp"
#include "platform/LocalizedFormat.hpp"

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
    return platform::localizedString(key);
}

std::string displayCadenceStatusText(double displayMaximumFPS, double neededFPS) {
    return platform::formatLocalized(platform::localizedString("memc.status.displayCadenceFmt"), displayMaximumFPS,
                                     neededFPS);
}

std::string memoryStatusText(double requiredGB) {
    return platform::formatLocalized(platform::localizedString("memc.status.budget.memoryFmt"), requiredGB);
}

std::string preparingStatusText() { return platform::localizedString("memc.status.budget.preparing"); }

std::string engineFailedStatusText(const std::string& description) {
    return platform::formatLocalized(platform::localizedString("memc.status.budget.engineFailedFmt"),
                                     description.empty() ? std::string("?") : description);
}

}  // namespace qx
