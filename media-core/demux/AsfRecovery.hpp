// qx::AsfRecovery: the ASF family's recovery state of the open file, held by
// the demuxer's reader: the ASF repairs' own state (qxresil::AsfRepairState:
// the packet watch's run and how far the data packets were judged, which the
// repairs reach through RecoveryHost::asfRepairState), the furthest packet the
// per-packet checks saw, and the delivery cursors of the per-packet payload
// check (the packet read last, the highest packet delivered) and where the
// data packets start, read from the header once the open is done (-1 when the
// header does not say: every position is judged then).
//
// Resets: the repairs' state at the start of every open, before libavformat
// reads the first byte (the packet watch follows the open's deliveries, so
// the checks never read the opening stretch a second time) and kept when the
// rest of the read-time state starts afresh after the open; the furthest
// packet with that read-time state; the cursors with the repair triggers'
// state (at the start of every open).
//
// The family's steps are its own, made through the demuxer's
// ContainerStepHost: the per-packet payload check (checkPayloadCounts), the
// read path's one-shot object check and the open's geometry check.
//
// Threads: the demux owner's (the packet watch runs on the thread driving the
// format context, which is the owner's).
#pragma once

#include "io/AsfPackets.hpp"

#include <cstdint>

struct AVPacket;

namespace qx {

class ContainerStepHost;
class RepairCalls;

struct AsfRecovery {
    qxresil::AsfRepairState repairs;
    std::int64_t sampledMax = -1;
    std::int64_t lastPacketPos = -1;
    // Highest packet position delivered (-1 none): the zero-tail check's content end.
    std::int64_t maxPacketPos = -1;
    std::int64_t dataStart = -1;

    void resetCursors() { lastPacketPos = maxPacketPos = dataStart = -1; }

    // The read path's payload check of a delivered data packet of an ASF
    // file with a local source and recovery on: the payload counts of the
    // packets not judged yet, up to and including the packet's own (a gap
    // too long for the budget leaves only that packet to judge), taken from
    // what the packet watch judged as they were delivered, else read again;
    // a wrong count asks the payload count repair. True when it repaired
    // the source.
    bool checkPayloadCounts(ContainerStepHost& host, const RepairCalls& calls, const AVPacket& pkt);
    // The read path's one-shot check of a delivered packet (with a position)
    // of an ASF file: the object repair at its position; true when it
    // repaired the source.
    bool oneShotCheck(ContainerStepHost& host, const RepairCalls& calls, const AVPacket& pkt);
    // The open-time check of an ASF file while recovery is on and the open
    // not aborted: the packet geometry repair (asf-geom).
    void runOpenChecks(ContainerStepHost& host, const RepairCalls& calls);
};

}  // namespace qx
