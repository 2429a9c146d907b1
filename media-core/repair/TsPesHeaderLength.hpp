// The transport stream video PES header repair ("ts-pes-header-length"): a
// video PES header whose flags announce a PTS (or a PTS and a DTS) has
// exactly 5 (or 10) bytes of time stamps, then only 0xFF stuffing, then the
// elementary stream, which for H.264 and HEVC begins with an Annex B start
// code. A stored PES_header_data_length that disagrees with that layout in
// exactly one bit, where the payload at the implied start is a plausible
// Annex B stream, makes the demultiplexer start the pictures at the wrong
// byte: the length byte is patched back.
//
// The planner is a pure function of its lane source and arguments (any
// thread); the demuxer's steps (TsPesHeaderRepairSteps.cpp) run on the
// demuxer's thread.
#pragma once

#include "io/AbortTest.hpp"
#include "io/RecoveryPlan.hpp"
#include "io/TsGeometry.hpp"
#include "repair/TsLaneSource.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>

namespace qx {
class RecoveryHost;
}

namespace qxresil {

// The planner reads this many packets past its window for the payload that
// follows a header, and collects at most this many payload bytes.
inline constexpr std::int64_t kTsPesLookaheadPackets = 40;
inline constexpr std::size_t kTsPesCollectBytes = 8192;
// Annex B units walked per payload.
inline constexpr int kTsPesMaxNalUnits = 64;
// Windows after the first are at most this long, and at most this many are
// added while each finds damage.
inline constexpr std::int64_t kTsPesExtensionBytes = 1LL << 20;
inline constexpr int kTsPesMaxExtensions = 8;
// The open-time check covers the head of the file; the read-time check
// skips a stretch longer than kTsPesMaxStretch unchecked.
inline constexpr std::int64_t kTsPesOpenWindow = 1LL << 20;
inline constexpr std::int64_t kTsPesMaxStretch = 2LL << 20;

// True when the bytes start an Annex B stream whose units (at most
// kTsPesMaxNalUnits walked) are well formed and hold at least one slice.
bool annexBPayloadPlausible(const std::uint8_t* data, std::size_t size, bool hevc);

// What the planner makes of the PES header that starts in the 188-byte
// video packet p, its continuity already judged (not a repeated packet):
// -1 when the packet is not looked at (no unit start, in error, scrambled,
// without payload, behind a discontinuity, or a header whose layout does not
// hold); 0 when the header was checked and its stored length stands; else
// the length its time stamps and stuffing imply, one bit from the stored
// one (a candidate whose payload the planner then judges). pesStart (may be
// null) receives where the header begins in the packet when it was checked.
int tsPesImpliedHeaderLength(const std::uint8_t* p, int* pesStart);

// Plans the length patches for the video PES headers in the packets of
// [start, min(start + span, fileSize)); start must be a multiple of
// packetSize. lastCc (PID → continuity counter) is read and updated;
// minPts (may be null) receives the smallest 90 kHz PTS of the repaired
// headers, -1 when none. An abort gives the empty plan.
RecoveryPlan planTsPesHeaderLength(TsLaneSource& source, std::int32_t packetSize, std::int32_t syncOffset,
                                   std::int64_t fileSize, std::int64_t start, std::int64_t span,
                                   const std::map<std::int32_t, std::uint8_t>& videoPids,
                                   std::map<std::int32_t, int>& lastCc, const AbortTest* abort, std::int64_t* minPts);

// The first window and, while each window finds damage, up to
// kTsPesMaxExtensions more of kTsPesExtensionBytes, each with the packet
// geometry found again in the file. scanned receives how far the windows
// reached (a packet boundary past start); minPts as above.
RecoveryPlan planTsPesHeaderStretch(TsLaneSource& source, const TsGeometry& geometry, std::int64_t fileSize,
                                    std::int64_t start, std::int64_t span,
                                    const std::map<std::int32_t, std::uint8_t>& videoPids,
                                    std::map<std::int32_t, int>& lastCc, const AbortTest* abort,
                                    std::int64_t* minPts, std::int64_t* scanned);

// The demuxer's open-time check ("ts-pes") and read-time repair.
bool tryTsPesHeaderReopen(qx::RecoveryHost& host);
bool attemptTsPesHeaderRecovery(qx::RecoveryHost& host, std::int64_t pos, bool force);

}  // namespace qxresil
