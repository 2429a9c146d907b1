// The resume-discard record: after a repair replays the source from a point
// before what was already delivered, the one packet the player already has is
// recognised by its timestamps, position and size and delivered discardable.
//
// Plain value; the read path (demux owner) keeps one.
#pragma once

#include <cstdint>

namespace qx {

// One packet to drop once when a repair replay reads it again.
struct ResumeDiscardRecord {
    std::int64_t pts = INT64_MIN;  // AV_NOPTS_VALUE when disarmed
    std::int64_t dts = INT64_MIN;
    std::int64_t pos = -1;
    std::int64_t size = 0;
    std::int32_t streamIndex = -1;
};

// Armed and consistent: pts known and equal to dts, pos >= 0, size >= 1,
// pos + size representable, stream index >= 0.
bool resumeDiscardArmed(const ResumeDiscardRecord& record);

}  // namespace qx
