/*
 * Keeps clones of compressed packets from a key frame on, next to a private copy of the codec
 * parameters they need. keep() first takes over new extradata, then looks for a key frame, then
 * checks the limits, and only then clones. When a packet after the key frame cannot be kept the
 * whole list goes, because later pictures may refer to the lost one.
 */
#include "decode/DoviAV1Replay.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/packet.h>
#include <libavutil/mem.h>
}

#include <cstring>

namespace qx {

std::unique_ptr<DoviAV1Replay> DoviAV1Replay::create(const AVCodecParameters* parameters) {
    if (!parameters) return nullptr;
    AVCodecParameters* copy = avcodec_parameters_alloc();
    if (!copy) return nullptr;
    if (avcodec_parameters_copy(copy, parameters) < 0) {
        avcodec_parameters_free(&copy);
        return nullptr;
    }
    std::unique_ptr<DoviAV1Replay> replay(new DoviAV1Replay(copy));
    replay->parametersValid_ = true;
    return replay;
}

DoviAV1Replay::~DoviAV1Replay() {
    empty();
    avcodec_parameters_free(&parameters_);
}

void DoviAV1Replay::empty() {
    for (AVPacket*& p : packets_) av_packet_free(&p);
    packets_.clear();
    bytes_ = 0;
    // Without a key frame on record keep() drops packets until the next key packet arrives.
    hasKey_ = false;
}

void DoviAV1Replay::replaceExtradata(const std::uint8_t* data, std::size_t size) {
    // Stays false on the early returns below, so keep() stores nothing until later extradata is
    // taken over. The old extradata is freed only once its replacement exists.
    parametersValid_ = false;
    if (size > kMaxBytes) return;
    // FFmpeg's bitstream readers may read past the end of extradata, so it needs zeroed padding
    // behind it.
    auto* bytes = static_cast<std::uint8_t*>(av_mallocz(size + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!bytes) return;
    if (size) std::memcpy(bytes, data, size);
    av_freep(&parameters_->extradata);
    parameters_->extradata = bytes;
    parameters_->extradata_size = static_cast<int>(size);
    parametersValid_ = true;
}

void DoviAV1Replay::keep(const AVPacket* packet) {
    if (!packet || packet->size < 1) return;
    std::size_t sideSize = 0;
    if (const std::uint8_t* side = av_packet_get_side_data(packet, AV_PKT_DATA_NEW_EXTRADATA, &sideSize)) {
        // Packets before new parameters cannot be decoded with them.
        empty();
        replaceExtradata(side, sideSize);
    }
    if (!parametersValid_) return;
    if (packet->flags & AV_PKT_FLAG_KEY) {
        empty();
        hasKey_ = true;
    } else if (!hasKey_) {
        return;
    }
    // A clone holds a reference to the whole buffer, so the buffer's size counts even where the
    // packet uses only part of it.
    const std::uint64_t cost = packet->buf ? std::uint64_t(packet->buf->size) : std::uint64_t(packet->size);
    if (packets_.size() >= kMaxPackets || cost > kMaxBytes) {
        empty();
        return;
    }
    std::uint64_t sum = cost;
    for (int i = 0; i < packet->side_data_elems; ++i) sum += packet->side_data[i].size;
    if (sum > kMaxBytes || bytes_ + sum > kMaxBytes) {
        empty();
        return;
    }
    AVPacket* clone = av_packet_clone(packet);
    if (!clone) {
        empty();
        return;
    }
    packets_.push_back(clone);
    bytes_ += sum;
}

}  // namespace qx
