// The player core's state. Signed 64-bit values; 2 is never produced.
//
// The state machine (the delegate hears every change; setting the state the
// core is in already is no change and is not told):
//
//   Idle --open--> Opening --prepared--> Playing <--pause / play--> Paused
//                     |                     |                         |
//                     | failed              +---- end of stream ------+--> Ended
//                     v                     |                         |      |
//                   Failed <--no picture----+-------------------------+      |
//                                           ^---------- play, seek ----------+
//
//   stop: every state but Idle --> Idle
//
// An open from any state stops first (the delegate hears idle, then
// opening); an open that retries without a broken video stream goes the
// same way from opening.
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

// Whether the core may go from one state to another (the drawing above).
constexpr bool QXPlayerStateTransitionAllowed(QXPlayerState from, QXPlayerState to) {
    using S = QXPlayerState;
    if (from == to) return true;  // no change
    if (to == S::QXPlayerStateIdle) return from != S::QXPlayerStateIdle;
    switch (from) {
    case S::QXPlayerStateIdle:
        return to == S::QXPlayerStateOpening;
    case S::QXPlayerStateOpening:
        return to == S::QXPlayerStatePlaying || to == S::QXPlayerStateFailed;
    case S::QXPlayerStatePlaying:
    case S::QXPlayerStatePaused:
        return to == S::QXPlayerStatePlaying || to == S::QXPlayerStatePaused || to == S::QXPlayerStateEnded ||
               to == S::QXPlayerStateFailed;
    case S::QXPlayerStateEnded:
        return to == S::QXPlayerStatePlaying;
    case S::QXPlayerStateFailed:
        return false;
    }
    return false;
}

// The video's displayed picture (after sample aspect and quarter turns).
struct QXVideoInfo {
    std::int32_t width = 0;
    std::int32_t height = 0;
    double fps = 0;
    double duration = 0;  // seconds
    std::int32_t hasAudio = 0;
};
