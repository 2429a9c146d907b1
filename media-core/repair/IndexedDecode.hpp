// Decoding with each packet's sample index carried to its picture: the index
// rides in the packet's opaque_ref and comes back on the frame (the decoder
// needs AV_CODEC_FLAG_COPY_OPAQUE), so the order in which the decoder outputs
// pictures can be read as sample indices. Shared by the private decodes that
// prove a presentation order.
//
// Threads: the caller's decoder, on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace qxtrial {

// Attaches index to the packet; throws std::bad_alloc when out of memory.
void tagPacketIndex(AVPacket* packet, std::uint32_t index);

// The index a picture carries; false when it carries none.
bool frameIndex(const AVFrame& frame, std::uint32_t& index);

// The decoder marked the picture as damaged.
bool frameDamaged(const AVFrame& frame);

enum class ReceiveEnd : std::uint8_t {
    needsInput,  // the decoder wants the next packet
    drained,     // the decoder has returned everything (after the end-of-stream packet)
    failed,      // the decoder reported an error
    stopped,     // onFrame answered false
};

// Receives pictures until the decoder wants input or is drained, handing each
// to onFrame (the frame is unreferenced afterwards).
ReceiveEnd receiveIndexedFrames(AVCodecContext* context, AVFrame* frame,
                                const std::function<bool(const AVFrame&)>& onFrame);

}  // namespace qxtrial
