/*
 * Turns a stream's codec parameters into the starting state for subtitle decoding; a null stream
 * or one without parameters yields the inactive default.
 */
#include "core/SubtitleSession.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace qx {

SubtitleSession prepareSubtitleSession(const AVStream* stream) {
    SubtitleSession s;
    if (!stream || !stream->codecpar) return s;
    const AVCodecParameters* par = stream->codecpar;
    s.isSRT = par->codec_id == AV_CODEC_ID_SUBRIP;
    s.isMovText = par->codec_id == AV_CODEC_ID_MOV_TEXT;
    s.isVTT = par->codec_id == AV_CODEC_ID_WEBVTT;
    s.timeBase = stream->time_base;
    const bool scripted = par->codec_id == AV_CODEC_ID_ASS || par->codec_id == AV_CODEC_ID_SSA;
    // A missing, empty or oversized script header is left out, but the session still becomes
    // active with codecPrivate empty.
    if (scripted && par->extradata && par->extradata_size > 0 &&
        static_cast<std::size_t>(par->extradata_size) <= kSubtitleCodecPrivateMaxBytes)
        s.codecPrivate.assign(par->extradata, par->extradata + par->extradata_size);
    s.active = true;
    return s;
}

}  // namespace qx
