// The rebuffer hold's thresholds: while a remote or growing source delivers
// too slowly the render tick holds the picture (and the audio) until enough
// video packets are queued again. Pure functions of the counts the tick reads;
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qx {

// Packets the hold normally asks for before it ends, and after a second hold
// that began soon after the last one ended (the source is marginal: fill more).
inline constexpr std::uint64_t kRebufferExitPackets = 8;
inline constexpr std::uint64_t kRebufferRepeatExitPackets = 32;
// A hold that begins within this time of the last exit asks for the larger count.
inline constexpr std::int64_t kRebufferRepeatWindowUs = 3'000'000;
// A hold lasting this long ends even when short of packets, unless a read still waits for data.
inline constexpr std::int64_t kRebufferMaxHoldUs = 1'500'001;
// A growing source is held until about this much video is queued.
inline constexpr std::int64_t kRebufferGrowingLeadUs = 2'000'000;
// Within this time of a seek the entry thresholds are looser (the queues are refilling anyway).
inline constexpr std::int64_t kRebufferAfterSeekUs = 2'499'999;

// Three quarters of the video packet queue (1 for tiny queues): no hold waits for more.
std::size_t rebufferQueueQuota(std::size_t videoQueueCapacity);

// Growth modes 2 and 3 of the demuxer's published growth state mean a growing source.
inline bool growingSource(int growthMode) { return growthMode == 2 || growthMode == 3; }

struct RebufferExitInputs {
    std::size_t videoQueueCapacity = 0;
    std::size_t videoPackets = 0;
    std::uint64_t exitPackets = 0;  // 0 counts as kRebufferExitPackets
    int growthMode = 0;
    std::int64_t frameIntervalUs = 0;
    bool demuxAtEof = false;
    std::int64_t heldUs = 0;
    bool readWaiting = false;  // a read of the source is waiting for more data
};
// Packets the hold waits for: min(L, quota).
std::size_t rebufferExitNeed(const RebufferExitInputs& in);
bool rebufferHoldEnds(const RebufferExitInputs& in);

struct RebufferEntryInputs {
    bool remote = false;
    int growthMode = 0;
    bool seekPending = false;
    bool seekFramePending = false;
    std::int64_t catchUpTargetUs = -1;
    bool demuxAtEof = false;
    std::size_t framesInSource = 0;
    std::int64_t sinceSeekUs = 0;  // since the last seek request
    std::size_t videoQueueCapacity = 0;
    std::size_t videoPackets = 0;
};
bool rebufferHoldBegins(const RebufferEntryInputs& in);

// Packets the next exit asks for; lastExitUs 0 means no exit yet.
std::uint64_t rebufferExitPacketsForHold(std::int64_t nowUs, std::int64_t lastExitUs);

}  // namespace qx
