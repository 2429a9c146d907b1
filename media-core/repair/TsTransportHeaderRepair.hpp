// The transport header repair ("ts-hdr"): video payload that is sound but sits
// under a wrong transport packet header. A PES start in a packet whose
// payload_unit_start_indicator (PUSI) is clear is glued by the demultiplexer
// to the previous picture; a PUSI where no PES starts cuts a picture in two;
// an adaptation field length that swallows the PES start, or an
// adaptation-only packet that does carry payload, loses the start entirely.
// Each costs broken pictures until the next keyframe. The planner reads the
// packets of the video PIDs and proposes one-byte patches that make each
// header agree with the payload behind it; the demuxer's check runs it over
// the head of the file at open and over each stretch read while playing.
//
// The planner is a pure function of its lane source and arguments (any
// thread); the checks run on the demuxer's thread.
#pragma once

#include "io/AbortTest.hpp"
#include "io/RecoveryPlan.hpp"
#include "io/TsLaneState.hpp"
#include "repair/TsLaneSource.hpp"

#include <cstdint>
#include <map>

namespace qx {
class RecoveryHost;
}

namespace qxresil {

// Packets examined per fetch of the planner.
inline constexpr std::int64_t kTsHdrFetchPackets = 1024;
// The open-time window: the head of the file, larger for a video stream
// that opened without a picture size.
inline constexpr std::int64_t kTsHdrOpenWindow = 512LL << 10;
inline constexpr std::int64_t kTsHdrOpenWindowNoSize = 8LL << 20;
// A read-time stretch longer than this is not walked: continuity over such a
// jump (a seek, a skip) is not trusted.
inline constexpr std::int64_t kTsHdrMaxStretch = 2LL << 20;
// The lane window reaches at least this many packets and this many bytes
// past the read position: each stretch is a few packets long, and a window
// read in one request serves the stretches of the next half MiB of delivery.
inline constexpr std::int64_t kTsHdrLookaheadPackets = 40;
inline constexpr std::int64_t kTsHdrLookaheadBytes = 512LL << 10;

// A video PES header at position p of the 188 packet bytes from the sync byte,
// followed by a start code and a NAL header plausible for the stream type
// (0x1B: H.264; otherwise HEVC). False for p past 174.
bool tsVideoPesStartAt(const std::uint8_t* packet, int p, std::uint8_t streamType);

// The continuity counter of a packet (its 188 bytes from the sync byte) that,
// if of a video PID, the planner would leave as it is and only note the
// counter of: no unit start, error or scrambling, a payload that does not
// begin with a start code. -1 for any other packet.
// (examinePacket's path for such a packet: the adaptation search needs a
// unit start, and the PES start check fails at once on a first payload byte
// that is not 0x00 or past the last place a PES header fits.) Inline: the
// header watch asks it of every packet delivered.
inline int tsHeaderContinuationCc(const std::uint8_t* packet) {
    if (packet[0] != 0x47 || (packet[1] & 0xC0) || (packet[3] & 0xD0) != 0x10) return -1;
    const bool adaptation = packet[3] & 0x20;
    const int start = adaptation ? packet[4] + 5 : 4;
    if ((adaptation && packet[4] > 182) || start > 174 || packet[start] != 0x00) return packet[3] & 0x0F;
    return -1;
}

// Judges one packet (its 188 bytes from the sync byte) as the planner does,
// with carry: true when the planner would leave it as it is (carry moves on
// past it), false when it would patch it (carry left as it was).
bool tsHeaderPacketSound(const std::uint8_t* packet, const std::map<std::int32_t, std::uint8_t>& videoPids,
                         TsHeaderCarry& carry);

// Plans header patches over the whole packets of [start, min(start + window,
// fileSize)); start must be a multiple of packetSize (else the empty plan).
// carry is read and updated; an abort gives the empty plan. examined (may be
// null) gets how many packets were copied for a close look: only the video
// packets that do not merely continue a PES are.
RecoveryPlan planTsTransportHeaders(TsLaneSource& source, std::int32_t packetSize, std::int32_t syncOffset,
                                    std::int64_t fileSize, std::int64_t start, std::int64_t window,
                                    const std::map<std::int32_t, std::uint8_t>& videoPids, TsHeaderCarry& carry,
                                    const AbortTest* abort, std::int64_t* examined = nullptr);

// The demuxer's open-time check ("ts-hdr"): plans over the head of the file,
// validates and reopens the candidate; true when the repaired reopen was kept.
// analyzed: the streams are analysed (then a video without size widens the window).
bool tryTsTransportReopen(qx::RecoveryHost& host, bool analyzed);
// The read-time repair: checks the headers between the last checked offset
// and pos, validates, installs and replays; true when delivery resumed over
// the patches. force: the end of the file (no hold, pos taken as it is).
bool attemptTsTransportRecovery(qx::RecoveryHost& host, std::int64_t pos, bool force);

}  // namespace qxresil
