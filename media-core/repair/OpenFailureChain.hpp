// The open-failure chain (qxresil::planOpenFailure): when libavformat cannot
// open a local file, the demuxer asks this one chain for a repair, lays the
// plan's patches over every later read and opens again. The chain asks the
// open-time planners in a fixed order and keeps the first plan that answers
// (has a patch, or its stop flag set):
//
//  1. for a file whose top-level box walk looks like MP4: the movie box at
//     the tail of a size-0 mdat, sample-table counts that disagree with their
//     lengths, structurally broken traks hidden beside sound ones, the
//     fragment chain, and, unless the walk met a moof, frames carved under a
//     synthetic movie box and the inferred-order recovery (which decodes, so
//     it reads through a view of the file being opened);
//  2. for every file: a zero-filled head in front of an intact tail movie box;
//  3. by the first 16 bytes: Ogg page CRCs ("OggS"), raw AC-3 frames (sync
//     word 0B 77), the ASF packet size (Header Object GUID);
//  4. last, always: the container signature rebuild, whose plan is the
//     output whatever it holds.
//
// Every step reads through the given reader with the accepted patches laid
// over it, so a later attempt sees the earlier repairs and finds the next
// problem. Nothing here reports an error: a step that cannot read, parse or
// decide ends without a plan and the chain goes on.
//
// Threads: runs synchronously on the thread that opens the file; the abort
// test (any thread may turn it true) is the only shared input, asked by every
// step before each box, search window and candidate. No state is kept
// between calls.
#pragma once

#include "io/Mp4BoxParser.hpp"
#include "io/Patch.hpp"
#include "io/PositionalReader.hpp"
#include "io/RecoveryPlan.hpp"
#include "io/RecoveryRegistry.hpp"

#include <cstdint>

namespace qxresil {

// The scan lengths of the Ogg and AC-3 turns, from offset 0.
inline constexpr std::int64_t kOpenFailureOggScan = 4LL << 20;
inline constexpr std::int64_t kOpenFailureAc3Window = 1LL << 20;

// True when the plan has a patch or its stop flag set.
bool planAnswers(const RecoveryPlan& plan);

// Runs the chain over reader (the file as stored) and writes the plan of the
// last step that ran to *out. abort may be null (never aborts); an empty
// query.openingView leaves the inferred-order step without a plan.
void planOpenFailure(const qx::PositionalReader& reader, std::int64_t fileSize, const PatchList& accepted,
                     const AbortTest* abort, const qx::OpenFailureQuery& query, RecoveryPlan* out);

}  // namespace qxresil
