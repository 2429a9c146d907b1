// Codec parameters carrying a Dolby Vision configuration record, for the
// tests of the layer matching, the supported configurations and the open.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dovi_meta.h>
}

#include <cstdint>
#include <cstring>
#include <memory>

namespace brimlo::testing {

// avcodec_parameters_free wants the address of a pointer and sets it to null; here that is the
// local copy p.
struct CodecParametersFree {
    void operator()(AVCodecParameters* p) const { avcodec_parameters_free(&p); }
};
using CodecParametersPtr = std::unique_ptr<AVCodecParameters, CodecParametersFree>;

// The defaults describe a profile 7 HEVC stream with base layer, enhancement layer and RPU; a test
// changes only the fields it is about.
struct DoviConfig {
    AVCodecID codec = AV_CODEC_ID_HEVC;
    int profile = 7, compat = 6;
    bool el = true, rpu = true;
    int compression = 0;
    bool bl = true;
};

// Fields not set here, such as the minor version, stay zero through r{}. Profile, compat and
// compression are cut to one byte, so 256 would be stored as 0.
inline AVDOVIDecoderConfigurationRecord doviRecord(const DoviConfig& c) {
    AVDOVIDecoderConfigurationRecord r{};
    r.dv_version_major = 1;
    r.dv_profile = static_cast<std::uint8_t>(c.profile);
    r.dv_level = 6;
    r.rpu_present_flag = c.rpu;
    r.el_present_flag = c.el;
    r.bl_present_flag = c.bl;
    r.dv_bl_signal_compatibility_id = static_cast<std::uint8_t>(c.compat);
    r.dv_md_compression = static_cast<std::uint8_t>(c.compression);
    return r;
}

// Stores the record as the parameters' coded side data (replacing one there).
inline void setDoviRecord(AVCodecParameters* par, const DoviConfig& c, std::size_t bytes = 9) {
    const AVDOVIDecoderConfigurationRecord r = doviRecord(c);
    av_packet_side_data_remove(par->coded_side_data, &par->nb_coded_side_data, AV_PKT_DATA_DOVI_CONF);
    AVPacketSideData* sd = av_packet_side_data_new(&par->coded_side_data, &par->nb_coded_side_data,
                                                   AV_PKT_DATA_DOVI_CONF, bytes, 0);
    // Copies no more than the smaller of the two sizes, so a small bytes value, say 4, stores a
    // truncated record of the first 4 bytes.
    std::memcpy(sd->data, &r, bytes < sizeof r ? bytes : sizeof r);
}

// Only the type, the codec id and the record are set; the rest keeps the allocation's defaults.
// The side data belongs to the parameters and is freed with them.
inline CodecParametersPtr withDoviRecord(const DoviConfig& c) {
    CodecParametersPtr par(avcodec_parameters_alloc());
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = c.codec;
    setDoviRecord(par.get(), c);
    return par;
}

}  // namespace brimlo::testing
