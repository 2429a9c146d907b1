// MediaClock: the player's one media clock, in microseconds on the media
// timeline.
//
// While audio plays and has not run dry, the clock is the audio clock: the
// media time of what the output device has actually played, derived from the
// output's played-frame counter (48,000 frames a second). Otherwise it is the
// wall clock: a media time anchored at a moment of the uptime clock and
// advanced by the elapsed uptime times the playback rate. The render tick
// moves authority between the two (hand-off when audio starves, take-back when
// it has refilled) and re-anchors them for seeks, landings, steady re-anchors,
// resumes and rate changes.
//
// Threads: the anchors are plain fields owned by the main thread, which runs
// every operation unless one says otherwise. The audio thread publishes the
// ring-start record, the ring end, the drained end-of-stream generation and
// the resync request through atomics; the playback rate is atomic because the
// pipeline threads read it. The audio source's clock is read on the main
// thread and advanced on the device's thread.
#pragma once

#include "core/clock/HoleJumps.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace qx {

// What the clock needs of the audio output. The engine's output is adapted to
// it; tests use a fake.
class MediaClockAudioSource {
public:
    virtual ~MediaClockAudioSource() = default;
    // Frames played so far at 48 kHz (monotonic within a session).
    virtual std::int64_t clockFrames() const = 0;
    virtual bool isRunning() const = 0;
    virtual std::int64_t bufferedFrames() const = 0;
    // A requested rate change the output has not applied yet.
    virtual bool rateSwitchPending() const = 0;
    // Played-frame index at which the last rate change took effect.
    virtual std::int64_t rateSwitchPlayedFrame() const = 0;
};

// Where the audio clock of a seek landing is anchored.
struct QXCoarseAnchorDecision {
    std::int32_t useRingStart = 0;  // 1 = anchor on the ring-start record
    std::int64_t anchorUs = 0;
    std::int64_t baseFrames = 0;
    bool ringPending = false;  // the record of this generation was not published yet
};

// What the render tick knows besides the clock when it chooses a clock.
struct MediaClockTickInputs {
    std::int64_t generation = 0;  // current seek generation
    bool audioPacketQueueEmpty = false;
    bool videoPacketQueueEmpty = false;
    bool demuxAtEof = false;
};

// What a tick chose.
struct MediaClockTickResult {
    std::int64_t mediaUs = 0;
    bool audioRules = false;
    bool handedOff = false;  // this tick handed authority to the wall clock
    bool tookBack = false;   // this tick gave authority back to the audio clock
};

// What a rate change needs to know of the session.
struct MediaClockRateContext {
    bool audioOnly = false;
    std::int64_t positionUs = 0;         // the session's position (audio-only)
    std::int64_t lastPresentedPtsUs = 0;  // the frame last handed to the renderer
    bool paused = false;
};

// Whether a frame far ahead of the clock may pull the clock forward.
struct MediaClockQueueHeadInputs {
    std::int64_t headPtsUs = 0;
    std::int64_t clockUs = 0;
    std::int64_t generation = 0;
    bool framePresentedThisSession = false;
    bool audioPacketQueueEmpty = false;
    std::int64_t holeHeadGen = -1;  // generation of a queued head hole jump; -1 = none
    std::int64_t holeHeadToUs = 0;  // where that hole jump lands
};

class MediaClock {
public:
    static constexpr std::int64_t kOutputRate = 48000;
    static constexpr double kMinRate = 0.25;
    static constexpr double kMaxRate = 5.0;
    // Take-back needs 100 ms of audio buffered.
    static constexpr std::int64_t kTakeBackBufferedFrames = 4800;
    // Starvation longer than this hands the clock to the wall clock.
    static constexpr double kStarveHandOffSeconds = 0.3;
    // How far ahead of now a display refresh may move the presentation clock.
    static constexpr double kMaxPresentLeadSeconds = 0.1;

    using UptimeSource = std::function<std::int64_t()>;

    // uptime defaults to platform::clock::uptimeMicros.
    explicit MediaClock(std::uint32_t logId = 0, UptimeSource uptime = {});

    // Session set-up (main thread, before the pipeline threads run).
    void setAudioSource(std::shared_ptr<MediaClockAudioSource> source);
    // Replaces the uptime source (tests; before the clock is used).
    void setUptimeSource(UptimeSource uptime);
    void setAudioActive(bool active) { audioActive_ = active; }
    bool audioActive() const { return audioActive_; }
    void setFrameIntervalUs(std::int64_t us) { frameIntervalUs_ = us > 0 ? us : 0; }
    std::int64_t frameIntervalUs() const { return frameIntervalUs_; }
    void setLastPresentedPtsUs(std::int64_t us) { lastPresentedPtsUs_ = us; }
    std::int64_t lastPresentedPtsUs() const { return lastPresentedPtsUs_; }

    // Rate (any thread reads).
    double playbackRate() const { return playbackRate_.load(); }
    // For readers that keep a pointer to the live rate (frame interpolation).
    const std::atomic<double>& playbackRateValue() const { return playbackRate_; }
    // Clamps to [0.25, 5] and re-anchors so the clock stays continuous. Returns
    // false when nothing changed: a non-finite rate (refused) or a change below
    // 0.001. When it returns true with audio active and an output present, the
    // caller asks the output for the new rate and queues the audio control packet.
    bool setPlaybackRate(double rate, const MediaClockRateContext& ctx);
    // Between sessions (idle, opening, failed): stores the clamped rate and
    // touches no anchor, which the next session start sets anew. Any thread;
    // false as setPlaybackRate answers.
    bool setRateBetweenSessions(double rate);

    // Media time covered by played frames [from, to), honouring a rate switch
    // between them.
    std::int64_t audioContentUsForFrames(std::int64_t fromFrames, std::int64_t toFrames);
    std::int64_t audioClockNowUs();
    std::int64_t wallClockNowUs() const;
    bool audioClockIsAuthoritative() const;
    std::int64_t currentMediaNowUs();

    // The render tick's clock choice, with hand-off and take-back.
    MediaClockTickResult selectOnTick(const MediaClockTickInputs& in);

    // The presentation clock for media clock m when the display refresh is due
    // dueInSeconds from now.
    static std::int64_t presentationClockUs(std::int64_t mediaUs, double dueInSeconds, double rate,
                                            std::int64_t frameIntervalUs);

    // A new session, before its pipeline threads start (they publish into
    // the clock): no authority hand-off, no waiting landing anchor, no rate
    // switch in flight, nothing published by an audio thread.
    void resetForSession();

    // Anchors.
    // Playback of a session begins at startUs: both clocks and the picture on
    // screen there (the output's clock counts from now). Main thread.
    void anchorForSessionStart(std::int64_t startUs);
    // A seek request: both clocks at target; call after the output's reset.
    void anchorForSeek(std::int64_t targetUs);
    // Wall clock only (resume, rebuffer exit).
    void anchorWallClock(std::int64_t ptsUs);
    // The landing frame of a seek.
    void reanchorClockToPts(std::int64_t ptsUs, std::int64_t generation, bool paused);
    QXCoarseAnchorDecision coarseAnchorDecisionFor(std::int64_t ptsUs, std::int64_t generation) const;
    // Called by each playing tick while a landing anchor waits. True when the
    // audio clock moved to the ring start (the tick then restarts its pacing
    // diagnostic).
    bool adoptRingStartAnchorIfPublished(std::int64_t generation);
    bool landingAnchorPending() const { return coarseAnchorPendingGen_ >= 0; }
    void applySteadyClockReanchorToPts(std::int64_t ptsUs);
    // The queued leaps over stretches without content that the output has
    // reached (only while it runs), for the current seek generation: for each,
    // in order, the audio clock reads its toUs at its dueFrame and advances
    // from there. Returns the leaps applied.
    std::vector<QXHoleJump> foldDueHoleJumps(HoleJumps& jumps, std::int64_t generation);
    bool shouldReanchorForQueueHead(const MediaClockQueueHeadInputs& in);

    // Audio thread.
    void publishRingStart(std::int64_t ptsUs, std::int64_t clockFramesBeforeWrite, std::int64_t generation);
    void setAudioRingEndPtsUs(std::int64_t us) { audioRingEndPtsUs_.store(us); }
    std::int64_t audioRingEndPtsUs() const { return audioRingEndPtsUs_.load(); }
    void requestResyncToNow() { audioResyncToNow_.store(true); }
    void setAudioEofDrainedGen(std::int64_t gen) { audioEofDrainedGen_.store(gen); }
    std::int64_t audioEofDrainedGen() const { return audioEofDrainedGen_.load(); }

    // Any thread.
    std::int64_t approxMediaNowUs() const { return approxMediaNowUs_.load(); }
    bool handedOff() const { return audioClockHandedOff_; }

private:
    // Both clocks at us, the output's played frames counted from now.
    void anchorClocksAt(std::int64_t us);
    struct RingStart {
        std::int64_t ptsUs = -1;
        std::int64_t frames = 0;
        std::int64_t generation = -1;
    };
    // A consistent copy of the ring-start record; generation -1 when the audio
    // thread was replacing it.
    RingStart readRingStart() const;
    std::int64_t anchorToleranceUs() const;
    std::int64_t uptimeUs() const { return uptime_(); }
    bool outputRuns() const { return audio_ && audio_->isRunning(); }

    std::uint32_t logId_;
    UptimeSource uptime_;
    std::shared_ptr<MediaClockAudioSource> audio_;

    std::atomic<double> playbackRate_{1.0};
    std::int64_t mediaClockPtsUs_ = 0;
    std::int64_t mediaClockWallUs_ = 0;
    std::int64_t audioClockBaseUs_ = 0;
    std::int64_t audioBasePlayedFrames_ = 0;
    bool audioRateSwitchPending_ = false;
    double audioRateBeforeSwitch_ = 1.0;
    std::int64_t audioRateSwitchFrames_ = -1;
    bool audioActive_ = false;
    bool audioClockHandedOff_ = false;
    bool starving_ = false;
    double audioStarveSince_ = 0;  // uptime seconds when the current starvation began
    std::atomic<bool> audioResyncToNow_{false};
    std::atomic<std::int64_t> approxMediaNowUs_{0};
    std::atomic<std::int64_t> audioEofDrainedGen_{-1};
    std::atomic<std::int64_t> ringStartPtsUs_{-1};
    std::atomic<std::int64_t> ringStartFrames_{0};
    std::atomic<std::int64_t> ringStartGen_{-1};
    std::atomic<std::int64_t> audioRingEndPtsUs_{-1};
    std::int64_t audioSegmentStartFrames_ = 0;
    std::int64_t coarseAnchorPendingGen_ = -1;
    std::int64_t coarseAnchorCandidateUs_ = 0;
    std::int64_t lastPresentedPtsUs_ = 0;
    std::int64_t frameIntervalUs_ = 0;
    std::int64_t lastHoldLogUs_ = -1;
    std::int64_t lastSuppressLogUs_ = -1;
};

}  // namespace qx
