// The transport stream repair lanes' state for one open file, kept by the
// demuxer and reset at every open (qx::RecoveryHost::tsLaneState): the
// recovery PID map and how far it is trusted, the revalidations spent, the
// transport header repair's counters and carry-over, the ADTS and video PES
// header lanes' counters, carry-over and delivery watches, and the lane sources'
// caches (packet geometry, one pre-read window).
//
// Touched only on the demuxer's thread.
#pragma once

#include "io/TsGeometry.hpp"
#include "io/TsPsiMap.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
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
// The video PES header repair gives up for the session at this many
// accepted repairs (and is set to it when the packet size is unusable).
inline constexpr int kTsPesMaxRepairs = 8;
// Revalidations one session may run; later plans on local files are rejected.
inline constexpr int kTsPsiMaxRevalidations = 8;

// What the header planner carries from one checked stretch to the next.
struct TsHeaderCarry {
    std::map<std::int32_t, int> lastCc;     // PID → continuity counter of its last payload packet
    std::set<std::int32_t> pesStartPids;    // PIDs in which a video PES start was seen
};

// The transport header check over the bytes the read path delivers: while
// it runs exactly at the checked-to offset, each whole packet it judges sound
// moves that offset (and the carry) on, so a clean stream's headers are
// checked without a second read. A packet the planner would patch stops it
// there; the read-time repair then plans from that packet through the
// bytes delivered, and the watch goes on from where the plan ended.
struct TsHeaderWatch {
    std::int32_t packetSize = 0;  // 0: not armed (the geometry is not known yet)
    std::int32_t syncOffset = 0;
    std::int64_t deliveredTo = -1;  // where the last delivery ended; -1: the next starts afresh
    std::int64_t walkedTo = -1;     // the packet boundary where the packet being gathered starts
    std::array<std::uint8_t, 204> partial{};  // its bytes delivered so far
    std::int32_t partialLength = 0;
    bool suspect = false;  // stopped at a packet the planner would patch (the checked-to offset)

    // Forgets the deliveries followed so far; the geometry stays.
    void restart() {
        deliveredTo = -1;
        walkedTo = -1;
        partialLength = 0;
        suspect = false;
    }
};

// What the ADTS lane's planner hands from one stretch to the next: the
// audio PID's elementary stream bytes not walked yet, where each packet's
// payload among them begins in the file, and whether the PID's packets
// belong to a PES whose header was accepted.
struct TsAdtsCarry {
    struct MapEntry {
        std::int64_t streamOffset = 0;  // in bytes
        std::int64_t fileOffset = 0;    // of the same byte
        friend bool operator==(const MapEntry&, const MapEntry&) = default;
    };
    std::vector<std::uint8_t> bytes;
    std::vector<MapEntry> map;  // one per packet payload, in stream order
    bool inAdtsPes = false;
};

// The ADTS lane's check over the bytes the read path delivers: the audio
// PID's payloads of the whole packets starting at the lane's checked-to
// offset are taken into the carry and the frame chain walked on, so a clean
// stream's audio is checked without a second read. A delivery in which the
// walk would patch a length leaves the carry and the offset where they were
// and stops the watch; the read-time repair then plans from there over the
// bytes delivered (reading them again), as it does when delivery got ahead
// of the offset (after an open or a seek).
struct TsAdtsWatch {
    std::int32_t packetSize = 0;  // 0: not armed
    std::int32_t syncOffset = 0;
    std::array<std::uint8_t, 204> partial{};  // the packet at the checked-to offset, as far as delivered
    std::int32_t partialLength = 0;
    bool suspect = false;  // stopped: the delivered stretch holds a length to repair

    // Forgets the packet being gathered and the stop; the geometry stays.
    void restart() {
        partialLength = 0;
        suspect = false;
    }
};

// The video PES header lane's check over the bytes the read path delivers:
// the video packets of the whole packets starting at the lane's checked-to
// offset have their continuity noted and their PES headers judged as they
// pass, so a clean stream's headers are checked without a second read. A
// header the planner would look at closely (its length one bit from its
// layout) stops the watch at its packet; the read-time repair then plans
// from there over the bytes delivered (reading them again), as it does when
// delivery got ahead of the offset (after an open or a seek).
struct TsPesWatch {
    std::int32_t packetSize = 0;  // 0: not armed
    std::int32_t syncOffset = 0;
    std::array<std::uint8_t, 204> partial{};  // the packet at the checked-to offset, as far as delivered
    std::int32_t partialLength = 0;
    bool suspect = false;  // stopped at a header the planner is to judge

    // Forgets the packet being gathered and the stop; the geometry stays.
    void restart() {
        partialLength = 0;
        suspect = false;
    }
};

// The lane sources' window buffers (the open-time head window is a MiB and
// more) are kept between opens: made afresh for every open file, each came
// from new pages, and first touching them cost a page fault per 4 KiB at
// every open of a transport stream. A buffer given back is kept for the next
// one asked for that it can hold (a few are kept); any thread.
struct TsWindowBlockReturn {
    std::int64_t capacity = 0;
    void operator()(std::uint8_t* block) const;
};
using TsWindowBlock = std::unique_ptr<std::uint8_t[], TsWindowBlockReturn>;
// A block of at least `size` bytes, its contents undefined (empty when none
// can be had); takeTsWindowBlock's fresh allocations are counted.
TsWindowBlock takeTsWindowBlock(std::int64_t size);
std::uint64_t tsWindowBlocksMade();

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
    // ADTS lane: accepted repairs, how far the frame chain was walked (a
    // packet boundary) and what one walked stretch hands to the next.
    int adtsRepairCount = 0;
    std::int64_t adtsCheckedTo = 0;
    TsAdtsCarry adtsCarry;
    TsAdtsWatch adtsWatch;

    // Transport header repair.
    int hdrRepairCount = 0;        // accepted repairs; at kTsHdrMaxRepairs the repair is off
    std::int64_t hdrCheckedTo = 0;  // headers checked up to here (a packet boundary)
    TsHeaderCarry headerCarry;
    TsHeaderWatch headerWatch;
    bool hdrWindowChecked = false;  // the open-time window was clean under this overlay:
    std::size_t hdrCheckedPatchCount = 0;
    std::int64_t hdrCheckedGeneration = 0;

    // Video PES header repair: accepted repairs, how far the PES headers were
    // checked, and the continuity counter of each video PID's last payload
    // packet (carried from one checked stretch to the next until a seek).
    int pesRepairCount = 0;
    std::int64_t pesCheckedTo = 0;
    std::map<std::int32_t, int> pesLastCc;
    TsPesWatch pesWatch;

    // Lane sources: the packet geometry and one window of the file.
    struct GeometryCache {
        TsGeometry geometry;
        OverlayStamp stamp;
        bool valid = false;
    } geometryCache;
    struct WindowCache {
        // Never zero-filled: a read fills it, and only the bytes it returned
        // are served. Taken from and given back to the window pool.
        TsWindowBlock bytes;
        std::int64_t capacity = 0;
        std::int64_t start = -1;
        std::int64_t length = 0;
        OverlayStamp stamp;
    } windowCache;
    std::vector<std::uint8_t> scratch;  // reads outside the window

    // What the delivery watches have judged already, so the read-time repairs
    // (and the demuxer, before it asks them) know a packet needs nothing.
    // The header watch has judged the transport headers up to pos.
    bool headersWatchedTo(std::int64_t pos) const {
        return !headerWatch.suspect && headerWatch.packetSize > 0 && hdrCheckedTo >= pos;
    }
    // The ADTS watch has taken every byte delivered up to deliveredFront (the
    // end of the last delivery) and has not stopped.
    bool adtsWatchCurrent(std::int64_t deliveredFront) const {
        return adtsWatch.packetSize > 0 && !adtsWatch.suspect && deliveredFront >= 0 &&
               adtsCheckedTo + adtsWatch.partialLength >= deliveredFront;
    }
    // The ADTS lane has no audio PID to follow in this file (resolved to none).
    bool adtsLaneIdle() const { return adtsPidResolved && adtsPid < 0; }
    // The same of the PES header watch.
    bool pesWatchCurrent(std::int64_t deliveredFront) const {
        return pesWatch.packetSize > 0 && !pesWatch.suspect && deliveredFront >= 0 &&
               pesCheckedTo + pesWatch.partialLength >= deliveredFront;
    }
    // The PES headers were judged past pos, by a plan or by the watch.
    bool pesJudgedPast(std::int64_t pos, std::int64_t deliveredFront) const {
        return pos <= pesCheckedTo || pesWatchCurrent(deliveredFront);
    }

    // Forgets what was carried across reads: a seek or a validation ends it.
    void clearCarry() {
        headerCarry = {};
        headerWatch.restart();
        adtsCarry = {};
        adtsWatch.restart();
        pesLastCc.clear();
        pesWatch.restart();
        hdrWindowChecked = false;
    }
    // Forgets the recovery PID map and everything judged under it: the bytes
    // it was read from changed (a repaired program map was kept), so the
    // next lane check scans the program description again, and the stretches
    // the lanes checked are checked again under the new map.
    void forgetProgramMap() {
        videoPids.clear();
        audioPids.clear();
        hasVideo = false;
        psiValid = false;
        pidsEnsured = false;
        psiWalkerLane = false;
        psiProvisional = false;
        psiMap = TsPsiMap{};
        adtsPid = -1;
        adtsPidResolved = false;
        adtsCheckedTo = 0;
        hdrCheckedTo = 0;
        pesCheckedTo = 0;
        clearCarry();
        geometryCache.valid = false;
        windowCache.start = -1;
        windowCache.length = 0;
    }
    // Frees the lane buffers (the end of file).
    void releaseBuffers() {
        windowCache = {};
        scratch = {};
        scratch.shrink_to_fit();
    }
};

}  // namespace qxresil
