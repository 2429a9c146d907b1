// Reads a demuxer's packets to the end of the file; the count read.
#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

inline std::int64_t drainPackets(AVFormatContext* ctx) {
    std::int64_t packets = 0;
    AVPacket* packet = av_packet_alloc();
    while (av_read_frame(ctx, packet) >= 0) {
        ++packets;
        av_packet_unref(packet);
    }
    av_packet_free(&packet);
    return packets;
}
