// qx::Playback: the player core's playback beside the pipelines. Once per
// display refresh its render tick holds the picture while a slow source
// rebuffers, chooses the media clock (with the hand-off to the wall clock and
// the take-back), has the video pipeline pick the frame due, hands it to the
// renderer, enforces the A-B loop, advances and reports the position and
// checks for the end of the stream. It shows a pending seek's preview and its
// landing, runs the paused display link until a landing is on screen, keeps
// the settle generations a seek is judged by, ends playback (normally, as a
// partial end, after cutting a claimed duration, or by giving the video up)
// and drives audio-only sessions by their 0.25 s timer.
//
// Threads: the main thread; every entry checks it (platform/MainThreadCheck.hpp)
// except those marked any thread, which read atomics. What it publishes, and
// to whom:
//   - the settle generation (seekSettled) to the transport's caller on any
//     thread and to the demux thread's index prefetch question;
//   - the last starved tick's uptime to the demux thread, the thumbnails role
//     and the background-work readings;
//   - the end of the content that exists (availableEndUs) to the media status
//     role on the main thread and to any reader;
//   - the presented frame rate to any thread;
//   - to the session's facts (SessionFacts.hpp) the position and the cut
//     duration; through its Host on the main thread the state (playing,
//     ended, failed) and the position callback, the reopen in software
//     decoding; to the damage work the damage it found at the end.
// It reads the session's shared signals, the media clock, the pipelines'
// queues and the demux pump's published values; it writes the decode
// signals a seek landing ends (seekPending, seekFramePending, catch-up target).
//
// Reset: resetForOpen, called by an open's request on the main thread before
// the preparation is queued (so before any thread of the new session runs);
// the session start on the open queue writes nothing of this object, and what
// it finds for playback (the folded start's request time) reaches it through
// startPlayback on the main thread. resetForStop, called by the stop.
#pragma once

#include "BrimloPlayerZovudArod/QXHostView.hpp"
#include "BrimloPlayerZovudArod/QXPlayerCore.hpp"
#include "BrimloPlayerZovudArod/QXPlayerState.hpp"
#include "core/clock/PresentedFrameRate.hpp"
#include "core/clock/RenderPacing.hpp"
#include "core/queues/BoundedQueue.hpp"
#include "core/queues/QueueRecords.hpp"
#include "core/threads/VideoPipeline.hpp"
#include "core/transport/Transport.hpp"
#include "platform/DisplayLink.hpp"
#include "platform/MainExecutor.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QXPictureControls;

namespace qx {

class AudioPipeline;
class CoreAudioOutput;
class CoreRenderer;
class DemuxPump;
class FramePresenter;
class HoleJumps;
class InterpolationHandoff;
class MediaClock;
class PictureOutput;
class SessionFacts;
class SourceGrowthWatch;
class TimelineDamage;
class Tracks;
class QXFrameBudgetGenerator;
struct SharedSignals;

class Playback final : public Transport::Playback, private SteadySelectionClient {
public:
    // What playback asks of the core that holds it (main thread).
    class Host {
    public:
        // Entering a state tells the delegate (which may stop or reopen).
        virtual void enterPlaybackState(QXPlayerState state) = 0;
        // The delegate hears the position and the claimed duration.
        virtual void announcePlaybackPosition() = 0;
        // The delegate hears that the video never decoded (after the state became failed).
        virtual void announceDecodeFailure() = 0;
        // The renderer is set up for the current open, and showed a picture since it was.
        virtual bool rendererSetUpForOpen() const = 0;
        virtual bool rendererShowedSinceOpen() const = 0;
        // The view's screen (none without a view); the display link's ticks run or stop.
        virtual std::optional<QXScreenValues> playbackScreenValues() const = 0;
        virtual void runRenderTicks(bool run) = 0;
        // The audio output (made on first need; null without components).
        virtual std::shared_ptr<CoreAudioOutput> playbackAudioOutput() = 0;
        // The queued hole jumps folded into the clock (true when one was), a
        // landing past a recorded hole.
        virtual bool foldHoleJumpsIntoClock() = 0;
        virtual void noteLandingBeyondHole(std::int64_t targetUs, std::int64_t landingUs) = 0;
        // The video never gave a picture: another track of the file is asked
        // for (true when a reopen comes; pending: it is being looked for).
        virtual bool requestAlternateVideo(bool* pending) = 0;
        // The video track is given up (the session plays its audio on).
        virtual bool videoGivenUp() const = 0;
        virtual void giveUpVideo() = 0;
        // The file is opened again with software decoding (once per file;
        // false when no file is open); tried: whether it was already.
        virtual bool softwareReopenTried() const = 0;
        virtual bool reopenInSoftware() = 0;

    protected:
        ~Host() = default;
    };

    // What playback works on, bound once the core is owned; each outlives it.
    // renderer, interpolation and frameGenerator point at the core's pointers
    // (set at construction, then read-only).
    struct Links {
        std::uint32_t logId = 0;
        Host* host = nullptr;
        // The session's facts (state, position, duration, the open's facts,
        // audio only, open generation); playback moves the position and cuts the duration.
        SessionFacts* facts = nullptr;
        SharedSignals* signals = nullptr;
        MediaClock* clock = nullptr;
        DemuxPump* demux = nullptr;
        VideoPipeline* video = nullptr;
        AudioPipeline* audio = nullptr;
        HoleJumps* holeJumps = nullptr;
        Transport* transport = nullptr;
        // The picture on screen: every picture playback shows goes through it.
        PictureOutput* output = nullptr;
        // The tracks role (the next picture's own subtitle sample), the
        // picture role (the display's maximum rate), the media status role's
        // growth watch and damage work (the growth indicators, the damage an
        // end found, the duration grown by delivered content).
        Tracks* tracks = nullptr;
        const QXPictureControls* picture = nullptr;
        SourceGrowthWatch* growth = nullptr;
        TimelineDamage* timeline = nullptr;
        const std::shared_ptr<CoreRenderer>* renderer = nullptr;
        const std::shared_ptr<InterpolationHandoff>* interpolation = nullptr;
        const std::shared_ptr<QXFrameBudgetGenerator>* frameGenerator = nullptr;
        // The core's own lifetime: delayed work reaches playback only while it lives.
        std::weak_ptr<const void> lifetime;
    };

    explicit Playback(std::uint32_t logId);
    Playback(const Playback&) = delete;
    Playback& operator=(const Playback&) = delete;
    void bind(Links links);

    // --- the session (main thread) ---------------------------------------------------------
    // An open's request: the tick's, clock's and end's per-session state starts over.
    void resetForOpen();
    // Playback begins at startSeconds: the clock's audio source (audioActive),
    // frame interval and start anchor; foldedRequestUs: when the session start
    // folded a start position in (0: none), the landing's latency counts from it.
    void setUpClockForPlayback(double startSeconds, bool audioActive, std::int64_t foldedRequestUs);
    // The clock follows the output's played frames (null: no audio clock).
    void followAudioOutput(const std::shared_ptr<CoreAudioOutput>& output);
    // An audio-only session's timer starts (every 0.25 s).
    void startAudioOnlyTimer();
    // A stop: the timer goes, no starved tick or paused-seek retry stays.
    void resetForStop();

    // --- the render tick (main thread, from the display link) ----------------------------------
    void renderTick(const platform::DisplayLinkTick& tick);

    // --- seeks as playback sees them (main thread) ----------------------------------------------
    // Shows the preview picture of a pending seek (posted by the video pipeline).
    void tryPresentSeekFrame();
    // The session's first picture (accepted or refused, at ptsUs) lands a seek made before it.
    void landSeekWithFirstPicture(std::int64_t ptsUs, bool accepted);
    // Runs the display link while paused until the landing frame is shown (1 s watchdog).
    void keepLinkForPausedSeek() override;
    // A stepped picture to the renderer; a refused one the tick shows again.
    void presentSteppedFrame(const DecodedFrame& frame) override;
    // A seek is requested at nowUs (its latency counts from there); it is
    // about to move the seek generation (a held picture waits no longer, the
    // output restarting when the session plays sound); it moved it.
    void seekRequestedAt(std::int64_t nowUs) override;
    void seekStarting(std::int64_t nowUs, bool sessionPlaysSound);
    void seekGenerationAdvanced();
    // The seek of this generation settled without a picture (audio only, a failed seek).
    void settleSeekWithoutPicture(std::int64_t seekGeneration) override;
    // Any thread: the last seek's landing is on screen (or none was sought this open).
    bool seekSettled() const override;
    // A picture reached the renderer outside the tick: a paused seek's retry is no longer pending.
    void notePicturePresented();
    // Interpolation turned off took the refused synthetic picture with it.
    void forgetRefusedPictureRetry();

    // --- the rebuffer hold and the audio-only timer (main thread) -------------------------------
    bool rebufferHolding() const;
    // Clears the hold (pause, seeks); restartAudio: the output starts again when audio is active.
    void endRebufferHold(bool restartAudio) override;
    // A resumed audio-only session (from ended, by a seek or play): its timer fires now, then every 0.25 s.
    void wakeAudioOnlyTimer() override;
    void parkAudioOnlyTimer() override;
    bool audioOnlyTimerArmed() const;

    // --- readings ------------------------------------------------------------------------------
    // Frames per second the renderer accepted while playing (any thread); a
    // new interpolation mode starts the measure over (main thread).
    double presentedFrameRate() const { return presentedFrameRate_.value(); }
    void restartPresentedFrameRate();
    // A picture of the current session was presented (sticky until the next open).
    bool hasEverPresentedThisSession();
    // The picture last handed to the renderer and the stream's orientation.
    QXPlayerCore::PresentedPicture lastPresentedPicture();
    // Any thread: the uptime of the last starved tick (0 none since the stop).
    std::int64_t lastStarvedTickUs() const { return presentStarveWallUs_.load(); }
    // Any thread: the end of the content actually present, µs (-1 unknown),
    // and the value itself for the media status role to read.
    std::int64_t availableEndUs() const { return availableEndUs_.load(); }
    const std::atomic<std::int64_t>& availableEndUsValue() const { return availableEndUs_; }
    // Seeks the A-B loop asked for.
    std::int64_t loopSeeksRequested() const;
    // Any thread: the uptime the tick, the clock and the end of stream read
    // (set before the first open, then read-only).
    std::int64_t uptimeUs() const;

    // --- tests ---------------------------------------------------------------------------------
    // Before the first open: the uptime the tick, the clock and the end read (null: the platform clock).
    void setUptimeSourceForTesting(std::function<std::int64_t()> source);
    // The render tick starved at this uptime (the tick's clock).
    void notePresentStarvedForTesting(std::int64_t uptimeUs) { presentStarveWallUs_.store(uptimeUs); }
    // The position and duration told to the delegate now, as a tick that decides to tell them does.
    void announcePositionForTesting() { host().announcePlaybackPosition(); }

private:
    // --- the video pipeline's frame selection (SteadySelectionClient; the tick) ---
    bool reanchorClockToQueueHead(std::int64_t headPtsUs, std::int64_t clockUs, std::int64_t generation) override;
    void seekDisplayTargetReached(std::int64_t ptsUs) override;
    void syntheticFrameDropped() override { countSyntheticFrameDropped(); }
    void lateFrameDropped(std::int64_t droppedPtsUs, std::int64_t takenPtsUs, std::int64_t presentUs,
                          std::size_t queued) override;

    // The render tick's steps (PlaybackRenderTick.cpp).
    // Shows the refused last frame again; true when a retry was pending and handled.
    bool servicePresentRetry(bool motionPath, bool countPresented, bool* completedPausedSeek);
    void servicePausedTick(bool motionPath, BoundedQueue<DecodedFrame>* motionFrames);
    // True while the picture is held for a rebuffering source (the tick ends there).
    bool serviceRebufferHold(std::size_t framesInSource);
    void pollDisplayEdrHeadroom();
    void notePresentedOnTick();
    void logTickDiagnostics(std::int64_t nowUs, std::int64_t mediaNowUs);
    // The clock (PlaybackClock.cpp): the tick's media clock with hand-off and take-back.
    std::int64_t chooseTickMediaClock();
    void audioOnlyTimerTick();
    // The end (PlaybackEndOfStream.cpp).
    void serviceStreamExhaustion(BoundedQueue<DecodedFrame>* queue);
    void endPlaybackAtStreamEnd(bool partial);
    void failWithoutPicture();
    // The landing (PlaybackSeekLanding.cpp): the display target of the current
    // seek was reached by a frame at ptsUs.
    void clearReachedSeekTargetAtPts(std::int64_t ptsUs, bool direct);

    // The motion-frame queue while interpolation is committed on (frames are
    // then shown from it), else null: the frame queue is the source.
    std::shared_ptr<BoundedQueue<DecodedFrame>> motionSource() const;
    bool interpolationRequestedOn() const;
    std::uint64_t interpolationPolicyEpoch() const;
    void countSyntheticFrameDropped();
    std::shared_ptr<CoreAudioOutput> activeAudioOutput();
    bool generationCurrent(std::int64_t openGeneration) const;
    Host& host() const { return *links_.host; }
    SessionFacts& facts() const { return *links_.facts; }
    // A stretch of a track found missing at the end (the media status role's damage work).
    void noteMissingContent(bool videoTrack, std::int64_t fromUs, std::int64_t untilUs);
    CoreRenderer* renderer() const { return links_.renderer ? links_.renderer->get() : nullptr; }

    Links links_;
    // Main thread.
    RenderPacing pacing_;
    std::int64_t lastDoSeekWallUs_ = 0;  // uptime of the last seek request
    bool presentRetryCompletesPausedSeek_ = false;
    bool rebufferHold_ = false;
    std::int64_t rebufferExitPackets_ = 8, rebufferLastExitWallUs_ = 0, rebufferHoldStartUs_ = 0;
    std::int64_t edrPollAtUs_ = 0;
    double edrLastPushed_ = -1;
    double lastPosNotify_ = 0;  // uptime seconds of the last position callback
    std::int64_t loopSeeksRequested_ = 0;
    double exhaustedSince_ = 0;  // uptime seconds; 0 = no early end seen
    std::unique_ptr<platform::MainTimer> audioOnlyTimer_;
    std::int64_t pausedSeekWatchdogSeq_ = 0;
    // Set before the first open, then read-only; null: the platform clock.
    std::function<std::int64_t()> uptime_;
    // The last settled seek generation (-1: none sought this open) and the one
    // whose refused landing the tick retries (-1 none): any thread reads.
    std::atomic<std::int64_t> seekSettleGen_{-1};
    std::atomic<std::int64_t> seekSettleRetryGen_{-1};
    // Uptime of the last seek request, until its landing (any thread reads).
    std::atomic<std::int64_t> seekReqWallUs_{0};
    std::atomic<std::int64_t> presentStarveWallUs_{0};
    std::atomic<std::int64_t> availableEndUs_{-1};
    PresentedFrameRate presentedFrameRate_;
};

}  // namespace qx
