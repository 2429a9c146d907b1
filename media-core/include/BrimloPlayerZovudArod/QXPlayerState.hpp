// The player core's state. Signed 64-bit values; 2 is never produced.
#pragma once

#include <cstdint>

enum class QXPlayerState : std::int64_t {
    QXPlayerStateIdle = 0,
    QXPlayerStateOpening = 1,
    QXPlayerStatePlaying = 3,
    QXPlayerStatePaused = 4,
    QXPlayerStateEnded = 5,
    QXPlayerStateFailed = 6,
};

// The video's displayed picture (after sample aspect and quarter turns).
struct QXVideoInfo {
    std::int32_t width = 0;
    std::int32_t height = 0;
    double fps = 0;
    double duration = 0;  // seconds
    std::int32_t hasAudio = 0;
};
