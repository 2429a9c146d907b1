// The feature tier, decided once per process: the full tier unless automation
// mode asks for the compatibility tier (QX_TIER=compat). The system-version
// test of the desktop build has no counterpart on this host, whose system
// counts as current.
#include "core/policies/FeatureTier.hpp"

#include "BrimloPlayerZovudArod/QXPlayerCore.hpp"
#include "platform/Env.hpp"
#include "platform/Log.hpp"

#include <mutex>
#include <string>

namespace qx {

bool qxAutomationEnabled() {
    static const bool on = platform::env::present("QX_DEBUG") || platform::env::present("QX_AUTOMATION");
    return on;
}

bool featureTierFromRule(bool automation, const char* tierOverride, bool systemIsCurrent) {
    if (automation && tierOverride && std::string(tierOverride) == "compat") return false;
    return systemIsCurrent;
}

bool cachedFullFeatureTier() {
    static const bool tier = [] {
        const auto value = platform::env::value("QX_TIER");
        return featureTierFromRule(qxAutomationEnabled(), value ? value->c_str() : nullptr, true);
    }();
    return tier;
}

}  // namespace qx

bool QXPlayerCore::fullFeatureTier() {
    const bool tier = qx::cachedFullFeatureTier();
    static std::once_flag logged;
    std::call_once(logged, [tier] {
        const bool overridden = qx::qxAutomationEnabled() && platform::env::present("QX_TIER");
        platform::log::debug("[Tier] %s%s", tier ? "full" : "compatibility",
                             overridden ? " (QX_TIER overrides the tier)" : "");
    });
    return tier;
}
