// One stretch of the timeline that plays only partly, not at all, or has not
// been delivered yet, in media seconds (from inclusive, until exclusive).
#pragma once

#include <cstdint>

struct QXDamageBand {
    static constexpr std::int32_t kPartial = 1;
    static constexpr std::int32_t kNone = 2;
    static constexpr std::int32_t kPending = 3;

    std::int32_t cls = kPartial;
    double from = 0;
    double until = 0;
    bool operator==(const QXDamageBand&) const = default;
};
