#include "decode/AudioDownmixPolicy.hpp"

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavutil/channel_layout.h>
}

namespace qx {

std::uint64_t decoderDownmixMask(int codecId, int streamChannels, std::uint64_t outMask, int outChannels) {
    if (streamChannels <= outChannels) return 0;
    const auto id = static_cast<AVCodecID>(codecId);
    const bool lossless = id == AV_CODEC_ID_DTS || id == AV_CODEC_ID_MLP || id == AV_CODEC_ID_TRUEHD;
    const bool dolby = id == AV_CODEC_ID_AC3 || id == AV_CODEC_ID_EAC3;
    if ((lossless || dolby) && outMask == AV_CH_LAYOUT_STEREO) return AV_CH_LAYOUT_STEREO;
    // These decoders only produce side-channel 5.1; the converter moves it to
    // the output's back pair when that is what the device has.
    if (lossless && (outMask == AV_CH_LAYOUT_5POINT1_BACK || outMask == AV_CH_LAYOUT_5POINT1)) return AV_CH_LAYOUT_5POINT1;
    return 0;
}

bool decoderHasDrcOption(int codecId) {
    const auto id = static_cast<AVCodecID>(codecId);
    return id == AV_CODEC_ID_AC3 || id == AV_CODEC_ID_EAC3;
}

}  // namespace qx
