// qx::TsPsRecovery: the MPEG transport and program stream family's recovery
// state of the open file, held by the demuxer's reader and made anew at every
// open: the transport stream repair lanes' state (qxresil::TsRecoveryLaneState,
// which the repairs reach through RecoveryHost::tsLaneState), and the program
// stream pack chain walk of the read path with the budget of the PES length
// repair it calls.
//
// The family's steps are its own, made through the demuxer's
// ContainerStepHost. Its seek steps (MpegKeyframeSeek.cpp): MPEG streams have
// no index, so after the time seek the keyframe walk looks at the first video
// packet and, when it is not a keyframe, finds one (the transport stream
// keyframe scan, then back-off passes), updating the key-frame interval
// estimate as it goes. Its content-map steps (TsIslandSeek.cpp): the sync
// probes that tell a transport stream's noise from its packets, and the
// bisection that finds a time inside a known island. Its read-time triggers
// (TsPsRecovery.cpp), called in their place in the demuxer's trigger
// sequence: the program stream pack chain walk, the transport stream repair,
// the one-shot ADTS and PES header checks, the MPEG-1/2 sequence header
// check. Its open-time checks and those made once the streams are analysed.
//
// The walk keeps one window of the file's bytes between packets. It is taken
// anew when the bytes it came from change (a new file, new patches: the
// overlay stamp) and never crosses from one open file into the next.
//
// Threads: the demux owner's.
#pragma once

#include "demux/PackChain.hpp"
#include "demux/ReadTimeTriggers.hpp"
#include "io/TsLaneState.hpp"

#include <cstdint>
#include <functional>
#include <vector>

struct AVPacket;

namespace qx {

class ContainerStepHost;
class RepairCalls;

struct TsPsRecovery {
    // A longer interval between key packets is taken for a discontinuity.
    static constexpr std::int64_t kMaxKeyIntervalUs = 30000000;

    qxresil::TsRecoveryLaneState lanes;

    // The program stream walk: where the last video packet the walk saw
    // started (-1: none since the open or the last seek), its window and the
    // bytes the window shows.
    std::int64_t lastPacketPos = -1;
    PackChainScratch packScratch;
    qxresil::OverlayStamp packStamp;
    // The PES length repair asked and accepted in this file.
    int pesAttempts = 0, pesRepairs = 0;
    // The MPEG-1/2 sequence header check of program streams and raw MPEG
    // video (cleared with the read path).
    Mpeg2SequenceCheck mpeg2Seq;
    // The MPEG-TS key-frame interval estimate: the interval, and the time of
    // the last key packet it was taken from (cleared with the read path).
    std::int64_t keyIntervalUs = 0;
    std::int64_t lastKeyUs = INT64_MIN;

    // After the time seek of the selected video stream S to T (absolute µs,
    // firstResult its result): positions the source on a keyframe; the
    // seek's result, or the error of a re-seek. cancel may be empty; nudgeUs
    // moves the scan's target.
    int keyframeWalk(ContainerStepHost& host, std::int64_t T, int S, bool forward, const std::function<bool()>& cancel,
                     std::int64_t nudgeUs, int firstResult);
    // The byte position of the MPEG-TS keyframe for the target (at or after
    // absUs forward, else at or before it, never before floorUs), or -1;
    // timeOut receives its time, hitBoundOut whether the scan gave up at one
    // of its bounds, enhancementOut whether its packet carries the
    // enhancement packet of a dual-layer title. Each may be null.
    std::int64_t findRapPos(ContainerStepHost& host, std::int64_t absUs, int S, bool forward, std::int64_t floorUs,
                            const std::function<bool()>& cancel, std::int64_t* timeOut, bool* hitBoundOut,
                            bool* enhancementOut);

    // Whether the stored bytes in the 4 KiB from pos hold a run of transport
    // packets (16 sync bytes in a row at a stride of 188, 192 or 204); false
    // past the end or without a source.
    static bool syncAt(ContainerStepHost& host, std::int64_t pos);
    // Where a byte seek lands in the island whose first entry is at pos: the
    // first run of packets in the 8 KiB after pos + 4 KiB, else pos itself.
    static std::int64_t islandLandingPos(ContainerStepHost& host, std::int64_t pos);
    // The first seek's quick probe of a transport stream: whether packets are
    // found at the target's byte position estimated from the duration, at the
    // middle and near the end of the file (targetUs on the timeline).
    static bool syncedAroundTarget(ContainerStepHost& host, std::int64_t targetUs, std::int64_t durationUs);
    // A byte position for targetUs (absolute µs) inside a known island
    // [islandStart, islandEnd) of a transport stream with missing stretches,
    // found by bisection to 256 KiB: the stream's first timestamped packet
    // after the last probed position whose first such packet is at or before
    // the target (the island's first when that is past the target already);
    // -1 when none is found. Moves the format context.
    static std::int64_t islandBisect(ContainerStepHost& host, std::int64_t targetUs, std::int64_t islandStart,
                                     std::int64_t islandEnd, int stream);

    // The read-time triggers over a packet about to be delivered (each true
    // when it repaired the source, which the caller then reads again):
    // a program stream's selected video packet has the pack chain walked from
    // the last one to what libavformat has taken, and a broken PES length
    // repaired (within the budget of the file)...
    bool walkPackChain(ContainerStepHost& host, const RepairCalls& calls, const AVPacket& pkt);
    // ...a transport stream's packet (of the selected video, or of any stream
    // without one) has the transport repair asked at its position...
    bool checkTransport(ContainerStepHost& host, const RepairCalls& calls, const AVPacket& pkt);
    // ...and the first MPEG-1/2 video packets of a program stream or raw MPEG
    // video have their sequence header checked (once per session), the fix
    // asked when it codes a width or height of 0; the fix corrects the
    // packet in place, nothing is read again.
    void checkMpeg2Sequence(ContainerStepHost& host, const RepairCalls& calls, AVPacket& pkt);

    // A key packet's presentation time (µs) of the selected video stream:
    // updates the key-frame interval estimate (a quarter of each change),
    // skipping steps that are not forward or longer than 30 s.
    void noteKeyframePtsUs(std::int64_t ptsUs);

    // Asks the PES length repair for the header at pesOffset and counts it;
    // false, and nothing counted, while recovery is off or the demuxer aborts.
    bool askPesLength(const RepairCalls& calls, std::int64_t pesOffset);

    // Frees the walk's window (128 KiB) once the stream has ended; a walk
    // after a seek back reads a new one.
    void releasePackWindow() {
        std::vector<std::uint8_t>().swap(packScratch.window);
        packScratch.windowStart = -1;
    }

    // The read path's one-shot checks of a transport stream's delivered packet
    // (with a position; of the selected video, or of any stream without
    // one), in this order: the ADTS repair, then the PES header repair, at
    // its position; true when one repaired the source.
    bool oneShotCheck(ContainerStepHost& host, const RepairCalls& calls, const AVPacket& pkt);

    // Runs one labelled open-time check (the open's accounting, or the
    // analysis's own).
    using LabelledCheckRun = std::function<void(const char* label, const std::function<void()>& check)>;
    // The checks that need analysed streams, in this order: the PMT repair
    // (ts-pmt), then the transport header repair (ts-hdr); each repair tells
    // a transport stream itself.
    static void runAnalysedStreamChecks(const RepairCalls& calls, const LabelledCheckRun& run);
    // The open-time checks of a transport stream, in this order, each under
    // its label: with analyze, the analysed-stream checks; without it, while
    // recovery is on and the open not aborted, the repair PIDs (ts-psi) and
    // the transport header repair (ts-hdr); then, while recovery is on and
    // the open not aborted, the ADTS repair (ts-adts) and the PES header
    // repair (ts-pes).
    void runOpenChecks(ContainerStepHost& host, const RepairCalls& calls, bool analyze);

    // The read path starts afresh (a new media session): the key-frame
    // interval estimate, the sequence header check and the walk's last
    // packet go.
    void resetForSession() {
        keyIntervalUs = 0;
        lastKeyUs = INT64_MIN;
        mpeg2Seq = Mpeg2SequenceCheck{};
        lastPacketPos = -1;
    }
    // A seek: the repair lanes' carried bytes, the last key packet and the
    // walk's last packet refer to the old position.
    void seekReset() {
        lanes.clearCarry();
        lastKeyUs = INT64_MIN;
        lastPacketPos = -1;
    }

    // Drops the window when it shows other bytes than the source's now.
    void keepWindowFor(const qxresil::OverlayStamp& now) {
        if (packStamp.sameBytes(now)) return;
        packScratch.windowStart = -1;
        packStamp = now;
    }
};

}  // namespace qx
