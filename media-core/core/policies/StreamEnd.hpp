// How a session ends once everything the demuxer delivered has been shown:
// a normal end, an early end of content (kept as a partial end when damage
// evidence explains it, otherwise the claimed duration is cut after a short
// wait), or a video track that never gave a picture. And when an audio-only
// session ends. Pure decisions over facts the core gathers; any thread.
#pragma once

namespace qx {

// Content ending within this much of the claimed duration ends normally.
inline constexpr double kStreamEndSlackSec = 0.5;
// An early content end without damage evidence is confirmed after this long, then the duration is cut.
inline constexpr double kEarlyEndConfirmSec = 0.7;
// A duration cut never goes below this.
inline constexpr double kMinCutDurationSec = 0.01;

struct StreamEndFacts {
    bool pictureProduced = true;
    bool audioPlaying = false;   // audio of the current generation is still queued or sounding
    bool damageEvidence = false;
    double durationSec = 0;
    double positionSec = 0;
    double nowSec = 0;             // uptime
    double exhaustedSinceSec = 0;  // 0: the early-end wait has not started
};

enum class StreamEndAction {
    noPicture,       // the video never gave a picture (reopen, give up video, or fail)
    waitForAudio,    // content remains and audio still plays
    endNormally,     // position becomes the duration
    endPartial,      // the claimed duration stays, position stays where content ended
    startEarlyWait,  // first sight of an early end without evidence
    keepEarlyWait,
    cutAndEnd,       // duration cut to where content stopped, then a normal end
};

// For an exhausted video stream.
StreamEndAction decideStreamEnd(const StreamEndFacts& f);

struct AudioOnlyEndFacts {
    bool audioDrained = false;  // the current generation's audio reached the output's end
    bool outputEmpty = false;   // an output exists and holds no frames
    bool endKnown = false;      // the ring end is known
    bool damageEvidence = false;
    double durationSec = 0;
    double ringEndSec = 0;
};

enum class AudioOnlyEndAction { none, endNormally, endPartial };

AudioOnlyEndAction decideAudioOnlyEnd(const AudioOnlyEndFacts& f);

}  // namespace qx
