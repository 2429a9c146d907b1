// The content island scanners: find the islands of a content map in a byte
// range [from, to) of a file. Matroska: clusters and their blocks; MPEG-TS:
// runs of packet sync bytes with PES timing; MP4: the keyframe samples of the
// movie's index with a plausible NAL length prefix.
//
// Each walks its range, skips what the map already knows (scanned ranges and
// islands), probes the unknown bytes sparsely and, where a probe meets
// content, finds the island's edges, inserts it and records the bytes
// examined. Every read adds to the map's bytesRead, every probe to probes.
// They read only through the reader and poll abort between reads, so the
// same code runs on the demuxer's thread and in the background job.
// A scanner answers false when aborted (what it examined stays recorded),
// else true; with stopAtFirstIsland right after the first new island.
//
// Threads: the map is the caller's, used by one thread at a time.
#pragma once

#include "io/ContentMap.hpp"
#include "io/MkvParsers.hpp"
#include "io/PositionalReader.hpp"

#include <cstdint>
#include <functional>
#include <vector>

namespace qx {

struct MkvScanParams {
    std::int64_t step = 8LL << 20;        // between probe positions
    std::int64_t probeLen = 1 << 20;      // bytes read at a probe
    std::int32_t blockRun = 3;            // valid blocks in a row that prove content
    std::int64_t clusterLimit = 64LL << 20;  // largest cluster payload; reach of an unknown size
    std::int64_t islandLimit = 64LL << 20;   // 0: no limit
    std::int32_t videoTrack = 0;          // whose keyframes are sought; <= 0 none
    std::int64_t headRead = 0;            // > 0: large clusters first checked from their head
};

struct TsScanParams {
    std::int64_t step = 8LL << 20;
    std::int64_t probeLen = 4096;  // also the precision of the edge bisection
    std::int32_t syncRun = 16;
    std::int32_t pid = -1;  // whose PES headers give the timing; < 0 any
    std::int64_t ptsWindow = 1 << 20;
};

struct Mp4ScanParams {
    std::int32_t lengthSize = 4;
    std::int32_t isHevc = 0;
    std::int64_t probeLen = 4096;
};

using ScanAbort = std::function<bool()>;

bool scanMkvIslands(const PositionalReader& reader, std::int64_t fileSize, std::int64_t from, std::int64_t to,
                    const std::vector<std::uint32_t>& trackNumbers, const MkvScanParams& params,
                    const ScanAbort& abort, bool stopAtFirstIsland, qxresil::MkvContentMap& map);
bool scanTsIslands(const PositionalReader& reader, std::int64_t fileSize, std::int64_t from, std::int64_t to,
                   const TsScanParams& params, const ScanAbort& abort, bool stopAtFirstIsland,
                   qxresil::MkvContentMap& map);
bool scanMp4Islands(const PositionalReader& reader, std::int64_t fileSize, std::int64_t from, std::int64_t to,
                    const std::vector<qxresil::Mp4KeyEntry>& keys, const Mp4ScanParams& params,
                    const ScanAbort& abort, bool stopAtFirstIsland, qxresil::MkvContentMap& map);

// Bisection for the edge between content and no content within probeLen
// bytes, erring towards the no-content side: the start (content at hi) or the
// end (content at lo). -1 when aborted.
std::int64_t findTsIslandEdge(const PositionalReader& reader, std::int64_t lo, std::int64_t hi,
                              const TsScanParams& params, const ScanAbort& abort, bool findEnd,
                              std::int64_t& bytesRead, std::int32_t& probes);
// A PTS in microseconds from the first (or, fromEnd, the last) window bytes
// of [from, to); -1 when none.
std::int64_t readTsPtsInWindow(const PositionalReader& reader, std::int64_t from, std::int64_t to, std::int32_t pid,
                               std::int64_t window, std::int32_t syncRun, bool fromEnd);
// Whether buf holds syncRun sync bytes in a row at a stride of 188, 192 or 204
// (tried in this order); the first offset and stride go to the outputs.
bool tsSyncRun(const std::uint8_t* buf, std::size_t length, std::int32_t syncRun, std::size_t* offset = nullptr,
               std::size_t* stride = nullptr);

}  // namespace qx
