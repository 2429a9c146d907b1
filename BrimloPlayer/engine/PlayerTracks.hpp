// The engine's tracks role: the audio and embedded subtitle tracks of the
// session, external subtitle files and the subtitle size. Main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// One audio or embedded subtitle track as the menus list it.
struct PlayerTrackEntry {
    int index = 0;
    std::string title;
    bool operator==(const PlayerTrackEntry&) const = default;
};

class PlayerTracks {
public:
    virtual ~PlayerTracks() = default;

    virtual std::vector<PlayerTrackEntry> audioTrackList() const = 0;
    virtual int currentAudioTrackIndex() const = 0;
    virtual void selectAudioTrackAtIndex(int index) = 0;
    virtual std::vector<PlayerTrackEntry> subtitleTrackList() const = 0;
    virtual int currentSubtitleTrackIndex() const = 0;  // -1 for none
    virtual void selectSubtitleTrackAtIndex(int index) = 0;  // -1: embedded subtitles off
    virtual double subtitleScale() const = 0;
    virtual void setSubtitleScale(double scale) = 0;
    // Where the session's timeline starts in the file's own timestamps.
    virtual std::int64_t timelineOriginUs() const = 0;

    // False at once without a subtitle renderer (the completion still runs, with
    // false, on the main queue). Otherwise true: an earlier pending load is
    // dropped, the file is read off the main thread and the completion runs on
    // the main queue with the result.
    virtual bool loadSubtitleFile(const std::string& path, bool silent, std::function<void(bool success)> completion) = 0;
    virtual void cancelPendingSubtitleLoad() = 0;

    // The generated subtitle track: captions made for the file while it
    // plays. Begun with an ASS header (deselects every other subtitle), fed
    // one ASS event at a time in Matroska packet form with its start and
    // duration in microseconds on the player's timeline, ended by the caller
    // or by any other subtitle choice or the end of the session. Acts only
    // while the session runs with a subtitle renderer.
    virtual void beginGeneratedSubtitleTrackWithHeader(const std::string& header) = 0;
    virtual void appendGeneratedSubtitleEvent(const std::string& event, std::int64_t startUs, std::int64_t durationUs) = 0;
    virtual void endGeneratedSubtitleTrack() = 0;
    virtual bool generatedSubtitleActive() const = 0;
};
