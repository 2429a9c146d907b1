// One recent play: the file, the text shown for it and where its playback
// stood when the entry was last written. Plain value, any thread.
#pragma once

#include <string>

struct RecentPlay {
    std::string path;        // absolute path of the media file; the entry's identity
    std::string title;       // text shown for the entry
    double position = 0;     // seconds played when the entry was last written
    double duration = 0;     // length of the media in seconds; not positive finite: unknown
    double lastPlayedAt = 0; // seconds since 1970-01-01 00:00:00 UTC of the last write

    // The display rule: the play shows as finished when more than 93 % was
    // played, or fewer than 120 s remain after more than 85 %. Looser than the
    // resume rule, so a long film stopped at 94 % shows as finished and still
    // resumes.
    bool isFinished() const;

    // The time left as "h:mm", minutes rounded up; empty when the length is
    // unknown (not a positive finite number).
    std::string remainingTimeText() const;

    bool operator==(const RecentPlay&) const = default;
};
