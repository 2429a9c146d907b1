// qx::TsEvidenceScans: the MPEG-TS family's evidence scans of the open file,
// asked by the player core's decode and audio threads about damaged stretches:
// whether a byte range holds a zero-filled transport packet, and how far the
// program clock of a stream's program advances between two positions.
//
// Each scan reads the file as stored straight from the local I/O's descriptor
// (never through its reader thread, which may be the one stalled), up to the
// readable end, on a short-lived thread ("qx.ts-zero", "qx.ts-pcr") holding a
// place of the auxiliary worker quota; the caller walks away once the demuxer
// aborts or the source closes, and the scan stops at its next read. The scans
// themselves are the repairs' (the recovery registry's): without them there
// is no evidence. No evidence is an answer of its own (false, -1), never
// proof that nothing is damaged.
//
// Ownership: a value made for one call from what the demuxer shares (the
// current local I/O, the registry, the abort and the worker count).
//
// Threads: any.
#pragma once

#include "demux/StreamInfo.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace qx {

class LocalFileIO;
struct PlanIOCounters;
struct RecoveryRegistry;

struct TsEvidenceScans {
    // The current local I/O (null: none).
    std::shared_ptr<LocalFileIO> io;
    // The table the scans are taken from.
    std::shared_ptr<const RecoveryRegistry> registry;
    // The demuxer's abort, and its count of auxiliary workers.
    std::shared_ptr<std::atomic<bool>> abortFlag;
    std::shared_ptr<std::atomic<int>> workers;

    // Whether [start, min(end, start + 64 MiB)) holds a zero-filled transport
    // packet; false for an empty or negative range, without a source, or when
    // the scan was abandoned.
    bool rangeHasZeroFill(std::int64_t start, std::int64_t end) const;
    // Microseconds the PCR of the stream's program advances from its first
    // PCR at or after posA to its first PCR at or after posB; -1 without
    // evidence (no PCR identities: not MPEG-TS; no PCR PID, negative
    // arguments, a span too long to scan (shorter on a remote volume), no PCR
    // found, a discontinuity, the scan abandoned). With debugging on, the
    // scan's reads are added to planCounters.
    std::int64_t pcrDeltaUs(const std::shared_ptr<const std::vector<TsPcrIdentity>>& identities, bool remoteVolume,
                            std::int32_t streamIndex, std::int64_t posA, std::int64_t posB,
                            PlanIOCounters& planCounters) const;
};

}  // namespace qx
