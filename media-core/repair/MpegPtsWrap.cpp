/*
 * Puts MPEG timestamps that have passed the counter's wrap back in order after the first one, and
 * supplies that first one in 90 kHz units.
 */
#include "repair/MpegPtsWrap.hpp"

#include "io/RecoveryRegistry.hpp"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

namespace qxresil {

std::int64_t unwrapMpegPts(std::int64_t pts, std::int64_t firstPts) {
    if (pts < 0 || firstPts < 0) return pts;
    // Half a wrap separates the cases: a pts slightly before the first one is kept as it is, while
    // one far below it is taken as wrapped and raised by one full wrap.
    return firstPts - pts > kMpegPtsWrap / 2 ? pts + kMpegPtsWrap : pts;
}

std::int64_t selectedVideoFirstPts(qx::RecoveryHost& host) {
    const AVFormatContext* ctx = host.formatContext();
    const int v = host.videoIndex();
    if (!ctx || v < 0 || static_cast<unsigned>(v) >= ctx->nb_streams) return -1;
    const AVStream* st = ctx->streams[v];
    if (st->start_time == AV_NOPTS_VALUE || st->time_base.num <= 0 || st->time_base.den <= 0) return -1;
    return av_rescale_q(st->start_time, st->time_base, AVRational{1, 90000});
}

}  // namespace qxresil
