// qx::planAudioGap: whether the audio thread jumps over a forward gap of its
// timestamps or fills it with silence. The answer depends on whether the
// video of the same stretch exists, which the demux thread's coverage of the
// seek generation tells; while the video has not passed the gap yet, the
// planner waits for it (5 ms steps, up to 3 s of playing time; paused time
// does not count).
//
// Threads: runs on the audio thread and blocks it while it waits. Everything
// it reads comes through the environment, whose callbacks take their own
// locks (never two at once).
#pragma once

#include "core/status/DamageEvidence.hpp"
#include "core/threads/AudioThread.hpp"

#include <cstdint>
#include <functional>

namespace qx {

// Why a plan answered as it did.
enum class AudioGapReason {
    tooShort,        // shorter than the smallest jump
    noVideo,         // audio-only: the whole gap
    videoCoverage,   // the video passed the gap: its largest hole decides
    videoEnded,      // the demuxer reached the end of the file
    audioStarving,   // the output is about to run out
    abandoned,       // the session stopped or the user sought
    undecided,       // still undecided after waiting 3 s
};

struct AudioGapEnvironment {
    bool hasVideo = false;              // the session plays a video stream
    std::int64_t frameIntervalUs = 0;
    // The coverage of the plan's generation (empty for another).
    std::function<ContentCoverage()> coverage;
    // Frames buffered by the audio output; -1 without one.
    std::function<std::int64_t()> outputBufferedFrames;
    std::function<bool()> demuxAtEof;
    // The session stopped or the seek generation moved.
    std::function<bool()> abandoned;
    std::function<bool()> paused;
    // The monotonic clock, and a sleep on it (tests pass a virtual clock).
    std::function<std::int64_t()> nowUs;
    std::function<void(std::int64_t us)> sleepUs;
};

struct AudioGapDecision {
    AudioGapPlan plan;
    AudioGapReason reason = AudioGapReason::tooShort;
    std::int64_t videoReachedUs = -1;
    std::int64_t waitedUs = 0;
};

inline constexpr std::int64_t kAudioGapWaitLimitUs = 3'000'000;
inline constexpr std::int64_t kAudioGapPollUs = 5'000;
inline constexpr std::int64_t kAudioGapStarvingFrames = 9'600;

// The smallest gap jumped, and how close to an end of the gap a video hole's end counts as that end.
std::int64_t audioGapMinimumUs(std::int64_t frameIntervalUs);
std::int64_t audioGapMarginUs(std::int64_t frameIntervalUs);

// The plan for the audio gap [fromUs, toUs).
AudioGapDecision planAudioGap(std::int64_t fromUs, std::int64_t toUs, const AudioGapEnvironment& env);

}  // namespace qx
