#include "repair/TsHeaderWatch.hpp"

#include "io/RecoveryRegistry.hpp"
#include "repair/TsAdtsWatch.hpp"
#include "repair/TsPesWatch.hpp"
#include "repair/TsTransportHeaderRepair.hpp"

#include <algorithm>
#include <cstring>

namespace qxresil {

namespace {

// What one delivery's walk keeps to itself: the video PID last met, and the
// counter of the last run of packets that continue a PES, written to the
// carry before anything else reads it.
struct Run {
    std::int32_t videoPid = -1;
    std::int32_t pendingPid = -1;
    int pendingCc = 0;

    void flush(TsHeaderCarry& carry) {
        if (pendingPid >= 0) carry.lastCc[pendingPid] = pendingCc;
        pendingPid = -1;
    }
};

inline bool sound(TsRecoveryLaneState& s, const std::uint8_t* packet, Run& run) {
    if (packet[0] != kTsSyncByte) return true;
    const std::int32_t pid = ((packet[1] & 0x1F) << 8) | packet[2];
    if (pid != run.videoPid) {
        if (!s.videoPids.count(pid)) return true;
        run.videoPid = pid;
    }
    if (const int cc = tsHeaderContinuationCc(packet); cc >= 0) {
        if (run.pendingPid != pid) run.flush(s.headerCarry);
        run.pendingPid = pid;
        run.pendingCc = cc;
        return true;
    }
    run.flush(s.headerCarry);
    return tsHeaderPacketSound(packet, s.videoPids, s.headerCarry);
}

// Judges the `count` whole packets at `data` that follow the packet
// boundary the watch has walked to: from the one at the checked-to offset
// on, each sound packet moves that offset on, and the first the planner
// would patch stops the watch.
void judge(TsRecoveryLaneState& s, const std::uint8_t* data, std::int64_t count, Run& run) {
    TsHeaderWatch& w = s.headerWatch;
    const std::int64_t packet = w.packetSize;
    const std::int64_t behind = s.hdrCheckedTo - w.walkedTo;
    if (!w.suspect && behind >= 0 && behind % packet == 0 && behind / packet < count) {
        std::int64_t judged = behind / packet;
        for (const std::uint8_t* q = data + judged * packet + w.syncOffset; judged < count; ++judged, q += packet)
            if (!sound(s, q, run)) {
                w.suspect = true;
                break;
            }
        s.hdrCheckedTo = w.walkedTo + judged * packet;
    }
    w.walkedTo += count * packet;
}

}  // namespace

void armTsHeaderWatch(TsRecoveryLaneState& state, const TsGeometry& geometry) {
    armTsDeliveryWatch(state.headerWatch, geometry);
}

void watchTsDeliveredHeaders(TsRecoveryLaneState& s, std::int64_t offset, const std::uint8_t* data,
                             std::int64_t length) {
    TsHeaderWatch& w = s.headerWatch;
    const std::int64_t packet = w.packetSize;
    if (packet <= 0 || !data || length <= 0 || offset < 0 || s.hdrRepairCount >= kTsHdrMaxRepairs || !s.hasVideo)
        return;
    if (offset != w.deliveredTo || w.walkedTo < 0) {
        w.walkedTo = (offset + packet - 1) / packet * packet;
        w.partialLength = 0;
        w.suspect = false;
    }
    w.deliveredTo = offset + length;
    const std::int64_t skip = w.walkedTo + w.partialLength - offset;
    if (skip >= length) return;
    const std::uint8_t* p = data + skip;
    std::int64_t n = length - skip;
    Run run;
    if (w.partialLength > 0) {
        if (!gatherTsWatchPacket(w, p, n)) return;
        judge(s, w.partial.data(), 1, run);
        w.partialLength = 0;
    }
    const std::int64_t whole = n / packet;
    judge(s, p, whole, run);
    run.flush(s.headerCarry);
    p += whole * packet;
    n -= whole * packet;
    gatherTsWatchPacket(w, p, n);
}

void watchTsDelivery(qx::RecoveryHost& host, std::int64_t offset, const std::uint8_t* data, std::int64_t length) {
    TsRecoveryLaneState& s = host.tsLaneState();
    watchTsDeliveredHeaders(s, offset, data, length);
    watchTsDeliveredAudio(s, offset, data, length);
    watchTsDeliveredPes(s, offset, data, length);
}

}  // namespace qxresil
