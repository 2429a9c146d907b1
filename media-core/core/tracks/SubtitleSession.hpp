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
#include <optional>
#include <set>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/rational.h>
}

struct AVPacket;
struct AVStream;

namespace qx {

// Script headers larger than this are not handed to the renderer.
inline constexpr std::size_t kSubtitleCodecPrivateMaxBytes = 1 << 20;
// What one selection of an embedded track may feed: text bytes and cues.
// Past either the track stops feeding until it is selected again.
inline constexpr std::int64_t kSubtitleTrackMaxBytes = 8388608;
inline constexpr std::int64_t kSubtitleTrackMaxCues = 100000;

struct SubtitleSession {
    bool active = false;
    int streamIndex = -1;  // the container stream the session feeds from
    bool isSRT = false, isMovText = false, isVTT = false;
    bool isPlainText = false;  // bare text cues: converted to events like SubRip's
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
// A fresh active session for a track chosen later (its header travels apart).
SubtitleSession subtitleSessionForTrack(int streamIndex, int codecId, AVRational timeBase);

// One cue of an embedded track: its UTF-8 text as the packet carries it
// (mov_text without its length prefix) and its time on the stream's clock in µs.
struct SubtitleCue {
    std::string text;
    std::int64_t startUs = 0, durationUs = 0;
};

// The cue a packet of the session's track carries, recorded in the session's
// bookkeeping; none for an empty packet, invalid UTF-8, a cue fed before (read
// again after a seek) or once the track is over its caps (capExceeded is then
// set). Demux thread, under the core's subtitle switch lock.
std::optional<SubtitleCue> feedSubtitlePacket(SubtitleSession& session, const AVPacket* pkt);

// Whether bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool validUtf8(const std::uint8_t* data, std::size_t size);

}  // namespace qx
