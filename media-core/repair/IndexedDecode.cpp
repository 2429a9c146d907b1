/*
 * Carries a sample index through the decoder in a small reference-counted buffer. tagPacketIndex
 * attaches it before the packet is sent, receiveIndexedFrames hands out the pictures, and
 * frameIndex reads the number back from each, whatever order they come out in.
 */
#include "repair/IndexedDecode.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
}

#include <cstring>
#include <new>

namespace qxtrial {

namespace {

void freeIndex(void*, std::uint8_t* data) { av_free(data); }

}  // namespace

void tagPacketIndex(AVPacket* packet, std::uint32_t index) {
    auto* bytes = static_cast<std::uint8_t*>(av_malloc(sizeof index));
    if (!bytes) throw std::bad_alloc();
    std::memcpy(bytes, &index, sizeof index);
    // Drops a tag left from an earlier use of the packet, which would otherwise leak.
    av_buffer_unref(&packet->opaque_ref);
    packet->opaque_ref = av_buffer_create(bytes, sizeof index, &freeIndex, nullptr, 0);
    // The buffer owns bytes only once it has been created, so on failure they are freed here.
    if (!packet->opaque_ref) {
        av_free(bytes);
        throw std::bad_alloc();
    }
}

bool frameIndex(const AVFrame& frame, std::uint32_t& index) {
    if (!frame.opaque_ref || frame.opaque_ref->size != sizeof index) return false;
    std::memcpy(&index, frame.opaque_ref->data, sizeof index);
    return true;
}

bool frameDamaged(const AVFrame& frame) {
    return frame.decode_error_flags != 0 || (frame.flags & AV_FRAME_FLAG_CORRUPT) != 0;
}

ReceiveEnd receiveIndexedFrames(AVCodecContext* context, AVFrame* frame,
                                const std::function<bool(const AVFrame&)>& onFrame) {
    for (;;) {
        const int r = avcodec_receive_frame(context, frame);
        if (r == AVERROR_EOF) return ReceiveEnd::drained;
        if (r == AVERROR(EAGAIN)) return ReceiveEnd::needsInput;
        if (r < 0) return ReceiveEnd::failed;
        const bool goOn = onFrame(*frame);
        // Runs before the stop test, so the frame is released on that path too.
        av_frame_unref(frame);
        if (!goOn) return ReceiveEnd::stopped;
    }
}

}  // namespace qxtrial
