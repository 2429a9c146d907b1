// The transport stream repair lanes' state for one open file, kept by the
// demuxer and reset at every open (qx::RecoveryHost::tsLaneState): the
// recovery PID map and how far it is trusted, the revalidations spent, the
// transport header repair's counters and carry-over, and the lane sources'
// caches (packet geometry, one pre-read window).
//
// Touched only on the demuxer's thread.
#pragma once

#include "io/TsGeometry.hpp"
#include "io/TsPsiMap.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

namespace qxresil {

// Which of the open source's bytes a cache was taken from: the local I/O
// (null: no local file), its patch overlay generation and patch count.
struct OverlayStamp {
    const void* source = nullptr;
    std::int64_t generation = 0;
    std::size_t patches = 0;

    bool sameBytes(const OverlayStamp& other) const {
        return source && source == other.source && generation == other.generation;
    }
};

// The transport header repair gives up for the session at this many
// accepted repairs (and is set to it when the source cannot be checked).
inline constexpr int kTsHdrMaxRepairs = 8;
// Revalidations one session may run; later plans on local files are rejected.
inline constexpr int kTsPsiMaxRevalidations = 8;

// What the header planner carries from one checked stretch to the next.
struct TsHeaderCarry {
    std::map<std::int32_t, int> lastCc;     // PID → continuity counter of its last payload packet
    std::set<std::int32_t> pesStartPids;    // PIDs in which a video PES start was seen
};

struct TsRecoveryLaneState {
    // The recovery PID map (PID → stream type) and whether a PMT was accepted.
    std::map<std::int32_t, std::uint8_t> videoPids;
    bool hasVideo = false;
    std::map<std::int32_t, std::uint8_t> audioPids;
    bool psiValid = false;
    bool pidsEnsured = false;     // the once-per-session scan ran
    bool psiWalkerLane = false;   // the last scan used the strict walker (local volume)
    bool psiProvisional = false;  // the map comes from a scan that stopped early
    TsPsiMap psiMap;              // the strict walker's result: the reference of revalidations
    int revalidations = 0;

    // The ADTS lane's audio PID (-1 none) and whether it was resolved; a
    // completion that disagrees resolves it to none.
    std::int32_t adtsPid = -1;
    bool adtsPidResolved = false;

    // Transport header repair.
    int hdrRepairCount = 0;        // accepted repairs; at kTsHdrMaxRepairs the repair is off
    std::int64_t hdrCheckedTo = 0;  // headers checked up to here (a packet boundary)
    TsHeaderCarry headerCarry;
    bool hdrWindowChecked = false;  // the open-time window was clean under this overlay:
    std::size_t hdrCheckedPatchCount = 0;
    std::int64_t hdrCheckedGeneration = 0;

    // Lane sources: the packet geometry and one window of the file.
    struct GeometryCache {
        TsGeometry geometry;
        OverlayStamp stamp;
        bool valid = false;
    } geometryCache;
    struct WindowCache {
        std::vector<std::uint8_t> bytes;
        std::int64_t start = -1;
        std::int64_t length = 0;
        OverlayStamp stamp;
    } windowCache;
    std::vector<std::uint8_t> scratch;  // reads outside the window

    // Forgets what was carried across reads: a seek or a validation ends it.
    void clearCarry() {
        headerCarry = {};
        hdrWindowChecked = false;
    }
    // Frees the lane buffers (the end of file).
    void releaseBuffers() {
        windowCache = {};
        scratch = {};
        scratch.shrink_to_fit();
    }
};

}  // namespace qxresil
