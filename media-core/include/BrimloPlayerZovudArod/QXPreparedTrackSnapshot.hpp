// QXPreparedTrackSnapshot: the track lists a preparation found, immutable once
// made (built on the open queue, published by the open's completion on the
// main thread). QXTrackEntry.index is the container stream index.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct QXTrackEntry {
    std::int32_t index = -1;
    std::string title;
    bool operator==(const QXTrackEntry&) const = default;
};

class QXPreparedTrackSnapshot {
public:
    QXPreparedTrackSnapshot(std::vector<QXTrackEntry> audioTracks, std::vector<QXTrackEntry> subtitleTracks,
                            std::int32_t initialAudioTrackIndex, std::int64_t initialSubtitleTrackIndex)
        : audioTracks_(std::move(audioTracks)),
          subtitleTracks_(std::move(subtitleTracks)),
          initialAudioTrackIndex_(initialAudioTrackIndex),
          initialSubtitleTrackIndex_(initialSubtitleTrackIndex) {}

    const std::vector<QXTrackEntry>& audioTracks() const { return audioTracks_; }
    const std::vector<QXTrackEntry>& subtitleTracks() const { return subtitleTracks_; }
    std::int32_t initialAudioTrackIndex() const { return initialAudioTrackIndex_; }      // -1 none
    std::int64_t initialSubtitleTrackIndex() const { return initialSubtitleTrackIndex_; }  // -1 none

private:
    const std::vector<QXTrackEntry> audioTracks_;
    const std::vector<QXTrackEntry> subtitleTracks_;
    const std::int32_t initialAudioTrackIndex_;
    const std::int64_t initialSubtitleTrackIndex_;
};
