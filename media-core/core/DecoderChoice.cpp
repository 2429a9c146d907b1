/*
 * Decides whether a stream must start in software by running tests in order, where the first match
 * returns true and the matrix decides last.
 */
#include "core/DecoderChoice.hpp"

extern "C" {
#include <libavcodec/codec_par.h>
#include <libavcodec/defs.h>
#include <libavutil/pixdesc.h>
}

namespace qx {
namespace {
// H.264 High 4:4:4 Predictive and CAVLC 4:4:4 Intra.
constexpr int kProfileHigh444Predictive = 244, kProfileCavlc444Intra = 44;
}  // namespace

bool softwareDecodingRequired(const AVCodecParameters* par, int matrix, bool forced) {
    if (forced || !par) return true;
    // An unset format (-1) has no descriptor, so it falls through to the later tests.
    if (const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(par->format));
        d && (d->flags & AV_PIX_FMT_FLAG_RGB))
        return true;
    if (par->codec_id == AV_CODEC_ID_H264) {
        int profile = par->profile;
        // Unknown profile: byte 1 of an avcC record (AVCProfileIndication).
        if (profile < 0 && par->extradata && par->extradata_size > 3 && par->extradata[0] == 1)
            profile = par->extradata[1];
        // With an unknown profile, extradata starting 01 F4 gives 244 and returns true.
        if (profile == kProfileHigh444Predictive || profile == kProfileCavlc444Intra) return true;
    }
    return matrix == 0;
}

}  // namespace qx
