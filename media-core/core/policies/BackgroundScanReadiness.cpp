/*
 * Judges a playback snapshot by a chain of early exits, from cheap vetoes to the full health test.
 * backgroundScanReady settles the idle-like cases itself and calls
 * playbackHealthyForBackgroundWork only for video still playing and reading input.
 */
#include "core/policies/BackgroundScanReadiness.hpp"

#include <algorithm>

namespace qx {

// Capacity 8 needs 6 packets and capacity 1 needs 1.
std::size_t backgroundScanQueueNeed(std::size_t capacity) {
    return std::max(std::min<std::size_t>(capacity, 2), capacity * 3 / 4);
}

bool playbackHealthyForBackgroundWork(const BackgroundScanSnapshot& s) {
    if (!s.windowVisible || s.audioOnly || s.firstFramePending) return false;
    if (s.lastSubmittedVideoGeneration != s.generation || !s.committedSinceOpen) return false;
    if (s.seekPending || s.seekFramePending || s.catchUpTargetSet) return false;
    if (s.videoQueueCapacity == 0 || s.videoQueued < backgroundScanQueueNeed(s.videoQueueCapacity)) return false;
    // The comparison is strict: exactly 3 s after a starvation is still too early.
    return s.presentStarveWallUs < 1 || s.nowUs - s.presentStarveWallUs > kBackgroundScanStarveQuietUs;
}

bool backgroundScanReady(const BackgroundScanSnapshot& s) {
    using S = QXPlayerState;
    if (!s.running) return false;
    const bool settledState =
        s.state == S::QXPlayerStatePlaying || s.state == S::QXPlayerStatePaused || s.state == S::QXPlayerStateEnded;
    if (!settledState || s.seekPending || s.seekFramePending || s.catchUpTargetSet) return false;
    // Must precede the picture tests, which would hold back a session without video.
    if (s.audioOnly) return true;
    if (s.firstFramePending || s.lastSubmittedVideoGeneration != s.generation) return false;
    if (s.state != S::QXPlayerStatePlaying || s.demuxAtEnd) return true;
    return playbackHealthyForBackgroundWork(s);
}

}  // namespace qx
