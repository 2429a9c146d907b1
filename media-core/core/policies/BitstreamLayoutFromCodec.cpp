/*
 * Maps a codec and its extradata to the way packets are split into units, with the codec ids taken
 * from FFmpeg's enumeration. The switch finishes the codecs whose framing does not depend on
 * extradata, and the tests after it tell a configuration record from start codes for H.264 and
 * HEVC.
 */
#include "core/policies/BitstreamLayoutFromCodec.hpp"

extern "C" {
#include <libavcodec/codec_id.h>
}

namespace qx {
namespace {
// The caller passes an AVCodecID as int; compare by the enumeration's names.
constexpr int kH264 = AV_CODEC_ID_H264, kHevc = AV_CODEC_ID_HEVC, kAv1 = AV_CODEC_ID_AV1;
constexpr int kMpeg1 = AV_CODEC_ID_MPEG1VIDEO, kMpeg2 = AV_CODEC_ID_MPEG2VIDEO, kMpeg4 = AV_CODEC_ID_MPEG4;
// The HEVC decoder configuration record holds lengthSizeMinusOne in byte 21.
constexpr std::size_t kHevcRecordMinBytes = 23;
}  // namespace

BitstreamLayout bitstreamLayoutFor(int codecId, const std::uint8_t* extradata, std::size_t size) {
    BitstreamLayout layout;
    // A null pointer counts as empty whatever the size says, so no later test reads through it.
    if (!extradata) size = 0;
    switch (codecId) {
        case kH264: layout.sc = 3; break;
        case kHevc: layout.sc = 4; layout.hevc = true; break;
        case kMpeg1:
        case kMpeg2: layout.sc = 1; layout.kind = 2; return layout;
        case kMpeg4: layout.sc = 2; layout.kind = 2; return layout;
        case kAv1: layout.kind = 3; return layout;
        default: return layout;
    }
    if (size == 0) {
        layout.kind = 2;
    } else if (size > 6 && extradata[0] == 1) {
        layout.kind = 1;
        // H.264 keeps the length field in byte 4, HEVC in byte 21; an HEVC record under 23 bytes
        // falls back to 4.
        if (codecId == kH264) layout.nalLengthSize = (extradata[4] & 3) + 1;
        else layout.nalLengthSize = size < kHevcRecordMinBytes ? 4 : (extradata[21] & 3) + 1;
    } else if ((size >= 3 && extradata[0] == 0 && extradata[1] == 0 && extradata[2] == 1) ||
               (size >= 4 && extradata[0] == 0 && extradata[1] == 0 && extradata[2] == 0 && extradata[3] == 1)) {
        layout.kind = 2;
    }
    return layout;
}

}  // namespace qx
