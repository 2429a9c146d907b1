// The fragment chain repair ("fmp4-chain"): a fragmented MP4 is a chain of
// top-level boxes, the movie box and then pairs of a movie fragment (moof)
// and its media data (mdat). One wrong length or a stretch of garbage loses
// the chain at that point for the demultiplexer. The planner walks the chain
// from the start of the file and plans patches that restore it:
//  - a moof whose length is wrong gets the real extent of its children;
//  - an mdat that runs to the end of the file gets the length up to the next
//    sound moof;
//  - a moof whose inner structure is broken, or a stretch of garbage, becomes
//    a free box that reaches exactly to the next sound moof.
// A sound moof is one whose header, children and track fragments check out
// (mfhd first, every traf's tfhd and trun lengths matching their flags, track
// IDs declared by the movie) and which is followed by an mdat header.
// Garbage before the first moof is never masked: the walk stops there.
//
// Pure functions of the reader; any thread. Work is bounded: 200,000 walk
// steps, 16 patches, header reads only (plus 8-byte tfhd and trun heads and
// the tkhd and trex payloads), every forward search at most 64 MiB and 4,096
// candidates; the abort test is asked before each step, each search window
// and each child box.
#pragma once

#include "io/Mp4BoxParser.hpp"
#include "io/Patch.hpp"
#include "io/PositionalReader.hpp"
#include "io/RecoveryPlan.hpp"
#include "io/RecoveryRegistry.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace qxresil {

inline constexpr int kFmp4ChainMaxSteps = 200000;
inline constexpr std::size_t kFmp4ChainMaxPatches = 16;
inline constexpr std::int64_t kFmp4MinMoofSize = 24;
inline constexpr std::int64_t kFmp4MaxMoofSize = 64LL << 20;
inline constexpr std::int64_t kFmp4SearchSpan = 64LL << 20;
inline constexpr int kFmp4SearchHits = 4096;
inline constexpr int kFmp4MeasuredChildren = 64;

// Walks the chain and plans its repair. The plan is labelled "fmp4-chain"
// when it holds patches; a walk that has to stop before the end of the file
// (no sound moof to anchor a repair on) keeps the patches planned up to
// there, each sound on its own, and says where it stopped; an aborted walk
// returns an empty plan.
RecoveryPlan planFmp4Chain(const qx::PositionalReader& reader, std::int64_t fileSize, const AbortTest* abort);

// The track IDs the movie box declares (tkhd track_ID, trex track_ID), in
// file order; empty when the movie box is missing or does not walk.
std::vector<std::uint32_t> fmp4KnownTrackIds(const qx::PositionalReader& reader, std::int64_t fileSize,
                                             const AbortTest* abort);

// True when the box at offset is a structurally sound moof followed by an
// mdat header; moofEnd gets its end, everyTrafSound whether each of its track
// fragments passed trafIsSound.
bool checkMoofAt(const qx::PositionalReader& reader, std::int64_t offset, std::int64_t fileSize,
                 const AbortTest* abort, std::int64_t* moofEnd, const std::vector<std::uint32_t>& knownTrackIds,
                 bool* everyTrafSound);

// The first moof at or after from (searched over at most 64 MiB) that
// checkMoofAt accepts with every track fragment sound; -1 when none.
std::int64_t findNextSoundMoof(const qx::PositionalReader& reader, std::int64_t from, std::int64_t fileSize,
                               const AbortTest* abort, const std::vector<std::uint32_t>& knownTrackIds);

// A track fragment whose children fill it, with at least one tfhd, whose
// tfhd and trun lengths agree with their flags and sample counts, and whose
// track IDs are declared (when the movie declares any).
bool trafIsSound(const qx::PositionalReader& reader, const Mp4Box& traf,
                 const std::vector<std::uint32_t>& knownTrackIds, const AbortTest* abort);

bool moofHasTraf(const std::vector<std::string>& childTypeNames);

// The demuxer's turn at an early end of file of an MP4: the chain planned
// over the stored file; other containers decline.
RecoveryPlan planFmp4ChainAtEarlyEof(const qx::PositionalReader& reader, std::int64_t fileSize,
                                     const qx::EarlyEofQuery& query, std::int64_t* front,
                                     std::int64_t* asfCheckedTo, const std::function<bool()>& stop);

}  // namespace qxresil
