// qxresil::MkvContentMap: where playable content lies in a Matroska, MPEG-TS
// or MP4 file with missing stretches. Content islands are runs of verified
// content (their clusters, transport packets or keyframe samples, and their
// first and last times); scanned ranges are the bytes already examined.
// Whatever was scanned and lies in no island is a cut: known to hold nothing.
//
// Times are ticks of timecodeScale nanoseconds: the Matroska TimecodeScale
// (1,000,000 by default: milliseconds), 1000 for MPEG-TS and MP4
// (microseconds).
//
// Threads: a map belongs to one thread at a time (the demuxer's map to its
// reading thread; the background scan job works on a copy of its own).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace qxresil {

struct MkvIslandEntry {
    std::int64_t pos = 0;  // cluster head, island start (TS) or keyframe sample
    std::int64_t end = 0;  // just past it
    std::int64_t ts = 0;   // ticks
    std::int64_t keyTs = -1;  // first video keyframe in ticks; -1 none
};

struct MkvContentIsland {
    std::int64_t startPos = 0;
    std::int64_t endPos = 0;  // exclusive
    std::int64_t firstTs = 0;
    std::int64_t lastTs = 0;
    std::int64_t endTs = -1;  // -1 unknown
    bool endsAtTopLevel = false;
    std::vector<MkvIslandEntry> entries;
};

// A keyframe sample of an MP4 video stream, in file order.
struct Mp4KeyEntry {
    std::int64_t pos = 0;
    std::int32_t size = 0;
    std::int64_t ptsUs = 0;
};

struct MkvContentMap {
    std::vector<MkvContentIsland> islands;  // sorted by startPos, disjoint
    std::vector<std::pair<std::int64_t, std::int64_t>> scanned;  // sorted, merged
    std::int64_t bytesRead = 0;
    std::int32_t probes = 0;
    std::int64_t timecodeScale = 1000000;

    // Drops the new island when an existing one contains it; removes the
    // islands it overlaps otherwise; keeps the list sorted.
    void insertIsland(MkvContentIsland island);
    void addScanned(std::int64_t a, std::int64_t b);
    void removeScanned(std::int64_t a, std::int64_t b);
    // endTs, or lastTs plus the last entries' step (5 s when unknown).
    std::int64_t islandEndTs(const MkvContentIsland& island) const;
    // The first island holding time t; -1 none.
    std::int32_t islandAtTime(std::int64_t t) const;
    // The first island from i on with a keyframe entry; i when none has; -1 for i < 0.
    std::int32_t nextKeyIsland(std::int32_t i) const;

    // Helpers of the scanners and the map's users.
    // The scanned range holding pos, or null.
    const std::pair<std::int64_t, std::int64_t>* scannedAt(std::int64_t pos) const;
    // The island holding pos (startPos <= pos < endPos), or -1.
    std::int32_t islandAt(std::int64_t pos) const;
    // Whether [a, b) lies wholly inside one scanned range (an empty range does).
    bool whollyScanned(std::int64_t a, std::int64_t b) const;
};

}  // namespace qxresil
