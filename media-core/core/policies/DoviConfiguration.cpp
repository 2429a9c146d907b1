#include "core/policies/DoviConfiguration.hpp"

extern "C" {
#include <libavcodec/codec_par.h>
#include <libavcodec/packet.h>
#include <libavutil/dovi_meta.h>
}

#include <cstddef>
#include <initializer_list>

namespace qx {
namespace {

const AVDOVIDecoderConfigurationRecord* recordOf(const AVCodecParameters* par, std::size_t minSize) {
    if (!par) return nullptr;
    const AVPacketSideData* sd = av_packet_side_data_get(par->coded_side_data, par->nb_coded_side_data,
                                                         AV_PKT_DATA_DOVI_CONF);
    if (!sd || sd->size < minSize || sd->size < sizeof(AVDOVIDecoderConfigurationRecord)) return nullptr;
    return reinterpret_cast<const AVDOVIDecoderConfigurationRecord*>(sd->data);
}

bool oneOf(int v, std::initializer_list<int> values) {
    for (int x : values)
        if (v == x) return true;
    return false;
}

}  // namespace

bool doviConfigSupported(const AVCodecParameters* par) {
    const AVDOVIDecoderConfigurationRecord* r = recordOf(par, 8);
    if (!r) return false;
    const int profile = r->dv_profile, compat = r->dv_bl_signal_compatibility_id;
    const bool dualLayer = r->el_present_flag && r->rpu_present_flag && r->dv_md_compression == 0;
    switch (par->codec_id) {
    case AV_CODEC_ID_H264:
        return profile == 9 && compat == 2 && !r->el_present_flag;
    case AV_CODEC_ID_HEVC:
        if (profile == 2 || profile == 4) return compat == 2 && dualLayer;
        if (profile == 3) return compat == 0 && dualLayer;
        if (profile == 6) return compat == 1 && dualLayer;
        if (profile == 5 || profile == 7) return true;
        if (profile == 8) return oneOf(compat, {1, 2, 4});
        if (profile == 20)
            return oneOf(compat, {0, 4}) && !r->el_present_flag && oneOf(r->dv_md_compression, {0, 1, 3});
        return false;
    case AV_CODEC_ID_AV1:
        return profile == 10 && oneOf(compat, {0, 1, 2, 4}) && !r->el_present_flag;
    default:
        return false;
    }
}

int doviConfigurationRejected(const AVCodecParameters* par) {
    const AVDOVIDecoderConfigurationRecord* r = recordOf(par, 9);
    if (!r) return -1;
    if (r->dv_profile == 20 && r->dv_bl_signal_compatibility_id == 0 &&
        (r->dv_md_compression == 2 || r->dv_md_compression > 3))
        return r->dv_profile;
    if (r->dv_profile == 3 && !doviConfigSupported(par)) return r->dv_profile;
    return -1;
}

}  // namespace qx
