/*
 * Reads the two turbo settings and puts a default in place of a stored value that cannot be used.
 */
#include "player/TurboGesture.hpp"

#include <cmath>

namespace {

constexpr double kRateTolerance = 0.001;

}  // namespace

bool QXTurboGesture::enabledSetting(const platform::UserDefaults& defaults) {
    return defaults.boolForKey(kEnabledKey).value_or(true);
}

double QXTurboGesture::rateSetting(const platform::UserDefaults& defaults) {
    const std::optional<double> stored = defaults.doubleForKey(kRateKey);
    if (!stored || !std::isfinite(*stored)) return kDefaultRate;
    for (double choice : rateChoices) {
        // Returns the stored number, not the choice it matched: 2.9995 passes as 3 and stays
        // 2.9995.
        if (std::fabs(*stored - choice) <= kRateTolerance) return *stored;
    }
    return kDefaultRate;
}
