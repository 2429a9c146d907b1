// The embedded-subtitle state of one session, prepared at the session start
// from the selected subtitle stream: which text format it carries, its time
// base, the cue bookkeeping the subtitle decoding starts from, and the script
// header of ASS and SSA tracks that the subtitle renderer takes before the
// first cue.
//
// Threads: built on the open queue before the session's threads exist; then
// the demux thread's (it decodes the subtitle packets), under the core's
// subtitle switch lock once track switching exists.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

extern "C" {
#include <libavutil/rational.h>
}

struct AVStream;

namespace qx {

// Script headers larger than this are not handed to the renderer.
inline constexpr std::size_t kSubtitleCodecPrivateMaxBytes = 1 << 20;

struct SubtitleSession {
    bool active = false;
    bool isSRT = false, isMovText = false, isVTT = false;
    AVRational timeBase{0, 1};
    std::int64_t readOrder = 0;
    std::set<std::uint64_t> seenEvents;
    std::int64_t cueBytes = 0, cueCount = 0;
    bool capExceeded = false;
    // ASS/SSA script header for the renderer's setCodecPrivate (empty otherwise).
    std::vector<std::uint8_t> codecPrivate;
};

// stream null: no subtitle stream (inactive state).
SubtitleSession prepareSubtitleSession(const AVStream* stream);

}  // namespace qx
