// The session's shared signals: the generations and flags every thread of
// the player core tests. The other state several threads touch is published
// by its owning component (atomics or locked records; docs/architecture.md
// lists them), or travels through the bounded queues and the seek mailbox.
//
// Threads: all atomics; the writer of each is named beside it.
#pragma once

#include "core/clock/TimelineEpoch.hpp"
#include "core/threads/DecodeThread.hpp"

#include <atomic>
#include <cstdint>

namespace qx {

struct SharedSignals {
    // Raised by every open and stop (main thread, under the lifecycle lock);
    // every block, completion and thread of an older open finds itself stale.
    std::atomic<std::int64_t> openGeneration{0};
    // Raised by every seek (main thread); the demux thread tags packets with
    // it, the decode and audio threads drop records of older generations.
    std::atomic<std::int64_t> seekGeneration{0};
    // The session's pipeline threads run: set by the session start, cleared
    // by a stop (both under the lifecycle lock); every loop tests it.
    std::atomic<bool> running{false};
    // Playback is paused (main thread); the demux thread sleeps on it.
    std::atomic<bool> paused{false};
    // The session asked for a reopen on another video track (at most once;
    // back to false while the demuxer could not answer yet), and the
    // pending answer was logged. Cleared by every open (main thread), set by
    // the decode thread or the end of stream.
    std::atomic<bool> videoAltRetryRequested{false};
    std::atomic<bool> videoAltPendingLogged{false};
    // Seeks, the first picture and the end of the stream between the main,
    // demux and decode threads.
    DecodeSignals decode;
    // The timeline mapping's epoch offset last established by the decode or
    // the audio thread (either writes it), with the seek generation it was
    // established in; reset by the session start.
    epoch::EpochPair timelineEpoch;
};

}  // namespace qx
