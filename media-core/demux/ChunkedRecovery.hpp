// qx::ChunkedRecovery: the recovery state of the open file for the chunked
// containers (AVI, RealMedia, FLV), held by the demuxer's reader and made
// anew at every open: the FLV repairs' state (qxresil::FlvRepairState, which
// the repairs reach through RecoveryHost::flvRepairState), the AVI index
// check's cursor per stream (cleared by a seek), the rest of a parsed
// stream's chunk found longer than its index entry (cleared by a seek; the
// frames parsed past it are not delivered) and the one-time checks
// already made (the AVI index until its first finding, the FLV phantom
// stream count).
//
// The family's steps are its own, made through the demuxer's
// ContainerStepHost: the AVI index check and hold-back, the FLV phantom
// stream count, where an early end of file is judged from, the read path's
// one-shot FLV check and the open's checks.
//
// Threads: the demux owner's.
#pragma once

#include "demux/ReadTimeTriggers.hpp"
#include "io/FlvRepairState.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

struct AVFormatContext;
struct AVPacket;

namespace qx {

class ContainerStepHost;
class RepairCalls;
struct DeliveryBookkeeping;

struct ChunkedRecovery {
    qxresil::FlvRepairState flv;
    // Per stream: the index entry the AVI check walks from (-1 none).
    std::vector<std::int32_t> aviCursors;
    // Per stream split into frames by a parser: what is left, in bytes, of
    // the index entry of a chunk found reaching past the stream's next chunk
    // (the frames parsed past the entry come from bytes idx1 gives to other
    // chunks); none when no such chunk is being parsed.
    struct ParsedChunkRest {
        bool active = false;
        std::int64_t bytes = 0;
        bool dropping = false;  // frames are being held back
    };
    std::vector<ParsedChunkRest> aviParsedChunkRest;
    // A packet of an AVI file: whether it is a frame parsed from bytes past
    // the index entry of its chunk, which is never delivered (a packet with
    // a position begins the stream's next chunk and ends the hold-back).
    bool parsedPastChunk(const AVPacket& pkt);
    // The read path's AVI index check of a delivered packet, until its first
    // finding: a stream split into frames by a parser has the length field
    // of a chunk's first frame checked against the index entry there (a
    // chunk reaching past the stream's next chunk, unrepaired, has the frames
    // parsed past its entry held back: parsedPastChunk); any other stream has
    // its packet checked against the index entries its cursor can reach. A
    // finding sets truncationEvidence and asks the chunk-size repair; true
    // when that repaired the source.
    bool checkAviIndex(ContainerStepHost& host, const RepairCalls& calls, const AVPacket& pkt,
                       bool& truncationEvidence);
    bool aviIndexChecked = false;
    // The index entries checkAviIndex looks at for one packet (kept for the
    // next, so a packet costs no allocation).
    std::vector<AviIndexView> aviIndexView;
    bool flvExplosionChecked = false;

    // The streams of the open file, counted once it is opened and again once
    // its streams are analysed (ctx null: none): the FLV demultiplexer opens
    // without streams and makes each as its first tag arrives, so later
    // streams of an FLV file are phantoms.
    void noteStreamsAtOpen(const AVFormatContext* ctx);
    // The read path's FLV phantom stream check (once per session): when the
    // file made many streams after the open, the stream explosion repair is
    // asked; true when it repaired the source.
    bool checkFlvStreamExplosion(ContainerStepHost& host, const RepairCalls& calls);
    // FLV and AVI: where an early end of file is judged from, the start of
    // the last tag or chunk delivered (-1 when nothing was delivered since
    // the last repositioning; an FLV file that delivered nothing at all
    // gives its first tag).
    static std::int64_t deliveryFront(const DeliveryBookkeeping& delivery, bool isFlv);

    // The read path's one-shot check of a delivered packet (with a position)
    // of an FLV file: the AVC packet type repair at its position; true when
    // it repaired the source.
    bool oneShotCheck(ContainerStepHost& host, const RepairCalls& calls, const AVPacket& pkt);
    // The open-time check while recovery is on and the open not aborted,
    // under its label: an AVI file's chunk sizes against its index
    // (avi-idx1), a RealMedia file's stream map (rm-map), an FLV file's AVC
    // packet types (flv-avc).
    void runOpenChecks(ContainerStepHost& host, const RepairCalls& calls);
    // The read path starts afresh (a new media session): the one-time
    // checks may run again and the AVI cursors and hold-backs go.
    void resetForSession() {
        flvExplosionChecked = aviIndexChecked = false;
        aviCursors.clear();
        aviParsedChunkRest.clear();
    }
    // A seek: no AVI cursor or hold-back spans it.
    void seekReset() {
        std::fill(aviCursors.begin(), aviCursors.end(), -1);
        aviParsedChunkRest.clear();
    }
};

}  // namespace qx
