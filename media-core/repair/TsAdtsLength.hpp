// The ADTS frame repair of transport streams ("ts-adts-length"): AAC audio in
// ADTS frames cut into PES packets and transport packets, so a frame's
// length field may lie in any packet's payload, or straddle two. The audio
// PID's elementary stream is put back together from its packets, walked
// with the raw ADTS frame chain walk (walkAdtsFrameChain), and each one-bit
// length correction is mapped back to the byte of the file that holds it:
// always a payload byte, never a packet header. The demuxer's check runs it
// over the head of the file at open and over each stretch read while
// playing; every plan passes the lanes' gate first.
//
// The planner is a pure function of its lane source, arguments and carry (any
// thread); the checks run on the demuxer's thread.
#pragma once

#include "io/AbortTest.hpp"
#include "io/RecoveryPlan.hpp"
#include "io/TsLaneState.hpp"
#include "repair/TsLaneSource.hpp"

#include <cstdint>

namespace qx {
class RecoveryHost;
}

namespace qxresil {

// Packets examined per fetch of the planner.
inline constexpr std::int64_t kTsAdtsFetchPackets = 1024;
// The elementary stream bytes one stretch may hand to the next; a carry
// longer than this after a stretch is dropped whole.
inline constexpr std::int64_t kTsAdtsMaxCarryBytes = 64LL << 10;
// One read-time walk reads at most this much; a packet this far past the
// checked offset is not walked up to (delivery jumped): the checked offset
// moves to the packet and the carry is dropped.
inline constexpr std::int64_t kTsAdtsMaxGap = 2LL << 20;
// Accepted repairs per open file, the one at open included.
inline constexpr int kTsAdtsMaxRepairs = 8;
// The open-time window and each further window: whole packets within 1 MiB;
// while windows keep finding damage, up to this many more follow.
inline constexpr std::int64_t kTsAdtsWindowBytes = 1LL << 20;
inline constexpr int kTsAdtsFurtherWindows = 8;
// An adaptation field longer than this leaves no payload to use; a PES start
// needs its field to be at most kTsAdtsMaxStartAdaptation long.
inline constexpr int kTsAdtsMaxAdaptation = 182;
inline constexpr int kTsAdtsMaxStartAdaptation = 174;

// Plans length corrections over the whole packets of [start, min(start +
// window, fileSize)) for the audio PID pid; carry is read and updated (left
// as it was when the abort test answers true, which gives the empty plan).
RecoveryPlan planTsAdtsLength(TsLaneSource& source, std::int32_t packetSize, std::int32_t syncOffset,
                              std::int64_t fileSize, std::int64_t start, std::int64_t window, std::int32_t pid,
                              TsAdtsCarry& carry, const AbortTest* abort);

// The demuxer's ADTS lane (TsAdtsRepairSteps.cpp). resolveTsAdtsPid: the PID
// of the selected audio stream when it is AAC in ADTS (stream type 0x0F in
// the recovery PID map) in a file of usable packet geometry; -1 otherwise,
// worked out once per open file. tryTsAdtsReopen: the open-time check
// ("ts-adts"); true when the repaired reopen was kept. attemptTsAdtsRecovery:
// the read-time repair of the stretch delivered that the ADTS watch did not
// pass (it stopped there, or delivery got ahead of it); true when delivery
// resumed over the patches (a replay), false also when the patches were
// installed ahead of what the demultiplexer had taken. force: the end of the
// file (no hold, walked up to pos).
std::int32_t resolveTsAdtsPid(qx::RecoveryHost& host);
bool tryTsAdtsReopen(qx::RecoveryHost& host);
bool attemptTsAdtsRecovery(qx::RecoveryHost& host, std::int64_t pos, bool force);

}  // namespace qxresil
