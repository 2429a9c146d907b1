// Reading helpers for the demuxer's read-path tests: a packet owner and a
// reader loop that behaves as the player core's demux thread does.
#pragma once

#include "demux/Demuxer.hpp"

extern "C" {
#include <libavcodec/packet.h>
}

#include <cstdint>
#include <map>
#include <vector>

namespace qxtest {

struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
PacketPtr makePacket();

// One delivered packet as the core sees it.
struct Delivered {
    int stream = -1;
    std::int64_t pts = 0, dts = 0, pos = -1;
    int size = 0;
    bool discarded = false;
};

struct ReadTally {
    std::vector<Delivered> packets;
    std::map<int, int> perStream;  // packets not marked discardable
    int errors = 0;                // errors the core would have skipped
    int result = 1;                // the last readPacket result (0 = clean end)

    int count(int stream) const {
        auto it = perStream.find(stream);
        return it == perStream.end() ? 0 : it->second;
    }
};

// Reads until end of stream, a fatal result or limit packets. Errors other
// than AVERROR_EXIT are skipped as the core does, at most maxErrors of them.
ReadTally readToEnd(qx::Demuxer& demuxer, int limit = 100000, int maxErrors = 64);

}  // namespace qxtest
