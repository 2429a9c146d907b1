#include "recents/RecentPlay.hpp"

#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace {

constexpr double kFinishedFraction = 0.93;
constexpr double kNearEndFraction = 0.85;
constexpr double kNearEndSeconds = 120.0;
// Minutes beyond this do not fit the integer arithmetic of the text (about
// 5.5e20 s of media); no real file comes near it.
constexpr double kMaxTextMinutes = 9.0e18;

}  // namespace

bool RecentPlay::isFinished() const {
    if (!std::isfinite(position) || !std::isfinite(duration) || !(duration > 0)) return false;
    const double fraction = position / duration;
    if (fraction > kFinishedFraction) return true;
    return duration - position < kNearEndSeconds && fraction > kNearEndFraction;
}

std::string RecentPlay::remainingTimeText() const {
    if (!(duration > 0) || !std::isfinite(duration)) return {};
    double remaining = duration - position;
    if (std::isnan(remaining) || remaining < 0) remaining = 0;
    const double minutes = std::ceil(remaining / 60.0);
    if (!(minutes <= kMaxTextMinutes)) return {};
    const auto whole = static_cast<std::int64_t>(minutes);
    char text[48];
    std::snprintf(text, sizeof text, "%" PRId64 ":%02" PRId64, whole / 60, whole % 60);
    return text;
}
