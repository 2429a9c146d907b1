/*
 * Picks the parameter sets for a decoder rebuild: extradata in the packet's side data wins,
 * otherwise an H.264 or HEVC payload is scanned for them.
 */
#include "core/threads/DecoderRebuild.hpp"

#include "decode/VideoParameterSets.hpp"

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavcodec/packet.h>
}

namespace qx {

RebuildParameterSets rebuildParameterSets(const AVPacket& packet, int codecId) {
    // Returns without sets leave the default fingerprint, so the cool-down covers attempts without
    // parameter sets too.
    RebuildParameterSets out;
    std::size_t sideSize = 0;
    if (const std::uint8_t* side = av_packet_get_side_data(&packet, AV_PKT_DATA_NEW_EXTRADATA, &sideSize);
        side && sideSize > 0) {
        out.bytes.assign(side, side + sideSize);
        out.fingerprint = vps::fingerprint(vps::Bytes(out.bytes));
        return out;
    }
    const bool hevc = codecId == AV_CODEC_ID_HEVC;
    if ((codecId != AV_CODEC_ID_H264 && !hevc) || !packet.data || packet.size <= 0) return out;
    const vps::Bytes data(packet.data, static_cast<std::size_t>(packet.size));
    vps::ParameterSetList list = vps::extractParameterSets(data, hevc, vps::ExtractMode::AnnexB, 0);
    if (list.empty()) return out;
    out.bytes = std::move(list.bytes);
    // Taken over the packet data, not over the extracted bytes as in the side-data case.
    out.fingerprint = vps::annexBParameterSetFingerprint(data, hevc);
    return out;
}

}  // namespace qx
