// What the transport stream repair lanes share on the demuxer they repair:
// the recovery PID map (which PIDs carry video and audio), found once per
// session by a quick scan and completed by a full scan before the first plan
// is trusted; the lane sources (the packet geometry and one cached window of
// the file) through which read-time planners see the file; and the gate every
// lane plan passes before it is installed or reopened
// (validateTsRecoveryCandidate).
//
// All on the demuxer's thread; the state lives in qx::RecoveryHost::tsLaneState.
#pragma once

#include "io/PositionalReader.hpp"
#include "io/RecoveryPlan.hpp"
#include "io/TsGeometry.hpp"
#include "repair/TsLaneSource.hpp"
#include "repair/TsRevalidation.hpp"

#include <cstdint>

namespace qx {
class RecoveryHost;
}

namespace qxresil {

// The strict walk covers at most the first 8 MiB of the file.
inline constexpr std::int64_t kTsPsiWalkBytes = 8LL << 20;
// A cached window buffer above this size is freed when the next window needs
// less than a quarter of it.
inline constexpr std::int64_t kTsLaneKeepBuffer = 512LL << 10;

// Fills the recovery PID map from [0, size) of reader: the strict PSI walker
// on a local volume, the quick scan elsewhere; full scans read up to 8 MiB.
void scanTsRecoveryPids(qx::RecoveryHost& host, const qx::PositionalReader& reader, std::int64_t size,
                        const AbortTest* abort, bool full);
// The once-per-session quick scan through the patched file reader; answers
// whether a program map is known.
bool ensureTsRecoveryPids(qx::RecoveryHost& host);
// Completes a map that came from an early-stopped scan; false when the lane
// may not go on (a disagreeing completion closes every lane for the session).
bool completeTsPsiScan(qx::RecoveryHost& host, TsRecoveryLane lane, std::int32_t pid);
// The gate of every lane plan. true: plan holds what is to be installed (on
// a local volume, the plan derived again in a window with its own PAT and
// PMT); false: plan emptied. examinedEnd: how far the planner examined the
// file; pid: the lane's PID (-1 none); outValue (may be null): the lane's
// value derived again.
bool validateTsRecoveryCandidate(qx::RecoveryHost& host, RecoveryPlan& plan, TsRecoveryLane lane,
                                 std::int64_t examinedEnd, std::int32_t pid, std::int64_t* outValue);
// A lane source for [from, to) of the open file read through reader (the
// window reaching hintEnd when the file allows), with the packet geometry
// cached per source; a source without a window when there is no local file,
// the range is empty or the geometry unknown.
TsLaneSource tsLaneSource(qx::RecoveryHost& host, const qx::PositionalReader& reader, std::int64_t size,
                          std::int64_t from, std::int64_t to, std::int64_t hintEnd, TsGeometry* geometry);
// The packet geometry of the open file, cached per source and overlay.
TsGeometry tsLaneGeometry(qx::RecoveryHost& host, const qx::PositionalReader& reader, std::int64_t size);

// The head of the file the open-time checks judge: the program scan, the
// transport header, ADTS and video PES header checks each look at the first
// MiB (the PES check a few packets past it), so one read of it serves them all.
inline constexpr std::int64_t kTsOpenHeadBytes = (1LL << 20) + (64LL << 10);
// A lane source over the head of the file (the lanes' one window, read once
// per source and overlay): tsLaneSource for [0, kTsOpenHeadBytes).
TsLaneSource tsOpenHeadSource(qx::RecoveryHost& host, const qx::PositionalReader& reader, std::int64_t size,
                              TsGeometry* geometry);

}  // namespace qxresil
