// The engine's playback state as it reports it; the value 2 is never produced.
#pragma once

enum class PlayerEngineState : int {
    idle = 0,
    opening = 1,
    playing = 3,
    paused = 4,
    ended = 5,
    failed = 6,
};
