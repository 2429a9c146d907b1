// QXPlayerTracks: the core's tracks role, handed out by QXPlayerCore::tracks():
// the session's audio and subtitle track lists and selections, external
// subtitle files, the subtitle size and the generated captions track.
//
// Main thread: every operation checks its thread (a call from another thread
// is counted and logged in the shipped build and aborts debug and sanitizer
// builds).
#pragma once

#include "BrimloPlayerZovudArod/QXPreparedTrackSnapshot.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QXPlayerTracks {
public:
    QXPlayerTracks(const QXPlayerTracks&) = delete;
    QXPlayerTracks& operator=(const QXPlayerTracks&) = delete;

    // Track lists of the open session (empty before an open completes and
    // after a stop) and the current selections (-1 none).
    virtual const std::vector<QXTrackEntry>& audioTrackList() const = 0;
    virtual const std::vector<QXTrackEntry>& subtitleTrackList() const = 0;
    // The track asked for until the switch happened, then the track playing.
    virtual std::int32_t currentAudioTrackIndex() const = 0;
    // Switches to the audio track with this container stream index (an entry
    // of audioTrackList()) where playback stands; nothing for the current
    // track or another index. While ended, the switch waits for the next seek.
    virtual void selectAudioTrackAtIndex(std::int64_t index) = 0;
    virtual std::int64_t currentSubtitleTrackIndex() const = 0;
    // An external file (SubRip, WebVTT, ASS, SSA) replaces the current
    // subtitles when it loads; completion(true) then, on the main thread. A
    // failure keeps the current subtitles and, unless silent or overtaken by
    // a newer load, reaches the delegate as a "BrimloPlayer" -30 error.
    // Answers false only for a core without a subtitle renderer.
    virtual bool loadSubtitleFile(const std::string& path, bool silent = false,
                                  std::function<void(bool success)> completion = nullptr) = 0;
    virtual void cancelPendingSubtitleLoad() = 0;
    // A container stream index of subtitleTrackList(); negative turns subtitles off.
    virtual void selectSubtitleTrackAtIndex(std::int64_t index) = 0;
    // The subtitle size factor, clamped to [0.25, 3].
    virtual void setSubtitleScale(double scale) = 0;
    virtual double subtitleScale() const = 0;
    // The generated captions track: a complete ASS header, then events in
    // libass's chunk form ("ReadOrder,Layer,Style,Name,MarginL,MarginR,MarginV,
    // Effect,Text") with start and duration in µs on the player's timeline.
    virtual void beginGeneratedSubtitleTrackWithHeader(const std::string& header) = 0;
    virtual void appendGeneratedSubtitleEvent(const std::string& event, std::int64_t startUs,
                                              std::int64_t durationUs) = 0;
    virtual void endGeneratedSubtitleTrack() = 0;
    virtual bool generatedSubtitleActive() const = 0;

protected:
    QXPlayerTracks() = default;
    ~QXPlayerTracks() = default;
};
