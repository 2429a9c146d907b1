/*
 * Ties an enhancement layer to its base layer at two levels. Per packet, attachDoviElPacket hangs
 * a tagged record on the base packet's opaque_ref, and doviElAttachmentOf is the check through
 * which the other functions here recognise such a record. Per stream, attachDoviElConfig stores
 * the layer's hvcC as text on the base parameters. The remaining functions derive NAL length sizes
 * and the memory cost of a packet.
 */
#include "io/DoviElAttachment.hpp"

#include "io/DoviParameterBank.hpp"

extern "C" {
#include <libavcodec/codec_par.h>
#include <libavcodec/packet.h>
#include <libavutil/buffer.h>
#include <libavutil/dict.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cstring>
#include <string>

namespace qx {
namespace {

// Runs when the last reference to the buffer goes. The packet is freed first because its pointer
// lives in the memory released next; a null packet is fine for av_packet_free.
void freeAttachment(void*, std::uint8_t* data) {
    auto* record = reinterpret_cast<DoviElAttachment*>(data);
    av_packet_free(&record->enhancement);
    av_free(data);
}

// Expects a to be within the cap already; capping b as well keeps the sum from wrapping. For
// example 16777210 plus 100 gives 16777217.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
    return std::min<std::uint64_t>(a + std::min<std::uint64_t>(b, kDoviPacketCostCap), kDoviPacketCostCap);
}

}  // namespace

DoviElAttachment* doviElAttachmentOf(const AVBufferRef* buffer) {
    if (!buffer || !buffer->data || buffer->size != sizeof(DoviElAttachment)) return nullptr;
    std::uint64_t tag;
    // The size check above guarantees that eight bytes are there to copy. The buffer is treated as
    // a record only after its tag has matched.
    std::memcpy(&tag, buffer->data, sizeof tag);
    if (tag != kDoviElAttachmentTag) return nullptr;
    return reinterpret_cast<DoviElAttachment*>(buffer->data);
}

std::int64_t doviAccessUnitPos(const AVPacket* packet) {
    if (!packet) return -1;
    std::int64_t pos = packet->pos >= 0 ? packet->pos : -1;
    const DoviElAttachment* record = doviElAttachmentOf(packet->opaque_ref);
    // The earlier known position wins: base 5000 with enhancement 4800 gives 4800, and so does an
    // unknown base position with enhancement 4800.
    if (record && record->enhancement && record->enhancement->pos >= 0 && (pos < 0 || record->enhancement->pos < pos))
        pos = record->enhancement->pos;
    return pos;
}

bool doviCarriesEnhancement(const AVPacket* packet) {
    const DoviElAttachment* record = packet ? doviElAttachmentOf(packet->opaque_ref) : nullptr;
    return record && record->enhancement;
}

bool attachDoviElPacket(AVPacket* base, const AVPacket* enhancement, int lengthSize, std::int64_t generation) {
    if (!base) return false;
    if (base->opaque_ref) {
        const DoviElAttachment* old = doviElAttachmentOf(base->opaque_ref);
        if (!old || old->enhancement) return false;
        // Taken over now, because the old record may be freed when its reference is dropped below.
        if (generation == 0) generation = old->generation;
    }
    auto* record = static_cast<DoviElAttachment*>(av_mallocz(sizeof(DoviElAttachment)));
    if (!record) return false;
    record->tag = kDoviElAttachmentTag;
    record->lengthSize = lengthSize;
    record->generation = generation;
    if (enhancement) {
        // The clone is the record's own packet, so the caller keeps and still frees the one it
        // passed in.
        record->enhancement = av_packet_clone(enhancement);
        if (!record->enhancement) {
            av_free(record);
            return false;
        }
    }
    AVBufferRef* buffer = av_buffer_create(reinterpret_cast<std::uint8_t*>(record), sizeof(DoviElAttachment),
                                           freeAttachment, nullptr, 0);
    if (!buffer) {
        // Without a buffer there is no free callback yet, so the clone and the record are released
        // by hand.
        av_packet_free(&record->enhancement);
        av_free(record);
        return false;
    }
    // The old reference is dropped only after everything that can fail, which leaves base
    // unchanged on each failure path.
    av_buffer_unref(&base->opaque_ref);
    base->opaque_ref = buffer;
    return true;
}

bool attachDoviElConfig(AVCodecParameters* base, const std::uint8_t* hvcc, std::size_t length) {
    if (!base || !hvcc) return false;
    DoviParameterBank bank;
    // The bank serves only as a check of the bytes and is discarded afterwards.
    if (!parseHevcConfigRecord(hvcc, length, bank)) return false;
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (std::size_t i = 0; i < length; ++i) {
        hex.push_back(kHex[hvcc[i] >> 4]);
        hex.push_back(kHex[hvcc[i] & 15]);
    }
    AVDictionary* dict = nullptr;
    if (const AVPacketSideData* old = av_packet_side_data_get(base->coded_side_data, base->nb_coded_side_data,
                                                              AV_PKT_DATA_STRINGS_METADATA)) {
        // Adding side data of a type already present replaces it, so the old entries are unpacked
        // first and packed again with the new one.
        if (av_packet_unpack_dictionary(old->data, old->size, &dict) < 0) {
            av_dict_free(&dict);
            return false;
        }
    }
    if (av_dict_set(&dict, kDoviElConfigKey, hex.c_str(), 0) < 0) {
        av_dict_free(&dict);
        return false;
    }
    std::size_t packedSize = 0;
    std::uint8_t* packed = av_packet_pack_dictionary(dict, &packedSize);
    av_dict_free(&dict);
    if (!packed) return false;
    if (!av_packet_side_data_add(&base->coded_side_data, &base->nb_coded_side_data, AV_PKT_DATA_STRINGS_METADATA,
                                 packed, packedSize, 0)) {
        av_free(packed);
        return false;
    }
    return true;
}

int doviHevcNalLengthSize(const std::uint8_t* bytes, std::size_t size) {
    if (!bytes || size < 23 || bytes[0] != 1) return 0;
    // The low two bits hold the size minus one: 3 means four-byte lengths, 0 means one-byte
    // lengths.
    return (bytes[21] & 3) + 1;
}

int doviNalLengthSize(const AVCodecParameters* par) {
    if (!par || !par->extradata || par->extradata_size < 1 || par->extradata[0] != 1) return 0;
    const auto size = static_cast<std::size_t>(par->extradata_size);
    if (par->codec_id == AV_CODEC_ID_H264) return size >= 7 ? (par->extradata[4] & 3) + 1 : 0;
    if (par->codec_id == AV_CODEC_ID_HEVC) return doviHevcNalLengthSize(par->extradata, size);
    return 0;
}

std::uint64_t doviPacketCost(const AVPacket* packet) {
    if (!packet || packet->size < 0) return kDoviPacketCostCap;
    std::uint64_t cost = static_cast<std::uint64_t>(packet->size);
    // A small packet can keep a large buffer alive: 1000 bytes of data in a 4096-byte buffer cost
    // 4096.
    if (packet->buf) cost = std::max<std::uint64_t>(cost, packet->buf->size);
    cost = std::min(cost, kDoviPacketCostCap);
    for (int i = 0; i < packet->side_data_elems; ++i) cost = saturatingAdd(cost, packet->side_data[i].size);
    return cost;
}

}  // namespace qx
