/*
 * Drains a demuxer into a tally through one reused packet, copying its fields out before each
 * unref, so the tally holds no media data.
 */
#include "ReadFixture.hpp"

extern "C" {
#include <libavutil/error.h>
}

namespace qxtest {

PacketPtr makePacket() { return PacketPtr(av_packet_alloc()); }

ReadTally readToEnd(qx::Demuxer& demuxer, int limit, int maxErrors) {
    ReadTally tally;
    PacketPtr pkt = makePacket();
    while (static_cast<int>(tally.packets.size()) < limit) {
        const int r = demuxer.readPacket(pkt.get());
        tally.result = r;
        if (r == 1) {
            Delivered d{pkt->stream_index, pkt->pts, pkt->dts, pkt->pos, pkt->size, demuxer.lastPacketDiscarded()};
            tally.packets.push_back(d);
            if (!d.discarded) ++tally.perStream[d.stream];
            av_packet_unref(pkt.get());
            continue;
        }
        if (r == 0 || r == AVERROR_EXIT || r == AVERROR(EINVAL) || r == AVERROR(ESTALE)) break;
        // With maxErrors at 64 the 65th skipped error ends the loop, leaving errors at 65.
        if (++tally.errors > maxErrors) break;
    }
    return tally;
}

}  // namespace qxtest
