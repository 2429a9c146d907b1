// One libavcodec packet owned for a scope: allocated on construction (null
// when out of memory), freed with whatever it still references on exit.
//
// One thread at a time.
#pragma once

extern "C" {
#include <libavcodec/packet.h>
}

namespace qx {

struct PacketGuard {
    AVPacket* p = av_packet_alloc();
    PacketGuard() = default;
    PacketGuard(const PacketGuard&) = delete;
    PacketGuard& operator=(const PacketGuard&) = delete;
    ~PacketGuard() { av_packet_free(&p); }
};

}  // namespace qx
