// qx::DamageEvidence: what a playback session learned about the stretches of
// its timeline that are damaged or missing, per track, and the resilience
// diagnostics that go with it (the capped resilience log, the dry-run switch,
// the timeline epoch offsets and the video coverage the audio-gap planner
// consults).
//
// The damage map is one ordered vector of spans per session: by track, then
// start; within one track no two spans overlap and no two spans of one class
// touch (they are merged). Where a new span meets an existing one of another
// class the stronger class keeps the overlap: 3 (missing) over 2 over 1
// (damaged), and every class above 3 below those.
//
// Threads: the open queue, the demux, decode and audio threads record spans;
// the main thread reads the map for the damage snapshot and seek snapping;
// always under mapMtx_, which is a leaf (nothing is called while it is held).
// The coverage is written by the demux thread and read by the audio thread
// under coverageMtx_ (a leaf, never held with mapMtx_). Flags, counters and
// the generation are atomics, read anywhere. resetForSession runs at the
// session start, before the session's threads exist.
#pragma once

#include "platform/ThreadSafety.hpp"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace qx {

namespace damage {
inline constexpr std::uint8_t kVideoTrack = 0;
inline constexpr std::uint8_t kAudioTrack = 1;
inline constexpr std::uint8_t kEvidenceOnly = 0;  // recorded as evidence, stores no span
inline constexpr std::uint8_t kDamagedMild = 1;
inline constexpr std::uint8_t kDamaged = 2;
inline constexpr std::uint8_t kMissing = 3;
inline constexpr std::uint8_t kPending = 4;      // the snapshot's class of stretches not available (yet)
inline constexpr std::uint8_t kInferred = 1;     // a damaged packet or a container repair event
inline constexpr std::uint8_t kEstablished = 2;  // an established missing range or a decoder verdict
}  // namespace damage

// One element of the damage map; times in µs of media time, [fromUs, untilUs).
struct DamageSpan {
    std::uint8_t track = 0;  // 0 video, 1 audio
    std::uint8_t cls = 0;    // 1, 2 damaged, 3 missing; above 3 ranks below all three
    std::uint8_t confidence = 0;
    std::int64_t fromUs = 0;
    std::int64_t untilUs = 0;
    bool operator==(const DamageSpan&) const = default;
};
using DamageMap = std::vector<DamageSpan>;

// Whether an existing span of class existing keeps an overlap against a new span of class incoming.
bool damageClassOutranks(std::uint8_t existing, std::uint8_t incoming);
// Records [fromUs, untilUs) of class cls (1 and up) into an ordered map, keeping its rules.
void recordDamageSpan(DamageMap& map, const DamageSpan& span);

// A timeline span merged over the tracks that play (track-less).
struct MainDamageSpan {
    std::uint8_t cls = 0;
    std::int64_t fromUs = 0;
    std::int64_t untilUs = 0;
    bool operator==(const MainDamageSpan&) const = default;
};
// The timeline's spans of an ordered map, considering the video track, the
// audio track or both: missing where every considered track is missing,
// damaged where any is damaged or missing, mild where every one is mild.
std::vector<MainDamageSpan> mainDamageSpans(const DamageMap& map, bool considerVideo, bool considerAudio);

// The video content delivered since reading of one seek generation began.
struct ContentCoverage {
    static constexpr int kMaxHoles = 16;
    std::int64_t startUs = -1;   // where reading of the generation began
    std::int64_t maxPtsUs = -1;  // highest video time delivered; -1 none
    std::int32_t holeCount = 0;
    std::int64_t holeFrom[kMaxHoles] = {};
    std::int64_t holeTo[kMaxHoles] = {};
};
// Advances a coverage by one delivered video time: a jump of more than twice
// max(frame interval, 0.5 s) beyond the highest time so far is a hole (the
// oldest of 16 is dropped).
void advanceContentCoverage(ContentCoverage& coverage, std::int64_t ptsUs, std::int64_t frameIntervalUs);

// The dry-run switch from the value of QX_RESILIENT (null when unset): on
// exactly for "0"; damaged packets are then noted, never dropped or cut.
bool resilienceDryRunRequested(const char* value);

// Whether a seek that landed at landingUs, well beyond its target, did so
// because of a recorded hole of the coverage: one that starts by the target
// and ends by the landing, each within 2 × max(frame interval, 100 ms).
bool seekLandingExplainedByHole(const ContentCoverage& coverage, std::int64_t targetUs, std::int64_t landingUs,
                                std::int64_t frameIntervalUs);

// A fresh damage generation: unique in the process, increasing.
std::uint64_t nextDamageGeneration();

// A video packet the decode thread's structure check found damaged.
struct DamagedVideoPacket {
    std::int64_t ptsUs = -1;
    std::uint8_t structure = 3;  // 2 all zero, 3 structure not closed
    bool key = false;
    std::int32_t sizeBytes = 0;
    bool deliverable = false;    // its intact part can still be decoded
    bool armedLane = false;      // it armed the decoder fallback lane
};

class DamageEvidence {
public:
    // Lines a session writes to the resilience log before the quota notice.
    static constexpr int kLogQuota = 40;
    // Callers with a stricter gate write only while the count is at most this.
    static constexpr int kStrictLogQuota = 11;

    DamageEvidence() : generation_(nextDamageGeneration()) {}
    DamageEvidence(const DamageEvidence&) = delete;
    DamageEvidence& operator=(const DamageEvidence&) = delete;

    // Session start: an empty map and coverage, a new generation, no evidence,
    // the log quota back and the dry-run switch as given.
    void resetForSession(bool dryRun);

    // Records a span (class 0: evidence only). False for an empty or reversed
    // range, which changes nothing; else the generation moved.
    bool note(std::uint8_t track, std::uint8_t cls, std::uint8_t confidence, std::int64_t fromUs,
              std::int64_t untilUs);
    // A damaged video packet: one frame interval of damage from its time
    // (class 2, inferred) and its resilience log line; true when the map changed.
    bool noteDamagedVideoPacket(std::uint32_t logId, const DamagedVideoPacket& packet);
    // Removes every span of a track; true when one went.
    bool clearTrack(std::uint8_t track);
    DamageMap copyMap() const;
    bool mapEmpty() const;
    std::vector<MainDamageSpan> mainSpans(bool considerVideo, bool considerAudio) const;

    // Moves the generation on (the map or what a snapshot reports changed).
    void invalidate() { generation_.store(nextDamageGeneration()); }
    std::uint64_t generation() const { return generation_.load(); }
    bool hasEvidence() const { return hasEvidence_.load(); }

    // The resilience log's quota: what the next line may do.
    enum class LogQuota { write, notice, none };
    LogQuota takeLogLine();
    // One line of the session's resilience log (the debug log) as the quota
    // allows: written, the one quota notice, or nothing (any thread).
    void writeLog(std::uint32_t logId, const std::string& line);
    int logLines() const { return logLines_.load(); }
    bool dryRun() const { return dryRun_.load(); }

    // The session's facts the damage planners read: whether it plays video
    // and its frame interval (the session start writes them, any thread reads).
    void setSessionFacts(bool hasVideo, std::int64_t frameIntervalUs) {
        sessionHasVideo_.store(hasVideo);
        frameIntervalUs_.store(frameIntervalUs);
    }
    bool sessionHasVideo() const { return sessionHasVideo_.load(); }
    std::int64_t frameIntervalUs() const { return frameIntervalUs_.load(); }
    // Where the video coverage of the current seek generation counts from
    // (the session start, then the demux thread's seek serving).
    void setCoverageStartUs(std::int64_t us) { coverageStartUs_.store(us); }
    std::int64_t coverageStartUs() const { return coverageStartUs_.load(); }

    // Video coverage (demux thread writes, audio thread reads).
    void noteVideoContent(std::int64_t seekGeneration, std::int64_t startUs, std::int64_t ptsUs,
                          std::int64_t frameIntervalUs);
    // The coverage of a generation; an empty one (no maximum, no holes) for another.
    ContentCoverage coverageFor(std::int64_t seekGeneration) const;

    // Timeline epoch offsets of the streams (decode and audio threads write).
    void setEpochOffsetUs(std::int64_t offsetUs, bool video) {
        (video ? epochOffsetVideoUs_ : epochOffsetAudioUs_).store(offsetUs);
    }
    std::int64_t epochOffsetUs(bool video) const {
        return (video ? epochOffsetVideoUs_ : epochOffsetAudioUs_).load();
    }

private:
    mutable platform::Mutex mapMtx_;
    DamageMap map_ GUARDED_BY(mapMtx_);
    std::atomic<std::uint64_t> generation_;
    std::atomic<bool> hasEvidence_{false};
    std::atomic<bool> dryRun_{false};
    std::atomic<int> logLines_{0};
    std::atomic<std::int64_t> epochOffsetVideoUs_{0};
    std::atomic<std::int64_t> epochOffsetAudioUs_{0};
    std::atomic<bool> sessionHasVideo_{false};
    std::atomic<std::int64_t> frameIntervalUs_{40000};
    std::atomic<std::int64_t> coverageStartUs_{0};
    mutable platform::Mutex coverageMtx_;
    ContentCoverage coverage_ GUARDED_BY(coverageMtx_);
    std::int64_t coverageGen_ GUARDED_BY(coverageMtx_) = -1;
};

}  // namespace qx
