// Dolby Vision profile 10 streams made from the AV1 corpus for the decoder
// tests: the configuration record in the parameters, and a T.35 metadata OBU
// written into each temporal unit before its last frame or after its tiles.
#pragma once

#include "../VideoDecodeTestSupport.hpp"

#include <brimlo/testing/DoviRpuWriter.hpp>

extern "C" {
#include <libavutil/dovi_meta.h>
}

#include <cstring>

namespace p10test {

namespace dv = brimlo::testing::dovi;

inline dv::Bytes metadataObu(const dv::Bytes& t35) {
    dv::Bytes payload{0x04};  // metadata type ITU-T T.35
    payload.insert(payload.end(), t35.begin(), t35.end());
    payload.push_back(0x80);  // trailing bits
    return dv::av1Obu(5, payload);
}

// Where the OBU of a temporal unit's last frame (or frame header) starts.
inline std::size_t lastFrameObu(const dv::Bytes& tu) {
    std::size_t at = 0, last = 0;
    while (at < tu.size()) {
        const int type = (tu[at] >> 3) & 0x0F;
        std::size_t pos = at + 1 + ((tu[at] & 0x04) ? 1 : 0);
        std::size_t size = 0;
        for (int shift = 0; pos < tu.size(); shift += 7) {
            size |= std::size_t(tu[pos] & 0x7F) << shift;
            if (!(tu[pos++] & 0x80)) break;
        }
        if (type == 3 || type == 6) last = at;
        at = pos + size;
    }
    return last;
}

// Profile 10 with the given base-layer compatibility id.
inline AVDOVIDecoderConfigurationRecord addProfile10Record(AVCodecParameters* params, int compatibility = 4) {
    auto* record = reinterpret_cast<AVDOVIDecoderConfigurationRecord*>(
        av_packet_side_data_new(&params->coded_side_data, &params->nb_coded_side_data, AV_PKT_DATA_DOVI_CONF,
                                sizeof(AVDOVIDecoderConfigurationRecord), 0)
            ->data);
    std::memset(record, 0, sizeof *record);
    record->dv_version_major = 1;
    record->dv_profile = 10;
    record->dv_level = 4;
    record->rpu_present_flag = 1;
    record->bl_present_flag = 1;
    record->dv_bl_signal_compatibility_id = static_cast<std::uint8_t>(compatibility);
    return *record;
}

enum class Placement { kBeforeLastFrame, kAfterTiles };

// The packet with the metadata OBU written in.
inline decodetest::Packet withMetadata(const AVPacket* p, const dv::Bytes& obu, Placement where) {
    dv::Bytes bytes(p->data, p->data + p->size);
    const std::size_t at = where == Placement::kAfterTiles ? bytes.size() : lastFrameObu(bytes);
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), obu.begin(), obu.end());
    decodetest::Packet q = decodetest::makePacket(bytes, p->pts, p->dts, p->flags & AV_PKT_FLAG_KEY);
    q->duration = p->duration;
    return q;
}

}  // namespace p10test
