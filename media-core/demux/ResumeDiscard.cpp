/*
 * Tells whether a record is usable for matching a replayed packet; a default-built one fails the
 * first test.
 */
#include "demux/ResumeDiscard.hpp"

extern "C" {
#include <libavutil/avutil.h>
}

namespace qx {

bool resumeDiscardArmed(const ResumeDiscardRecord& r) {
    if (r.pts == AV_NOPTS_VALUE || r.pts != r.dts) return false;
    if (r.pos < 0 || r.size < 1 || r.streamIndex < 0) return false;
    std::int64_t end = 0;
    return !__builtin_add_overflow(r.pos, r.size, &end);
}

}  // namespace qx
