/*
 * Opens a caption reader's input on first use and fixes the stream and time base that later reads
 * rely on. ensureOpenLocked calls the derived class's openLocked, tears down after a failure and
 * keeps the error for later calls. selectStreamLocked is meant for openLocked, once the format
 * context exists.
 */
#include "caption-readers/QXCaptionReaderCore.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <limits>

namespace qx {

int QXCaptionReaderCore::selectStreamLocked(AVFormatContext* ctx, int si) {
    for (unsigned i = 0; i < ctx->nb_streams; ++i)
        if (static_cast<int>(i) != si) ctx->streams[i]->discard = AVDISCARD_ALL;
    tb = ctx->streams[si]->time_base;
    if (tb.num <= 0 || tb.den <= 0) return AVERROR_INVALIDDATA;
    const std::int64_t wanted = timelineOriginUs.load();
    if (wanted != AV_NOPTS_VALUE) {
        originUs = wanted;
    } else if (ctx->start_time != AV_NOPTS_VALUE) {
        originUs = ctx->start_time;
    } else {
        std::int64_t smallest = std::numeric_limits<std::int64_t>::max();
        for (unsigned i = 0; i < ctx->nb_streams; ++i) {
            const AVStream* st = ctx->streams[i];
            if (st->start_time == AV_NOPTS_VALUE || st->time_base.num <= 0 || st->time_base.den <= 0) continue;
            smallest = std::min(smallest, av_rescale_q(st->start_time, st->time_base, AV_TIME_BASE_Q));
        }
        // The untouched maximum means no stream had a usable start time.
        originUs = smallest == std::numeric_limits<std::int64_t>::max() ? 0 : smallest;
    }
    return 0;
}

bool QXCaptionReaderCore::ensureOpenLocked() {
    if (gate.interrupted()) return false;
    if (stream >= 0) return true;
    if (openFailed_) {
        if (openError_) lastError.set(*openError_);
        return false;
    }
    const int r = openLocked();
    if (r == 0) return true;
    teardown();
    // An abort makes the open fail as well, but it is no file error, so nothing is recorded; the
    // gate stays aborted and stops later calls above.
    if (gate.aborted()) return false;
    const platform::Error error = captionError(errorDomain_, r);
    lastError.set(error);
    openError_ = error;
    openFailed_ = true;
    return false;
}

}  // namespace qx
