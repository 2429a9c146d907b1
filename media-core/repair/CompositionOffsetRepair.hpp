// The composition-offset repair planner. In an MP4 or MOV file with B-frames
// the ctts box gives, run by run, how far each sample's presentation time lies
// from its decode time; one flipped bit in a run's sample_offset shows a whole
// run of pictures at an absurd time. The planner finds such a run from the
// sample tables alone: samples that more than 16 later-decoded pictures would
// precede (deeper than a 16-picture decoded picture buffer allows), and a
// single-bit change of their run's offset to a value another run stores that
// makes the neighbourhood plausible and is the only such change. It also
// gathers what a trial decode needs to prove the candidate: each sample's
// location, decode time, sync flag and both composition times.
//
// Pure functions of the reader; any thread. Bounded: 64 MiB per box payload,
// 2,000,000 ctts entries, 4,000,000 samples, 4 suspect runs × 32 bits; the
// abort test is asked between boxes and every 4,096 samples.
#pragma once

#include "io/Mp4BoxParser.hpp"
#include "io/PositionalReader.hpp"
#include "repair/SyntheticMoov.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace qxresil {

inline constexpr std::int64_t kCttsMaxBoxPayload = 0x4000000;  // 64 MiB
inline constexpr std::uint32_t kCttsMaxEntries = 2000000;
inline constexpr std::int64_t kCttsMaxSamples = 4000000;
// A decoded picture buffer holds at most 16 pictures: a sample shown after
// 17 or more of the next 63 decoded ones cannot be right.
inline constexpr int kCttsReorderDepth = 16;
inline constexpr int kCttsLookahead = 63;
inline constexpr int kCttsMaxSuspectRuns = 4;

// The planner's outcome codes (Mp4CttsPlan::verdict).
inline constexpr std::uint32_t kCttsNotApplicable = 0;
inline constexpr std::uint32_t kCttsCoarsePass = 1;
inline constexpr std::uint32_t kCttsPrescreenPass = 2;
inline constexpr std::uint32_t kCttsExamined = 3;

// One ctts entry: sample_count and sample_offset as stored.
struct CttsRun {
    std::uint32_t count = 0;
    std::uint32_t offset = 0;
};

// The result of the full check.
struct CttsRunRepair {
    std::int32_t runIndex = -1;
    std::uint32_t storedOffset = 0;
    std::uint32_t repairedOffset = 0;
    std::int64_t firstAnomalousSample = -1;
    std::int64_t lastAnomalousSample = -1;
    std::int64_t runFirstSample = -1;
    std::int64_t runLastSample = -1;
};

// What the planner leaves for the trial decode; filled once, then only read.
struct Mp4CttsPlan {
    bool found = false;
    std::int32_t runIndex = -1;
    std::uint32_t storedOffset = 0;
    std::uint32_t repairedOffset = 0;
    std::int64_t firstAnomalousSample = -1;
    std::int64_t lastAnomalousSample = -1;
    std::int64_t runFirstSample = -1;
    std::int64_t runLastSample = -1;
    std::int64_t patchOffset = -1;  // file offset of the run's sample_offset field
    bool signedOffsets = false;     // ctts version 1
    std::vector<std::int64_t> decodeTimes;
    std::vector<std::int64_t> storedCompositionTimes;
    std::vector<std::int64_t> repairedCompositionTimes;
    std::vector<CarvedFrame> sampleLocations;
    std::vector<std::uint8_t> syncFlags;  // empty: no stss
    std::uint32_t mediaTimescale = 0;     // 0: not read
    std::string evidence;
    std::uint32_t verdict = kCttsNotApplicable;
};

// The whole payload of box into out: false when the box exceeds 64 MiB, the
// payload is shorter than 4 bytes or not all of it arrived.
bool readBoxPayload(const qx::PositionalReader& reader, const Mp4Box& box, std::vector<std::uint8_t>& out);

// The pre-screen: true when the offsets' spread fits every window of 17
// consecutive decode deltas (so no reordering deeper than 16 is possible),
// when the spread is 0 or less, or when there are fewer than 18 samples.
bool cttsSpreadFitsWindow(const std::vector<std::uint32_t>& deltas, std::int64_t spread);

// The full check over per-sample decode deltas and the ctts runs: true with
// the repair when exactly one single-bit change of one suspect run passes.
bool findCttsRunRepair(const std::vector<std::uint32_t>& deltas, const std::vector<CttsRun>& runs, bool signedOffsets,
                       CttsRunRepair& out, const AbortTest* abort);

// The planner over the file (with the installed patches laid over).
void planMp4CttsRepair(const qx::PositionalReader& reader, std::int64_t fileSize, const AbortTest* abort,
                       Mp4CttsPlan& out);

}  // namespace qxresil
