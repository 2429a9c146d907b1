// The feature tier and the automation-mode test, each decided once per
// process on first use (any thread).
#pragma once

namespace qx {

// QX_DEBUG or QX_AUTOMATION present (any value).
bool qxAutomationEnabled();
// The rule: compatibility tier when automation mode sets QX_TIER to exactly
// "compat", else the full tier when the system is current.
bool featureTierFromRule(bool automation, const char* tierOverride, bool systemIsCurrent);
bool cachedFullFeatureTier();

}  // namespace qx
