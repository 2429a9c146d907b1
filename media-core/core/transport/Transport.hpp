// qx::Transport: the player core's transport role (QXPlayerTransport): play,
// pause, seek, step, the A-B loop, the rate, volume and mute, with the state
// only they use: the loop points, the step lead, the preview burst, the
// forward-seek floor and the coarse landing.
//
// Threads: the main thread; every entry checks it (platform/MainThreadCheck.hpp)
// except those marked any thread. What it publishes, and to whom:
//   - the volume and mute (atomics) and the rate (the media clock's) to the
//     open queue, which applies them to the output it takes (applyToOutput);
//   - a seek: the seek signals (SharedSignals) to the decode thread, the trim
//     target and flush to the audio thread (AudioPipeline), the request in the
//     demux pump's one-slot mailbox to the demux thread; the queues are
//     emptied and the clocks anchored at the target on the main thread;
//   - a rate change: a control record in the audio packet queue (the audio
//     thread applies it in order) and a new interpolation policy epoch.
// What it asks of playback (the render tick's seek bookkeeping, the rebuffer
// hold, the audio-only timer, a stepped picture) goes to playback itself
// through Playback; what it asks of the session (the state changes, the
// display link, the picture on screen drawn again, the seek's start) through
// Session, which the coordinator answers on the main thread. The session's
// facts (state, position, duration, the open video's rate) it reads from
// their record (SessionFacts.hpp), and moves the position there.
//
// Reset: resetForStop, called by the stop (the per-file loop points, step
// lead and coarse landing go with the file).
#pragma once

#include "BrimloPlayerZovudArod/QXPlayerState.hpp"
#include "BrimloPlayerZovudArod/QXPlayerTransport.hpp"

#include <atomic>
#include <cstdint>
#include <memory>

namespace qx {

class AudioPipeline;
class CoreAudioOutput;
class DemuxPump;
class HoleJumps;
class InterpolationHandoff;
class MediaClock;
class SessionFacts;
class TimelineDamage;
class Tracks;
class VideoPipeline;
struct DecodedFrame;
struct SharedSignals;

class Transport final : public QXPlayerTransport {
public:
    // What the transport asks of playback itself (qx::Playback implements
    // it; main thread unless stated).
    class Playback {
    public:
        // The audio-only session's timer: fire now (then every 0.25 s), or sleep.
        virtual void wakeAudioOnlyTimer() = 0;
        virtual void parkAudioOnlyTimer() = 0;
        // The rebuffer hold ends; restartAudio: the output starts again when audio is active.
        virtual void endRebufferHold(bool restartAudio) = 0;
        // The paused display link runs until the seek's landing is on screen (1 s watchdog).
        virtual void keepLinkForPausedSeek() = 0;
        // A stepped picture to the renderer; a refused one the render tick
        // shows again, the paused link running until it is on screen.
        virtual void presentSteppedFrame(const DecodedFrame& frame) = 0;
        // A seek is requested (its latency counts from nowUs).
        virtual void seekRequestedAt(std::int64_t nowUs) = 0;
        // The seek of this generation settled without a picture (an audio-only seek settles at once).
        virtual void settleSeekWithoutPicture(std::int64_t seekGeneration) = 0;
        // Any thread: the last seek's landing is on screen.
        virtual bool seekSettled() const = 0;

    protected:
        ~Playback() = default;
    };

    // What the transport asks of the session that holds it (main thread);
    // the session's facts it reads (and the position a seek moves) are the
    // record's (SessionFacts.hpp).
    class Session {
    public:
        // Entering a state tells the delegate (which may stop or reopen).
        virtual void enterState(QXPlayerState state) = 0;
        // The session plays sound.
        virtual bool transportAudioActive() const = 0;
        // The renderer can take pictures (true without one), and it is set up for the current open.
        virtual bool rendererReadyForTransport() const = 0;
        virtual bool rendererConfiguredForOpen() const = 0;
        // The display link runs (no-op without one).
        virtual void runDisplayLink(bool run) = 0;
        // The picture on screen is drawn again with the current subtitles (not while playing).
        virtual void redrawSubtitles() = 0;
        virtual void positionChanged() = 0;
        // Before the seek generation moves: the tick's seek bookkeeping starts over.
        virtual void seekStarting(std::int64_t nowUs) = 0;
        // After it moved: the retried and the last presented picture belong to the old position.
        virtual void seekGenerationAdvanced() = 0;

    protected:
        ~Session() = default;
    };

    // What the transport works on; each outlives it. interpolation points at
    // the coordinator's hand-off pointer (set at construction, then read-only).
    struct Links {
        std::uint32_t logId = 0;
        SharedSignals* signals = nullptr;
        MediaClock* clock = nullptr;
        DemuxPump* demux = nullptr;
        VideoPipeline* video = nullptr;
        AudioPipeline* audio = nullptr;
        HoleJumps* holeJumps = nullptr;
        const std::shared_ptr<InterpolationHandoff>* interpolation = nullptr;
        Playback* playback = nullptr;
        Session* session = nullptr;
        // The session's facts: the state, position, duration, the open video's
        // frame interval and rate, audio only; the transport moves the position.
        SessionFacts* facts = nullptr;
        // The tracks role (a stepped picture's own subtitle sample) and the
        // media status role's damage work (seek targets moved out of
        // stretches that cannot be played).
        Tracks* tracks = nullptr;
        TimelineDamage* timeline = nullptr;
    };
    explicit Transport(Links links) : links_(links) {}

    // --- QXPlayerTransport (main thread unless stated) ---
    void play() override;
    void pause() override;
    void togglePlayPause() override;
    void seekTo(double seconds, bool precise = true, bool forward = false) override;
    void prefetchScrubHintAt(double seconds) override;
    bool seekSettled() const override;  // any thread
    double lastSettledCoarseSeekLandingSeconds() const override;
    void stepFrame(int n) override;
    void setPlaybackRate(double rate) override;
    double playbackRate() const override;  // any thread
    void setVolume(float volume) override;
    float volume() const override { return volume_.load(); }  // any thread
    void setMuted(bool muted) override;
    bool isMuted() const override { return muted_.load(); }  // any thread
    void setLoopPointA(double seconds) override;
    void setLoopPointB(double seconds) override;
    void clearLoop() override;
    double loopPointA() const override;
    double loopPointB() const override;

    // --- the coordinator's (main thread unless stated) ---
    // Open queue, as the preparation takes the output: the volume, mute and rate.
    void applyToOutput(CoreAudioOutput& output);
    // The render tick after it presented a frame: when the loop is set and the
    // position reached B, seeks precisely to A; true when it did.
    bool wrapLoopIfDue();
    // Every presented frame: records where a coarse seek landed.
    void noteFramePresentedForCoarseLanding(std::int64_t generation, std::int64_t ptsUs, bool submitted);
    // A stop: the file's loop points, step lead and coarse landing go.
    void resetForStop();
    // Tests: the picture lead gained by queue steps since the last resume or
    // seek, and the seek generation whose coarse landing is awaited (-1 none).
    std::int64_t frameStepAheadUs() const;
    std::int64_t coarseLandingGeneration() const;

private:
    // Posts a seek to the demux thread (trim/catch-up -1: none).
    void doSeek(std::int64_t targetUs, std::int64_t trimUs, std::int64_t catchUpUs, bool forward,
                std::int64_t alignToleranceUs);
    // Empties the packet and frame queues.
    void drainQueuesForSeek();
    // Unpauses the pipeline, anchors the wall clock and starts the audio output.
    void resumeProcessing();
    bool tryStepForwardFromFrameQueue();
    void syncOutputRate(CoreAudioOutput& output);
    InterpolationHandoff* interpolation() const { return links_.interpolation->get(); }

    const Links links_;
    // Written on the main thread, read by the open queue when it sets up the output.
    std::atomic<float> volume_{1.0f};
    std::atomic<bool> muted_{false};
    // The rest: main thread.
    double loopA_ = -1, loopB_ = -1;     // A-B loop points in seconds; -1 unset
    std::int64_t frameStepAheadUs_ = 0;  // picture lead gained by queue steps since the last resume or seek
    bool prevSeekUnsettled_ = false;     // the seek before this one still waited for its preview
    std::int64_t forwardSeekFloorUs_ = -1;
    std::int64_t forwardSeekFloorOpenGen_ = -1;  // the open the floor belongs to
    std::int64_t coarseLandingGen_ = -1;
    std::int64_t settledCoarseLandingUs_ = -1;
};

}  // namespace qx
