// The records of the player core's queues.
//
// TaggedPacket (packet queues): a packet with the seek generation current when
// it was queued. It owns its AVPacket and frees it when destroyed; move only.
// A record without a packet is a control record (playback-rate switch) or the
// end-of-stream record (control false).
//
// DecodedFrame (frame queues): a picture with its presentation time, the seek
// generation of the packet it came from, whether it was interpolated and the
// interpolation policy epoch it was made at. The record holds one reference
// to the pixel buffer.
#pragma once

#include "platform/PixelBuffer.hpp"

#include <cstdint>
#include <memory>

extern "C" {
#include <libavcodec/packet.h>
}

namespace qx {

struct AVPacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using PacketPtr = std::unique_ptr<AVPacket, AVPacketFree>;

struct TaggedPacket {
    PacketPtr pkt;            // null in control and end-of-stream records
    std::int64_t gen = 0;     // seek generation; prelude packets carry 0
    bool control = false;     // playback-rate switch record
    bool discard = false;     // decode but do not show
    std::int8_t allZero = -1; // video: payload read as all zero (1) or not (0); -1 undetermined

    static TaggedPacket media(PacketPtr packet, std::int64_t generation, bool discardIt = false,
                              std::int8_t zero = -1) {
        return TaggedPacket{std::move(packet), generation, false, discardIt, zero};
    }
    static TaggedPacket controlRecord(std::int64_t generation) { return TaggedPacket{nullptr, generation, true, false, -1}; }
    static TaggedPacket endOfStream(std::int64_t generation) { return TaggedPacket{nullptr, generation, false, false, -1}; }
    bool isEndOfStream() const { return !pkt && !control; }
};

struct DecodedFrame {
    platform::PixelBufferRef buffer;
    std::int64_t ptsUs = 0;
    std::int64_t generation = 0;
    bool synthetic = false;
    std::uint64_t interpolationEpoch = 0;
};

}  // namespace qx
