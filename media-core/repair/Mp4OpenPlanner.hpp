// The MP4 repairs planned when a file does not open (or opens with nothing
// playable). Each looks at the file from its first box and proposes byte
// patches that the demuxer lays over every later read; the file itself is
// never written.
//  - "mp4-mdat-tail-moov": an mdat whose length field is 0 (runs to the end)
//    hides a complete movie box in the last 8 MiB; the mdat gets the length
//    up to that movie box.
//  - "mp4-table-count": sample-table boxes whose entry count disagrees with
//    their own length get the count their length holds, and a constant-size
//    stsz gets the sample count the stts sums to; a track whose tables cannot
//    be made to agree is left as it is.
//  - "mp4-isolate-trak": the structurally broken traks of a movie that also
//    has sound ones become free boxes, so the sound ones play.
//  - "mp4-zero-head-tail-moov": a file whose first 64 KiB or more were never
//    written (all zero) and whose movie box at the end is intact gets a
//    synthetic ftyp and an mdat header reaching to that movie box.
// A movie box found by a search counts only when it is complete
// (moovIsComplete) and it, or the boxes that follow it, end exactly at the end
// of the file.
//
// Pure functions of the reader; any thread. Work is bounded: 64 top-level
// boxes, 256 children, 256 boxes after a movie box, 4,096 candidates per
// search, header reads only except for the stts sums (at most 8 MiB). The
// abort test (null: none) is asked before each box, each search window and
// each candidate; an aborted step returns an empty plan.
#pragma once

#include "io/Mp4BoxParser.hpp"
#include "io/PositionalReader.hpp"
#include "io/RecoveryPlan.hpp"

#include <cstdint>

namespace qxresil {

// The bounds of the walks and searches.
inline constexpr int kMp4OpenTopLevelBoxes = 64;
inline constexpr int kMp4OpenBoxesAfterMoov = 256;
inline constexpr int kMp4OpenMoovHits = 4096;
inline constexpr std::int64_t kMdatTailMoovWindow = 8LL << 20;
inline constexpr std::uint32_t kSampleTableMaxEntries = 50000000;
inline constexpr std::uint32_t kSttsMaxSummedEntries = 0x100000;
inline constexpr std::uint32_t kSoundStsdMaxEntries = 64;
inline constexpr std::int64_t kZeroHeadBytes = 65536;
inline constexpr std::int64_t kZeroHeadMinFileSize = 131072;
inline constexpr std::int64_t kZeroHeadMoovWindow = 64LL << 20;

RecoveryPlan planMdatTailMoov(const qx::PositionalReader& reader, std::int64_t fileSize, const AbortTest* abort);
RecoveryPlan planSampleTableCounts(const qx::PositionalReader& reader, std::int64_t fileSize, const AbortTest* abort);
RecoveryPlan planIsolateBrokenTraks(const qx::PositionalReader& reader, std::int64_t fileSize, const AbortTest* abort);
RecoveryPlan planZeroHeadTailMoov(const qx::PositionalReader& reader, std::int64_t fileSize, const AbortTest* abort);

}  // namespace qxresil
