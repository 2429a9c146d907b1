// The read-time sample-table repair of a plain (not fragmented) MP4 whose
// tables disagree with its media bytes. planMp4SampleTables reads the movie
// box, cuts the file into chunk windows at every physical boundary it knows
// (chunk starts of all tracks, mdat ends, the file end) and proposes, per video
// track, exactly one repair proven by the access-unit syntax of the bytes:
//  - "mp4-stco-entries": chunk offsets re-anchored within +-8 bytes, where
//    exactly one candidate lays the chunk's declared samples as a closed chain;
//  - "mp4-stsz-entries": sample sizes rebuilt from access-unit boundaries when
//    every chunk holds as many units as it declares samples;
//  - "mp4-stsc-entries": the sample-to-chunk table rewritten from the units
//    found per chunk, when the unit sizes equal the declared sizes in order.
// Ambiguity never patches: two candidate offsets, a unit count that differs,
// or a track where two of the repairs would apply leave the track alone.
//
// Pure functions of the reader; any thread. Tables are limited to
// kMp4TableMaxEntries entries and the chunk windows of one track to
// kMp4ChunkWindowBytes; the abort test is asked before each top-level box,
// track and chunk window.
#pragma once

#include "io/AbortTest.hpp"
#include "io/Mp4BoxParser.hpp"
#include "io/PositionalReader.hpp"
#include "io/RecoveryPlan.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qxresil {

inline constexpr std::uint32_t kMp4TableMaxEntries = 16384;
inline constexpr std::int64_t kMp4ChunkWindowBytes = 64ll << 20;
// How far a chunk offset may be re-anchored, either way.
inline constexpr std::int64_t kMp4ChunkAnchorSlack = 8;

RecoveryPlan planMp4SampleTables(const qx::PositionalReader& reader, std::int64_t fileSize, const AbortTest* abort);

// Resizes out to count entries of -1 and decodes the chunk offsets (4 bytes
// each for stco, 8 for co64) that the table holds and the reader returns.
void readChunkOffsets(const qx::PositionalReader& reader, const Mp4TrackBoxes& track, std::uint32_t count,
                      std::vector<std::int64_t>& out);

// One chunk as the planner sees it: the bytes read around its declared offset
// and its declared samples.
struct Mp4ChunkContext {
    std::int64_t declaredOffset = 0;
    std::int64_t boundaryAfter = 0;  // the first physical boundary after the declared offset
    std::int64_t windowStart = 0;    // file offset of window[0]
    const std::vector<std::uint8_t>* window = nullptr;
    const std::uint32_t* sampleSizes = nullptr;  // the chunk's declared sizes
    std::size_t sampleCount = 0;
    int nalLengthSize = 4;
    bool isHevc = false;
};

// Whether the chunk's declared samples, laid from candidate, are each a valid
// length-prefixed NAL chain inside the bytes at hand.
bool chunkSamplesValidAt(const Mp4ChunkContext& chunk, std::int64_t candidate);

// The bytes from offset to the earlier of the window end and the boundary
// after the declared offset; false when offset lies outside them.
bool locateChunkBytes(const Mp4ChunkContext& chunk, std::int64_t offset, const std::uint8_t** bytes,
                      std::size_t* length);

// Cuts bytes into access units; false unless legal units (at least 2 bytes
// each, a non-zero HEVC temporal id) cover them exactly. A unit after a
// picture starts a new access unit when it is a delimiter, SEI or parameter
// set, or a slice that begins a new picture. An empty buffer is one unit of
// size 0; more than kMp4TableMaxEntries units fail (no table could match).
bool splitAccessUnits(const std::uint8_t* bytes, std::size_t length, int nalLengthSize, bool isHevc,
                      std::vector<std::int64_t>& unitSizes);

}  // namespace qxresil
