/*
 * Moves Dolby Vision configuration between a stream's coded side data and a plain record, and
 * judges it. doviConfigRecord turns the stored bytes into a value copy, and doviConfigSupported
 * starts from that copy, so both share one minimum length. addDoviConfigRecord goes the other way
 * and hands a heap copy to the parameters. doviEnhancementOnly takes a record already read, and an
 * absent one answers false.
 */
#include "io/DoviConfigRecord.hpp"

extern "C" {
#include <libavcodec/codec_par.h>
#include <libavcodec/packet.h>
#include <libavutil/dovi_meta.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cstring>
#include <initializer_list>

namespace qx {
namespace {

bool oneOf(int v, std::initializer_list<int> values) {
    for (int x : values)
        if (v == x) return true;
    return false;
}

}  // namespace

static_assert(sizeof(AVDOVIDecoderConfigurationRecord) >= kDoviConfigRecordBytes,
              "the record's fields up to the metadata compression must fit the side data read");

std::optional<AVDOVIDecoderConfigurationRecord> doviConfigRecord(const AVCodecParameters* par) {
    if (!par) return std::nullopt;
    const AVPacketSideData* sd = av_packet_side_data_get(par->coded_side_data, par->nb_coded_side_data,
                                                         AV_PKT_DATA_DOVI_CONF);
    if (!sd || !sd->data || sd->size < kDoviConfigRecordBytes) return std::nullopt;
    AVDOVIDecoderConfigurationRecord record;
    std::memset(&record, 0, sizeof record);
    // The smaller size bounds the copy: nine stored bytes fill the first nine and leave the rest
    // zero, while longer side data is cut at the record's size.
    std::memcpy(&record, sd->data, std::min(sd->size, sizeof record));
    return record;
}

bool addDoviConfigRecord(AVCodecParameters* par, const AVDOVIDecoderConfigurationRecord& record) {
    std::size_t size = 0;
    AVDOVIDecoderConfigurationRecord* copy = av_dovi_alloc(&size);
    if (!copy) return false;
    *copy = record;
    if (!av_packet_side_data_add(&par->coded_side_data, &par->nb_coded_side_data, AV_PKT_DATA_DOVI_CONF, copy, size,
                                 0)) {
        // The parameters own the copy only once the add has succeeded, so a failed add leaves it
        // to be freed here.
        av_free(copy);
        return false;
    }
    return true;
}

bool doviConfigSupported(const AVCodecParameters* par) {
    const std::optional<AVDOVIDecoderConfigurationRecord> r = doviConfigRecord(par);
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
        // Compatibility 1, 2 or 4 passes here; profile 8 with 0 is refused, whatever its layer
        // flags say.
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

bool doviEnhancementOnly(const std::optional<AVDOVIDecoderConfigurationRecord>& record) {
    return record && oneOf(record->dv_profile, {2, 3, 4, 6, 7}) && !record->bl_present_flag;
}

}  // namespace qx
