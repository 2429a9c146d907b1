// The sample-table window repair of a plain MP4 with one video track: when a
// packet's bytes contradict its table entries and the whole-table planner
// found nothing, planWindow proves from the complete tables and the media
// near the failure which single entry is wrong, and rewrites only the entries
// of that chunk, or of that run of chunks, never the time axis:
//  - "mp4-stsz-window": the chunk starts where the tables say, but some stored
//    sample sizes differ from the access units found in its media;
//  - "mp4-stco-window": the chunk's sizes agree with its media, and its stored
//    offset lies within 8 bytes of where the previous chunk ends;
//  - "mp4-stsc-window": one sample-to-chunk entry has the wrong samples per
//    chunk, proven by the whole size table closing on the mdat payload.
// Each patch carries a guard: the stored bytes it replaces, which the planner
// reads again before answering and the caller checks once more before it lays
// the patch, so a file still being written is never patched on stale bytes.
//
// Every read goes through one budget (Mp4WindowBudget.hpp); a limit, the
// deadline or the abort test ends the run with an empty plan and that state.
// Runs on the caller's thread; nothing is written.
#pragma once

#include "io/AbortTest.hpp"
#include "io/Patch.hpp"
#include "io/ReadSourceView.hpp"
#include "io/RecoveryPlan.hpp"
#include "repair/Mp4WindowBudget.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace qxresil::mp4window {

// The stored bytes at a file offset that a decision rested on.
struct Guard {
    std::int64_t offset = 0;
    std::vector<std::uint8_t> bytes;
};

struct WindowResult {
    PatchList patches;
    std::string kind;
    std::string evidence;
    bool ignoreFlvPrevTag = false;  // never set here
    std::int64_t firstOffset = -1;  // window start
    std::int64_t lastOffset = -1;   // window end (exclusive)
    std::vector<Guard> guards;
    std::int32_t state = kWindowNothing;
    std::uint32_t trackId = 0;
    std::int32_t firstChunk = -1;
    std::int32_t chunkCount = 0;
    std::int64_t firstSample = -1;
    std::int64_t samples = 0;  // samples rewritten or checked
    std::int64_t metadataBytesRead = 0;
    std::int64_t mediaBytesRead = 0;
    bool noCompositionOrEdit = false;  // the track has neither ctts nor edts

    RecoveryPlan plan() const;
};

inline constexpr std::size_t kWindowMaxPatches = 4096;
inline constexpr std::int64_t kWindowMaxPatchBytes = 65536;

void planWindow(WindowResult& result, const qx::ReadSourceView& view, std::int64_t fileSize, std::uint32_t trackId,
                std::int64_t failureOffset, const AbortTest* cancel, const Limits& limits);

// Copies working into result with the budget's byte counts; a cancelled or
// exhausted budget empties the plan and the guards and gives its state.
void fillPlan(WindowResult& result, const WindowResult& working, const Budget& budget);

// Whether every guard still shows its bytes through reader.
bool guardsHold(const qx::PositionalReader& reader, const std::vector<Guard>& guards);

}  // namespace qxresil::mp4window
