// VideoTimeline: the decode thread's decisions on the video timeline epoch
// mapping, as pure functions of times, positions and a look-ahead.
//
// Some sources restart or jump their video timestamps in the middle (a
// recording cut and joined, a broadcast whose clock was reset); without help
// the picture would stall or race ahead of the sound. The decode thread
// compares each packet's decode time with the previous one's and, once a jump
// is confirmed, adds an offset (the epoch offset) to every following packet
// so the times run on continuously. Three kinds of jump are mapped, tried in
// this order:
//   - a backward reset of more than 1 s: confirmed by the audio side's
//     offset, or by a run of 6 queued packets on the new timeline with none
//     back on the old one;
//   - a return to the first timeline (a forward jump that cancels the offset
//     in force): confirmed by the audio side being back at 0, or by a run of
//     6 queued packets staying there;
//   - in an MPEG transport stream only, a forward jump of 1,000,001 µs up to
//     120 s whose payload ran on: confirmed by the audio side, or, with 6
//     queued packets on the new timeline, by the programme clock advancing
//     much less than the timestamps over bytes that are not zero fill.
// A backward jump that a queued packet shows to be a single stray timestamp
// (the stream is back on the old timeline right after it) is an outlier: it
// is not taken as the timeline's last time, so the packet after it is not
// seen as a jump of its own.
// A jump the queue is too short to judge (fewer than 6 queued packets, none
// back on the old timeline, the audio side not there yet: the demux thread
// behind the decode thread on a busy machine) is pending: the packet is
// placed one frame interval after the timeline's last time (its own time is
// not taken as the last), so the next packet is examined against the old
// timeline again, with the queue grown or the audio side's offset published
// meanwhile, instead of the jump being passed over for good, and the picture
// neither goes back nor stands still meanwhile.
//
// The thresholds both sides share are in TimelineEpoch.hpp. All times are
// signed 64-bit microseconds; the decode times are the packets' own (DTS,
// else PTS), before any offset, and may lie below zero (a transport stream
// rebased to its first presentation time starts with negative decode times,
// and so does a recording joined after it).
//
// Any 64-bit inputs are answered without overflow: differences and offsets
// saturate (TimelineEpoch.hpp), and times beyond epoch::kMaxFileTimeUs
// never reach the mapping.
//
// Threads: no state; any thread.
#pragma once

#include "core/clock/TimelineEpoch.hpp"

#include <cstdint>
#include <functional>
#include <vector>

namespace qx::videotimeline {

// The look-ahead reads at most this many queued records.
inline constexpr int kLookaheadRecords = 64;
// Backward resets and returns are examined beyond this jump (either way).
inline constexpr std::int64_t kJumpUs = 1000000;

// Why a packet is examined at all.
struct Gate {
    bool hasTime = false;              // the packet has a decode time (below zero counts)
    bool hasLast = false;              // the timeline has a last decode time (none after a flush)
    bool decodeOnly = false;           // decoded but not shown
    bool behindMark = false;           // at or below the hold mark of decode-only packets
    bool currentGeneration = false;    // the packet belongs to the current seek generation
    std::int64_t catchUpTargetUs = -1; // a seek landing in progress (>= 0)
    bool seekPending = false;
};
bool examined(const Gate& gate);

struct Inputs {
    std::int64_t tsUs = 0;
    std::int64_t lastUs = 0;
    std::int64_t offsetUs = 0;    // the epoch offset in force
    std::int64_t intervalUs = 0;  // the nominal frame interval
    std::int64_t generation = 0;  // the packet's seek generation
    epoch::Published published;   // what either side last established
    bool mpegTs = false;
    std::int64_t pos = -1;             // the packet's byte position
    std::int64_t lastPos = -1;         // the previous timeline packet's
    std::int64_t lastDemuxedPos = -1;  // the demuxer's furthest
    // The decode times of the queued packets after this one, of its
    // generation, in queue order (at most kLookaheadRecords); asked only
    // when a jump is examined.
    std::function<std::vector<std::int64_t>()> lookahead;
};

enum class Jump {
    none,         // no jump examined
    reset,        // backward reset
    returned,     // return to the first timeline
    tsForward,    // transport stream forward jump
};

struct Decision {
    Jump jump = Jump::none;         // the case examined
    bool established = false;      // the offset changed
    std::int64_t offsetUs = 0;     // the epoch offset from now on
    std::int64_t candidateUs = 0;  // reset and forward: the offset step examined
    bool agrees = false;           // the audio side confirmed
    int run = 0;                   // queued packets on the examined timeline
    bool returnedAhead = false;    // a queued packet went back
    std::int64_t pcrDeltaUs = -1;  // forward: the programme clock's advance (-1 unknown or not asked)
    int queued = 0;                // look-ahead records read
    // A single stray timestamp: the timeline's last time stays.
    bool outlier = false;
    // Too few queued packets to judge the jump: the next packet is examined
    // again against the last time moved on by one interval, and this packet
    // alone is mapped by provisionalOffsetUs (one interval after the last).
    bool pending = false;
    std::int64_t provisionalOffsetUs = 0;
};

Decision decide(const Inputs& in, const epoch::TsEvidence& ts = {});

}  // namespace qx::videotimeline
