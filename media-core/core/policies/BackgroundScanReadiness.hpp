// Whether playback is settled enough for the window to start background work
// of its own (a scan of the media's folder) without disturbing it: a pure
// decision over a snapshot the core takes on the main thread.
//
// Ready only in the playing, paused and ended states with no seek, seek
// picture or catch-up target pending; then at once for an audio-only
// session, and, once the session's first picture is out and the last picture
// handed over belongs to the current seek generation, when paused or ended,
// when the demuxer has read the whole input, or while playing when playback
// is healthy: the window visible, a picture committed since the open, the
// video packet queue at least three quarters full (at least min(capacity, 2)
// packets) and no starved presentation in the last 3 s.
#pragma once

#include "BrimloPlayerZovudArod/QXPlayerState.hpp"

#include <cstddef>
#include <cstdint>

namespace qx {

inline constexpr std::int64_t kBackgroundScanStarveQuietUs = 3'000'000;

struct BackgroundScanSnapshot {
    bool running = false;  // the session's pipeline threads run
    QXPlayerState state = QXPlayerState::QXPlayerStateIdle;
    bool windowVisible = true;
    bool audioOnly = false;
    bool firstFramePending = true;
    bool committedSinceOpen = false;  // the renderer committed a picture since the open
    std::int64_t lastSubmittedVideoGeneration = -1;
    std::int64_t generation = 0;  // the current seek generation
    bool seekPending = false;
    bool seekFramePending = false;
    bool catchUpTargetSet = false;
    bool demuxAtEnd = false;  // the demuxer has read the end of its input
    std::size_t videoQueueCapacity = 0;
    std::size_t videoQueued = 0;
    std::int64_t nowUs = 0;
    std::int64_t presentStarveWallUs = 0;  // uptime of the last starved presentation; < 1 none
};

// Video packets the queue must hold for healthy playback: max(min(C, 2), ⌊C × 3 / 4⌋).
std::size_t backgroundScanQueueNeed(std::size_t capacity);
// Playback is healthy enough while playing (every condition above).
bool playbackHealthyForBackgroundWork(const BackgroundScanSnapshot& s);
bool backgroundScanReady(const BackgroundScanSnapshot& s);

}  // namespace qx
