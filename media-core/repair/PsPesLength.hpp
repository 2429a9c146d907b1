// The program-stream PES length repair ("ps-pes-length"): a PES packet whose
// length field does not lead to the next program-stream structure is given
// the length that ends it where the next plausible structure really starts.
// The walk goes on from each repaired end, so a run of damaged lengths is
// mended in one plan.
//
// The planner is a pure function of its reader and arguments (any thread);
// the demuxer's step runs on the demuxer's thread.
#pragma once

#include "io/AbortTest.hpp"
#include "io/PositionalReader.hpp"
#include "io/RecoveryPlan.hpp"

#include <cstdint>

namespace qx {
class RecoveryHost;
}

namespace qxresil {

// The walk covers at most this far from the broken structure, and at most
// this many structures.
inline constexpr std::int64_t kPsPesWalkBytes = 256LL << 20;
inline constexpr int kPsPesMaxStructures = 65536;
// A non-video PES end must start a chain of this many structures.
inline constexpr int kPsPesChainProof = 3;

// The replay after a repair goes back at least to the time stamp of the last
// video PES that carries one and begins within this far before the repaired
// structure.
inline constexpr std::int64_t kPsPesReplaySearchBytes = 256LL << 10;

// The PTS (90 kHz) of the last video PES with a time stamp that begins before
// offset, within kPsPesReplaySearchBytes; -1 when there is none.
std::int64_t psVideoPtsBefore(const qx::PositionalReader& reader, std::int64_t offset);

// Plans the length patches from the structure at from, where the read path
// found the chain broken; empty when nothing there can be proven.
RecoveryPlan planPsPesLength(const qx::PositionalReader& reader, std::int64_t fileSize, std::int64_t from,
                             const AbortTest* abort);

// The demuxer's step: installs the plan and replays from the recovery target;
// true when the read path goes on from there.
bool attemptPsPesRecovery(qx::RecoveryHost& host, std::int64_t offset);

}  // namespace qxresil
