// qx::PlayerCoreInner: the player core's state and work, held by the public
// handle QXPlayerCore (main thread) and by every block and pipeline thread of
// the core, so it lives as long as any of them runs. Its destructor never
// joins and never touches the view: the handle's destructor stops the session
// on the main thread and detaches the view first.
//
// Threads: the components own their threads' state and the threads
// themselves: the open preparation the open queue, its steps and its record
// (OpenPreparation.hpp), the demux pump, the video and audio pipelines their
// threads (DemuxPump.hpp, VideoPipeline.hpp, AudioPipeline.hpp); this object
// coordinates them from the main thread. Its own members are grouped by owner
// below. Main-thread members are touched only there: an open's request
// resets the per-session ones before it queues the preparation, and the
// completion applies what the open found (PreparedOpen's media facts and its
// session start's results). The session start (run by the preparation on the
// open queue, under lifecycleMtx_) resets only the components and atomics the
// session's threads share, before those threads exist. Cross-thread values are
// atomics. The components reach this object only through the interfaces they
// define: the preparation asks OpenPreparationClient (its session start, the
// audio output, the first-frame race's picture), the demux pump
// posts its notices to the main thread (DemuxPumpClient; only its index
// prefetch question is asked on the demux thread, and it reads atomics), the
// audio loop asks its own services (AudioLoopServices), which post their
// notices here (AudioLoopNotices), the video pipeline posts its queued
// pictures (QueuedPictureClient); every main-thread entry checks its thread
// (platform/MainThreadCheck.hpp).
//
// The session's facts (the state, where playback stands, the claimed
// duration, the open media's facts, audio only, the open file's path) are one
// record this object owns (core/facts/SessionFacts.hpp): every component
// reads it through its Links; the state changes only through setState
// (which tells the delegate), the position through the record's
// movePosition. Each role is a component of its own, held here and reached
// through its own object: playback (core/playback/Playback.hpp) and the
// picture on screen (PictureOutput.hpp), the transport and the tracks
// (core/transport/Transport.hpp, core/tracks/Tracks.hpp), the picture,
// thumbnails and media status roles (QXPictureControls, QXTimelinePreviews,
// QXMediaStatus) with the growth watch, the damage work and the reopen
// decisions. They reach one another directly through their Links (playback
// and the picture role the picture output, the transport playback itself);
// what they ask of the session goes through their Host interfaces:
// playback's, the picture output's, the transport's, the tracks', the growth
// watch's and the reopen decisions' are answered by adapters beside this
// object (PlayerCoreAdapters.hpp), which hand each call on to the component
// or the method that answers it; the picture, thumbnails and status roles'
// and the damage work's are implemented here.
//
// Locks: lifecycleMtx_ is taken first and only by an open (briefly), a session
// start and a stop; nothing calls the delegate or another component's
// callbacks while holding it.
#pragma once

#include "BrimloPlayerZovudArod/QXDamageSnapshot.hpp"
#include "BrimloPlayerZovudArod/QXHostView.hpp"
#include "BrimloPlayerZovudArod/QXMediaStatus.hpp"
#include "BrimloPlayerZovudArod/QXPictureControls.hpp"
#include "BrimloPlayerZovudArod/QXPlayerCoreDelegate.hpp"
#include "BrimloPlayerZovudArod/QXPlayerState.hpp"
#include "BrimloPlayerZovudArod/QXPreparedTrackSnapshot.hpp"
#include "BrimloPlayerZovudArod/QXTimelinePreviews.hpp"
#include "core/clock/HoleJumps.hpp"
#include "core/clock/MediaClock.hpp"
#include "core/clock/PresentedFrameRate.hpp"
#include "core/clock/RenderPacing.hpp"
#include "core/facts/SessionFacts.hpp"
#include "core/playback/PictureOutput.hpp"
#include "core/playback/Playback.hpp"
#include "core/policies/BitstreamLayoutFromCodec.hpp"
#include "core/policies/DemuxPrefetchPolicy.hpp"
#include "core/policies/DemuxReadErrors.hpp"
#include "core/policies/EngineErrors.hpp"
#include "core/queues/BoundedQueue.hpp"
#include "core/queues/QueueRecords.hpp"
#include "core/queues/SeekRequestMailbox.hpp"
#include "core/queues/SeekTargets.hpp"
#include "core/session/OpenPreparation.hpp"
#include "core/session/PlayerCoreAdapters.hpp"
#include "core/session/ReopenDecisions.hpp"
#include "core/status/DamageEvidence.hpp"
#include "core/status/MediaInformation.hpp"
#include "core/status/MediaStatusReports.hpp"
#include "core/status/SourceGrowthWatch.hpp"
#include "core/status/TimelineDamage.hpp"
#include "core/threads/AudioGapPlanner.hpp"
#include "core/threads/AudioLoopServices.hpp"
#include "core/threads/AudioPipeline.hpp"
#include "core/threads/AudioThread.hpp"
#include "core/threads/CoreComponents.hpp"
#include "core/threads/DecodeThread.hpp"
#include "core/threads/DemuxPump.hpp"
#include "core/threads/FramePresentation.hpp"
#include "core/threads/FrameRouting.hpp"
#include "core/threads/InterpolationHandoff.hpp"
#include "core/threads/SharedSignals.hpp"
#include "core/threads/ThreadOwner.hpp"
#include "core/threads/VideoPipeline.hpp"
#include "core/tracks/SubtitleFeed.hpp"
#include "core/tracks/SubtitleSession.hpp"
#include "core/tracks/TrackLists.hpp"
#include "core/tracks/Tracks.hpp"
#include "core/transport/Transport.hpp"
#include "demux/IndexWait.hpp"
#include "io/FlacStreamInfo.hpp"
#include "output/QXSubtitleRenderer.hpp"
#include "output/SubtitleFileRead.hpp"
#include "platform/DispatchQueue.hpp"
#include "platform/DisplayLink.hpp"
#include "platform/Error.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/MainThreadCheck.hpp"
#include "platform/ThreadSafety.hpp"
#include "platform/Url.hpp"

extern "C" {
#include <libavcodec/codec_par.h>
}

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class QXPlayerCore;
class QXTimelineThumbnailer;
namespace platform {
class DispatchTimer;
}
class QXThumbDustSnapshot;
struct QXTimelinePreviewImage;

namespace qx {

struct AutomationSchedule;

// Queue capacities a core starts with (a session start re-sizes them).
inline constexpr std::size_t kInitialVideoPacketCapacity = 48;
inline constexpr std::size_t kInitialAudioPacketCapacity = 768;
inline constexpr std::size_t kInitialFrameCapacity = 6;

class PlayerCoreInner : public std::enable_shared_from_this<PlayerCoreInner>,
                        private OpenPreparationClient,
                        private DemuxPumpClient,
                        private AudioLoopNotices,
                        private QueuedPictureClient,
                        private DecoderEventsClient,
                        private MediaStatusReports::Receiver,
                        private QXPictureControls::Host,
                        private QXTimelinePreviews::Host,
                        private QXMediaStatus::Host,
                        private TimelineDamage::Host {
public:
    PlayerCoreInner(QXHostView* view, bool previewMode, std::shared_ptr<CoreComponents> components);
    ~PlayerCoreInner();
    PlayerCoreInner(const PlayerCoreInner&) = delete;
    PlayerCoreInner& operator=(const PlayerCoreInner&) = delete;

    // --- construction tail and handle binding (main thread) ----------------------
    // Warm-ups and the freeze watchdog need shared_from_this: run right after
    // the inner object is owned by the handle.
    void startBackgroundWork();
    void attachHandle(QXPlayerCore* handle) { handle_ = handle; }
    // The handle is being released: opens are refused from here on (the
    // release's stop still tells the delegate idle).
    void beginRelease() { releasing_ = true; }
    // The handle is going: no view, no callbacks from here on.
    void detachHandleAndView();

    // --- public operations (main thread) ------------------------------------------
    void setDelegate(std::weak_ptr<QXPlayerCoreDelegate> delegate) { delegate_ = std::move(delegate); }
    std::shared_ptr<QXPlayerCoreDelegate> delegate() const { return delegate_.lock(); }
    bool openMediaAtURL(const platform::Url& url, double startAt, platform::Error* error);
    bool openFileAtPath(const std::string& path, platform::Error* error);
    void stop() { stopReleasingAudioScratch(false); }
    void closeMediaSession() { stopReleasingAudioScratch(true); }
    // The media status role: media information, the timeline's damage,
    // growing sources and the index wait (QXMediaStatus.hpp; main thread).
    QXMediaStatus& mediaStatus() { return status_; }
    const QXMediaStatus& mediaStatus() const { return status_; }
    // The media status role's watch over growing and partly present sources
    // (SourceGrowthWatch.hpp; main thread).
    SourceGrowthWatch& sourceGrowth() { return growth_; }
    void stopReleasingAudioScratch(bool releaseScratch) { stopSession(releaseScratch, true); }
    // announceIdle false: the caller is an open that goes on at once (no idle callback).
    void stopSession(bool releaseScratch, bool announceIdle);

    QXPlayerState state() const { return facts_.state(); }
    double position() const { return facts_.position(); }
    double duration() const { return facts_.duration(); }
    const std::optional<std::string>& currentFilePath() const { return facts_.currentPath(); }
    // --- the tracks role (core/tracks/Tracks.hpp; main thread) ----------------------------
    Tracks& tracks() { return tracks_; }
    const Tracks& tracks() const { return tracks_; }
    // A session whose audio set-up failed has no audio thread: builds the
    // decoder of this track and starts the thread; false when it cannot
    // (PlayerCoreAudioTracks.cpp; main thread).
    bool activateDormantAudioPipelineForTrack(int track);
    bool seekSettled() const { return playback_.seekSettled(); }
    std::uint32_t qxLogId() const { return qxLogId_; }
    // Main thread: the renderer's Dolby Vision processing status when the session maps Dolby Vision.
    std::optional<std::string> doviStatusDescription() const;
    std::int64_t openGeneration() const { return signals_.openGeneration.load(std::memory_order_acquire); }
    bool hasDisplayLink() const { return displayLink_ != nullptr; }
    // Sends the position and duration to the delegate (the render tick decides when).
    void notifyPosition();
    // The view's bounds in pixels: its window's backing scale, or 2 without a window.
    QXSize currentViewportPx() const;
    static constexpr double kScaleWithoutWindow = 2.0;
    // The picture on screen: presentation, the viewport the renderer draws
    // at, the subtitle overlay (core/playback/PictureOutput.hpp; main thread).
    PictureOutput& pictureOutput() { return output_; }

    // --- any thread ---------------------------------------------------------------------
    // Created on first need, kept for the life of the core; null without components.
    std::shared_ptr<CoreAudioOutput> ensureAudioOutput();
    const std::shared_ptr<CoreRenderer>& renderer() const { return renderer_; }
    const std::shared_ptr<QXFrameBudgetGenerator>& frameGenerator() const { return frameGenerator_; }
    // Frame interpolation's hand-off: modes, epoch and the motion-frame queue (null without components).
    const std::shared_ptr<InterpolationHandoff>& interpolation() const { return interpolation_; }
    // The motion-frame queue while interpolation is committed on (frames
    // are then shown from it), else null: the frame queue is the source.
    std::shared_ptr<BoundedQueue<DecodedFrame>> motionSource() const;
    // The video pipeline (its counters and queues for any thread; tests read its state).
    VideoPipeline& video() { return video_; }
    const VideoPipeline& video() const { return video_; }
    // The audio pipeline (its counters, queue and targets for any thread; tests read its state).
    AudioPipeline& audio() { return audio_; }
    const AudioPipeline& audio() const { return audio_; }
    // The demux pump (its counters, mailbox and routing for any thread; tests read its state).
    DemuxPump& demux() { return demux_; }
    const DemuxPump& demux() const { return demux_; }
    // The generations, running flags and decode signals every thread of the session tests.
    SharedSignals& sharedSignals() { return signals_; }
    // The preparation: the open queue, its owner check and its record (OpenPreparation.hpp).
    OpenPreparation& preparation() { return open_; }
    // The embedded subtitle track's feed (SubtitleFeed.hpp).
    SubtitleFeed& subtitleFeed() { return subtitles_; }

    // Wakes a decode thread waiting for packets (demux thread, seeks, stop).
    void wakeDecodeThread() { video_.wake(); }
    // Whether the session's pipeline threads run (any thread).
    bool pipelineThreadsRunning() const { return signals_.running.load(); }

    // Tests: a frame handed to the renderer as the tick would (PictureOutput::present).
    bool presentDecodedFrame(const DecodedFrame& frame) { return output_.present(frame); }
    // Interpolation was committed off (the hand-off's commit): a refused
    // synthetic picture is no longer retried (counted as dropped) and the
    // picture on screen counts as a real one.
    void interpolationTurnedOff();
    // A synthetic frame taken off a queue that will never be shown (any thread).
    void countSyntheticFrameDropped() {
        if (frameGenerator_) ++frameGenerator_->counters().dropped;
    }
    // Interpolation requested on, and the policy epoch synthetic frames must carry.
    bool interpolationRequestedOn() const { return interpolation_ && interpolation_->requestedMode() == 1; }
    std::uint64_t interpolationPolicyEpoch() const { return interpolation_ ? interpolation_->policyEpoch() : 0; }
    // Puts the session's first queued picture on screen now (posted by the video pipeline).
    void tryPresentFirstFrame() override { output_.presentFirstQueuedPicture(); }
    // The decode thread's seek signals (seeks write them; tests drive them).
    DecodeSignals& decodeSignals() { return signals_.decode; }
    // Main thread: the record of the frame last handed to the renderer.
    const PresentedFrameRecord& lastPresentedFrame() { return output_.lastPresented(); }
    // Main thread: the open file's orientation (quarter turns counter-clockwise, horizontal mirror).
    std::pair<int, int> videoOrientation() const { return {facts_.media().turns, facts_.media().mirror}; }

    // Sends a read warning (main thread; dropped when the open generation moved).
    void failWithFFmpegError(int err, const std::string& operationKey);

    // --- the transport role (core/transport/Transport.hpp; main thread) ----------------
    Transport& transport() { return transport_; }
    const Transport& transport() const { return transport_; }
    // --- seek landings (playback's; main thread) ------------------------------------------
    // Shows the preview picture of a pending seek (posted by the video pipeline).
    void tryPresentSeekFrame() override { playback_.tryPresentSeekFrame(); }

    // The delegate hears playerCoreDidChangeFrameInterpolation (any thread:
    // at once on the main thread, else posted there; PlayerCorePictureHost.cpp).
    void notifyFrameInterpolationDidChange();
    // Tests: the open video's size and frame rate as an open would publish them (main thread).
    void setVideoFactsForTesting(int width, int height, double fps) {
        facts_.editMedia().width = width;
        facts_.editMedia().height = height;
        facts_.editMedia().videoFps = fps;
    }
    std::int64_t timelineOriginUs() const { return facts_.media().timelineOriginUs; }

    // --- playback: the render tick, the media clock's hand-off, end of stream,
    // seek landings (core/playback/Playback.hpp; main thread) ---------------------------
    qx::Playback& playback() { return playback_; }
    const qx::Playback& playback() const { return playback_; }
    // The media clock playback, the transport and the audio pipeline share (MediaClock.hpp).
    MediaClock& mediaClock() { return mediaClock_; }
    bool audioOnlySession() const { return facts_.audioOnly(); }
    // The picture role: shape, colour, screen, display-link rate, window
    // state, interpolation's mode (QXPictureControls.hpp; main thread, its
    // published values any thread).
    QXPictureControls& picture() { return picture_; }
    const QXPictureControls& picture() const { return picture_; }

    // --- demux prefetch (PlayerCoreDemuxPrefetch.cpp) -------------------------------------
    // Whether the session's playback leaves room for the index prefetch now:
    // the core's side of its conditions (any thread).
    bool indexPrefetchAllowed(std::int64_t openGeneration) const override;

    // --- the reopens of the open file (ReopenDecisions.hpp; main thread) ---------------------
    ReopenDecisions& reopenDecisions() { return reopen_; }
    // The demux thread suspects B-frames without composition offsets: the decisions' probe.
    void brokenReorderSuspected(std::int64_t openGeneration, ReorderProbeInput input) override {
        reopen_.brokenReorderSuspected(openGeneration, std::move(input));
    }
    // What that decision is made of (any thread).
    IndexPrefetchInputs indexPrefetchInputs(std::int64_t openGeneration) const;

    // --- damage evidence, damage work, hole jumps (PlayerCoreDamage.cpp,
    // PlayerCoreHoleJumps.cpp) ------------------------------------------------------
    // The session's damage evidence (any thread; DamageEvidence.hpp).
    DamageEvidence& damage() { return damage_; }
    const DamageEvidence& damage() const { return damage_; }
    // The media status role's damage work: recording, seek snapping, the
    // duration grown by content, skipped stretches (TimelineDamage.hpp).
    TimelineDamage& timelineDamage() { return timeline_; }
    // The clock's queued hole jumps (audio thread fills, main thread folds).
    HoleJumps& holeJumps() { return holeJumps_; }
    // Main thread, before the clock is read: applies the due hole jumps (the
    // audio loop's services queue them, AudioLoopServices.hpp); true when one was.
    bool foldDueHoleJumps();
    // Main thread, a seek's target reached: a landing well beyond the target
    // that a recorded video hole explains moves the clocks there and is reported once.
    void noteSeekLandingBeyondHole(std::int64_t targetUs, std::int64_t landingUs);
    // Tests: the environment the gap planner waits in (null: the platform clock and sleep).
    void setGapPlannerClockForTesting(std::function<std::int64_t()> nowUs,
                                      std::function<void(std::int64_t)> sleepUs);

    // The session plays audio only because its video failed (any thread).
    bool videoTrackGivenUp() const { return videoTrackGivenUp_.load(); }
    // What the session's threads report to the media status (any thread;
    // MediaStatusReports.hpp): the decode thread's reports, the alternate-track request.
    MediaStatusReports& statusReports() { return statusReports_; }

    // The thumbnails role: the timeline's preview pictures (QXTimelinePreviews.hpp; main thread).
    QXTimelinePreviews& thumbnails() { return previews_; }

private:
    // --- what the picture role asks (QXPictureControls::Host; PlayerCorePictureHost.cpp) ---
    QXPictureControls::VideoFacts pictureVideoFacts() const override;
    std::optional<QXScreenValues> pictureScreenValues() const override;
    platform::DisplayLink* pictureDisplayLink() override { return displayLink_.get(); }
    void interpolationModeChanged() override;
    void announceFrameInterpolationChange() override { notifyFrameInterpolationDidChange(); }
    void announceXdrAvailabilityChange() override;

    // State and delegate (main thread).
    void setState(QXPlayerState state);
    // Calls fn with the delegate when there is one and the handle still exists.
    void tellDelegate(const std::function<void(QXPlayerCoreDelegate&, QXPlayerCore&)>& fn);
    void ensureDisplayLink();
    void startFreezeWatchdogIfRequested();
    void runWarmUps();
    void makeFrameGenerator();

    // --- what the preparation asks (OpenPreparationClient; PlayerCoreSession.cpp,
    // FirstFrameRace.cpp) ---
    bool openCurrent(std::int64_t generation) const override;
    std::shared_ptr<OpenPreparationClient> retainClient() override;
    std::shared_ptr<CoreAudioOutput> preparationAudioOutput() override;
    void applyUserAudioSettings(CoreAudioOutput& output) override;
    // The session start (open queue, under lifecycleMtx_): the session's kind,
    // queue sizes, per-session resets, folded start, the pipeline threads.
    bool startSession(std::int64_t generation, bool audioOnly) override;
    void sessionStartRefused() override;
    void videoTrackGivenUp(std::int64_t missingUntilUs) override;
    void presentSpeculativeFirstFrame(std::int64_t generation, const platform::PixelBufferRef& frame) override;
    // Session start (under lifecycleMtx_): queue sizes, per-session resets, folded start.
    void sizeQueuesForSessionLocked(bool audioOnly) REQUIRES(lifecycleMtx_);
    void resetSessionStateLocked(bool audioOnly) REQUIRES(lifecycleMtx_);
    // A stop: the session's queues are emptied.
    void drainQueues();
    bool generationCurrent(std::int64_t generation) const { return openGeneration() == generation; }

    // Pipeline threads (each holds the core strongly for its whole run).
    void startPipelineThreadsLocked(std::int64_t openGeneration, bool audioOnly) REQUIRES(lifecycleMtx_);
    void joinPipelineThreadsLocked() REQUIRES(lifecycleMtx_);
    void wakePipelineWaiters();
    // Session start: what the video pipeline's thread decodes; keepAlive holds the core for the thread's run.
    VideoPipeline::SessionStart videoSessionStart(std::shared_ptr<PlayerCoreInner> keepAlive);
    // Session start: what the audio pipeline's thread plays; keepAlive holds the core for the thread's run.
    // stream, active: the audio the session plays.
    AudioPipeline::SessionStart audioSessionStart(std::shared_ptr<PlayerCoreInner> keepAlive, int stream, bool active);

    // --- decoder replacements and the alternate video track (PlayerCoreDecodeThread.cpp,
    // PlayerCoreAlternateVideoTrack.cpp); the video pipeline's DecoderEventsClient ---
    void decoderReplaced(std::int64_t openGeneration) override;
    void doviMetadataUnsupported(std::int64_t openGeneration, std::int64_t packetGeneration) override;
    // --- what the media status reports hand over (MediaStatusReports::Receiver; main thread) ---
    void damageNoticeDue(std::int64_t openGeneration) override { status_.deliverDamageNotice(openGeneration); }
    // Reopens the file at the position without the failed video stream.
    void alternateVideoTrackFound(std::int64_t openGeneration, int failedStream, int alternate) override;
    // What playback and the transport ask of the session (PlayerCoreAdapters.hpp).
    PlaybackHostAdapter playbackHost_{*this};
    TransportSessionAdapter transportSession_{*this};
    friend class PlaybackHostAdapter;
    friend class TransportSessionAdapter;
    // The uptime the tick, the clock and the end of stream read (any thread).
    std::int64_t tickUptimeUs() const { return playback_.uptimeUs(); }

    // --- what the media status role asks (QXMediaStatus::Host; PlayerCoreStatusHost.cpp) ---
    std::int64_t statusUptimeUs() const override { return tickUptimeUs(); }
    QXMediaStatus::TimelineFacts statusTimelineFacts() const override;
    std::optional<std::string> statusDoviProcessing() const override { return doviStatusDescription(); }
    std::string statusOutputMode() const override;
    void announceDamageChange() override;
    void announceSourceGrowthChange() override;
    void announceWaitedSourceReady() override;
    // The open file's picture (PlayerCoreState.cpp).
    QXVideoInfo statusVideoInfo() const override;
    // The window's state (PlayerCoreVisibility.cpp): a picture of the session
    // was presented, playback is settled enough for the window's background
    // work (BackgroundScanReadiness.hpp).
    bool statusEverPresented() override;
    bool statusBackgroundScanReady() override;
    // Any thread, lock-free (PlayerCoreTransport.cpp).
    bool statusBackgroundWorkIdle() const override;
    // The download got its final name: true when the current path changed to it (PlayerCoreStatusHost.cpp).
    bool sourceRenamed(const std::string& path);
    // What the growth watch asks (PlayerCoreAdapters.hpp).
    GrowthWatchAdapter growthHost_{*this};
    friend class GrowthWatchAdapter;
    // Growing and partly present sources: the growth report and the content
    // scans (the media status role's watch, bound once the core is owned).
    SourceGrowthWatch growth_;

    // Completion (main thread).
    void finishMediaOpen(int prepCode, const std::string& path);

public:
    // --- automation hooks (PlayerCoreAutomationHooks.cpp; main thread) ---
    // Automation mode only: runs and schedules the scripted hooks the
    // environment asks for, after a successful open of path.
    void installAutomationHooksForOpenedPath(const std::string& path);
    // The install's body: runs and schedules the actions of a schedule.
    void runAutomationSchedule(const AutomationSchedule& schedule);
    // Tests: the stepped seek driver's current timer (null when none runs).
    const std::shared_ptr<platform::DispatchTimer>& uiSeekTimerForTesting() const { return uiSeekTimer_; }

private:
    friend struct AutomationHookRunner;
    // The stepped seek driver's timer; each install with the driver replaces it.
    std::shared_ptr<platform::DispatchTimer> uiSeekTimer_;
    void beginPlayback(double startSeconds, int attempt = 0);

    // --- identity and components -----------------------------------------------------
    const std::uint32_t qxLogId_;
    const bool previewMode_;
    QXHostView* view_ = nullptr;       // main thread; null once the handle is gone
    QXPlayerCore* handle_ = nullptr;   // main thread; null once the handle is gone
    bool releasing_ = false;           // main thread: the handle's destructor runs
    std::weak_ptr<QXPlayerCoreDelegate> delegate_;  // main thread
    const std::shared_ptr<CoreComponents> components_;
    std::shared_ptr<CoreRenderer> renderer_;
    // Frame interpolation: the generator and the hand-off that owns the
    // modes, the policy epoch and the motion-frame queue (both set once at
    // construction, kept for the core's whole life).
    std::shared_ptr<QXFrameBudgetGenerator> frameGenerator_;
    std::shared_ptr<InterpolationHandoff> interpolation_;
    // The session's video as interpolation's bypass sees it (session start; any thread reads).
    std::atomic<bool> interpolationInterlaced_{false};
    std::atomic<bool> interpolationDynamicHDRUnsafe_{false};
    // The picture role, bound once the renderer and the generator are made.
    QXPictureControls picture_;
    // The demux pump: the demuxer, the seek mailbox, the scrub hint, the
    // routing and the demux thread (DemuxPump.hpp).
    DemuxPump demux_;
    std::shared_ptr<platform::DisplayLink> displayLink_;  // main thread

    // --- queues ----------------------------------------------------------------------------

    // --- lifecycle ---------------------------------------------------------------------------
    platform::Mutex lifecycleMtx_;
    // Generations, the running and paused flags, the decode signals.
    SharedSignals signals_;
    // The session's facts every role reads (SessionFacts.hpp): state,
    // position, duration, the open media's facts, audio only, the path.
    SessionFacts facts_{signals_.openGeneration};
    // The video pipeline: its queues, decoder and decode thread (VideoPipeline.hpp).
    VideoPipeline video_{qxLogId_, signals_, kInitialVideoPacketCapacity, kInitialFrameCapacity};
    // The embedded subtitle track the demux pump feeds (SubtitleFeed.hpp).
    SubtitleFeed subtitles_{qxLogId_};
    std::atomic<QXPlayerState> backgroundPlaybackState_{QXPlayerState::QXPlayerStateIdle};
    std::atomic<bool> speculativeFirstFrameRevoked_{false};  // set by a seek, cleared by an open

    // --- pipeline threads (started by the session start, joined by a stop; both
    // under lifecycleMtx_). Each pipeline's sleep is its own (DemuxPump,
    // VideoPipeline, AudioPipeline).
    // Who holds the handed-over state: the open queue binds itself as each
    // preparation begins (its state: the preparation's record, the demuxer,
    // the decoders until the session start; OpenPreparation.hpp), each
    // pipeline thread as it starts (the demuxer, the video decoder, the audio
    // decoder); a stop's joins unbind them.

    double requestedStartSeconds_ = 0, pendingStartSeconds_ = 0;
    std::int64_t appLaunchUs_ = 0;
    std::set<int> sessionExcludedVideo_;
    std::set<int> pendingExcludedVideo_;
    std::string pendingExcludedVideoPath_;
    double pendingExcludedVideoStartSec_ = 0;

    // --- preparation: the open queue, its owner check, its steps and its record (OpenPreparation.hpp) ---
    OpenPreparation open_;
    PreparedOpen& prepared() { return open_.record(); }
    const PreparedOpen& prepared() const { return open_.record(); }


    // --- the media clock playback, seeking, stepping and the audio pipeline share
    // (MediaClock.hpp: main thread unless atomic) ----------------------------------------
    MediaClock mediaClock_{qxLogId_};

    // --- the audio pipeline: its queue, decoder, seek requests and thread (AudioPipeline.hpp) ---
    AudioPipeline audio_{qxLogId_, signals_, mediaClock_, kInitialAudioPacketCapacity};
    // --- seeks as the session sees them (PlayerCoreSession.cpp, PlayerCoreTransport.cpp) ---
public:
    // Whether the current seek's request waits for the demux thread.
    bool seekRequestWaiting() const { return demux_.requestWaiting(); }

private:
    // The audio output when one was made (never creates one).
    std::shared_ptr<CoreAudioOutput> existingAudioOutput() const { return audio_.output(); }
    // Main thread: the session plays sound. Read only once the session's start
    // completed (a new open's start writes the flag on the open queue).
    bool sessionAudioActive() const {
        return (facts_.state() == QXPlayerState::QXPlayerStatePlaying ||
                facts_.state() == QXPlayerState::QXPlayerStatePaused ||
                facts_.state() == QXPlayerState::QXPlayerStateEnded) &&
               demux_.sessionAudioActive();
    }
    // Session start (under lifecycleMtx_, before the threads exist): no request or hint of an earlier session stays.
    void resetSeekRequestsForSessionLocked() REQUIRES(lifecycleMtx_);

    // The renderer is set up for the current open; the display link's ticks run (PlayerCoreTransport.cpp).
    bool rendererConfiguredForOpen() const;
    void runDisplayLink(bool run);
    // --- playback: the render tick, the media clock's hand-off, end of stream and seek
    // landings (core/playback/Playback.hpp; main thread), bound once the core is owned ---
    qx::Playback playback_{qxLogId_};
    // --- the reopen decisions and the renderer's counts at the session start
    // (ReopenDecisions.hpp; main thread), bound once the core is owned ---
    ReopenDecisions reopen_;
    // --- the demux pump's notices (PlayerCoreDemuxNotices.cpp; main thread, each for its open) ---
    void seekMaySearchForContent(std::int64_t openGeneration) override;
    void contentScanReady(std::int64_t openGeneration) override;
    void seekFailed(std::int64_t openGeneration, std::int64_t seekGeneration) override;
    void seekTargetHoldsNoContent(std::int64_t openGeneration, std::int64_t landingUs,
                                  std::int64_t targetUs) override;
    void readsFailing(std::int64_t openGeneration, int err) override;
    void videoIsolated(std::int64_t openGeneration) override;
    void durationFound(std::int64_t openGeneration, std::int64_t durationUs) override;
    // Also the audio loop's notice (AudioLoopNotices).
    void damageRecorded(std::int64_t openGeneration) override;
    // The audio loop's notice: a timeline epoch offset changed (PlayerCoreDamage.cpp).
    void epochOffsetChanged(std::int64_t openGeneration) override;
    // --- audio tracks and audio recovery (PlayerCoreAudioTracks.cpp,
    // PlayerCoreAudioRecovery.cpp; main thread) ---
    void audioTrackSwitched(std::int64_t openGeneration, int track) override;
    void audioRecoveryWanted(std::int64_t openGeneration, std::int64_t firstUs) override;
    void flacDurationProven(std::int64_t openGeneration, std::int64_t seekGeneration, double durationSec,
                            std::uint64_t declared, std::uint64_t decoded) override;
    // A recovery job's result arrived (cancelled: the job's flag when it ended).
    void applyAudioRecoveryResult(const AudioRecoveryResult& result, const AudioRecoveryRequest& request,
                                  bool cancelled);
    // The audio trials, the request's executor and the parameter fix (AudioRecovery.hpp).
    AudioRecovery audioRecovery_;
    // --- what the thumbnails role asks (QXTimelinePreviews::Host; PlayerCorePreviewHost.cpp) ---
    void describePreviewSource(QXThumbnailerSource& source) const override;
    void holdIndexPrefetchForPreviewUntil(std::int64_t untilUs) override;
    void announceTimelinePreviewUpdate() override;
    bool previewSeekBusy() const override;
    bool previewScrubPending() const override { return demux_.scrubHintPending(); }
    std::int64_t previewLastStarveUs() const override { return playback_.lastStarvedTickUs(); }
    // The thumbnails role: the timeline's preview pictures (QXTimelinePreviews.hpp; main thread).
    QXTimelinePreviews previews_;
    // A stop or a refused session start (no session threads): the embedded track is closed.
    void resetSubtitleSession();
    std::atomic<bool> videoTrackGivenUp_{false};  // the session plays audio only because its video failed

    // --- damage evidence, damage work, hole jumps (PlayerCoreDamage.cpp, PlayerCoreHoleJumps.cpp) ---
    // Session start (under lifecycleMtx_, before the threads exist): the evidence, the hole jumps, the
    // end of the available content, one immediate damage notification.
    void resilientResetForNewSessionLocked(bool hasVideo) REQUIRES(lifecycleMtx_);
    // --- what the damage work asks (TimelineDamage::Host; PlayerCoreDamage.cpp; main thread unless stated) ---
    void setTimelineDuration(double seconds, bool announce) override;
    bool timelinePlaysAudio() const override { return demux_.sessionAudioActive(); }
    bool timelineEndTruncated() const override { return demux_.endTruncationEvidence(); }
    bool timelineSourceGrowing() const override;
    void announceSkippedContent(double fromSeconds, double toSeconds, bool afterSeek) override;
    DamageEvidence damage_;                          // thread-safe itself
    HoleJumps holeJumps_;                            // thread-safe itself
    // Where the session's threads report damage, log lines and the
    // alternate-track request; hands the main thread's part to this object.
    MediaStatusReports statusReports_{MediaStatusReports::Links{
        qxLogId_, &damage_, &signals_.openGeneration, &signals_.videoAltRetryRequested,
        &signals_.videoAltPendingLogged,
        [&demux = demux_](int stream) { return demux.services().alternateVideoStream(stream); }}};
    // The media status role: media information, the timeline's damage,
    // growing sources, the index wait (bound once the core is owned).
    QXMediaStatus status_;
    // The media status role's damage work (bound once the core is owned).
    TimelineDamage timeline_;

    // --- the picture on screen: presentation under the render lock, the viewport,
    // the subtitle overlay (PictureOutput.hpp; main thread), bound once the core is owned ---
    PictureOutput output_;
    // After every presentation: the paused seek's retry, the clock's picture
    // on screen and the position; the session's first picture on screen
    // (PlayerCoreDecodeThread.cpp).
    void pictureHandedOver(std::int64_t ptsUs);
    void firstPictureShown(std::int64_t ptsUs, bool accepted, bool landsSeek);
    // What the picture output and the reopen decisions ask (PlayerCoreAdapters.hpp).
    PictureOutputHostAdapter outputHost_{*this};
    ReopenHostAdapter reopenHost_{*this};
    friend class PictureOutputHostAdapter;
    friend class ReopenHostAdapter;
    // An external subtitle file failed to load: the delegate hears the text (PlayerCoreAudioTracks.cpp).
    void subtitleLoadFailed(const std::string& text);
    // What the tracks role asks of the session (PlayerCoreAdapters.hpp).
    TracksSessionAdapter tracksSession_{*this};
    friend class TracksSessionAdapter;

    // The audio loop's client: selection, track material, gap plans, hole
    // jumps, damage notes, epoch offsets, AC-3 repairs (AudioLoopServices.hpp).
    AudioLoopServices audioServices_{AudioLoopServices::Links{qxLogId_, &signals_, &damage_, &holeJumps_, &audio_,
                                                              &demux_, &open_.record().trackMaps, &audioRecovery_,
                                                              components_}};
    // The tracks role: track lists, audio selection, subtitles (Tracks.hpp).
    Tracks tracks_{Tracks::Links{qxLogId_, &subtitles_, &open_.record().trackMaps, &tracksSession_, &facts_}};
    // The transport role: play, pause, seek, step, loop, rate, volume (Transport.hpp).
    Transport transport_{Transport::Links{qxLogId_, &signals_, &mediaClock_, &demux_, &video_, &audio_, &holeJumps_,
                                          &interpolation_, &playback_, &transportSession_, &facts_, &tracks_,
                                          &timeline_}};
};

// Process-wide warm-up bookkeeping (once per process, whichever core gets
// there first). The video decoder's warm-up shares the launch warm-up's flags
// (decode/QXVideoDecoderLaunch.hpp): one claim, and one open-begun mark that
// stops whichever of them runs.
struct WarmUpFlags {
    std::atomic<bool> gpu{false}, audio{false};
};
WarmUpFlags& warmUpFlags();
// Every warm-up flag, the launch warm-up's included, back to unclaimed.
void resetWarmUpFlagsForTesting();

// Priming on remote volumes: playback waits until this many video packets are
// queued (three quarters of three times the capacity for small queues, else
// 24), checking every kPrimingStepMs, and starts regardless after kPrimingMaxAttempt.
std::size_t primingPacketNeed(std::size_t videoQueueCapacity);
inline constexpr int kPrimingMaxAttempt = 13;
inline constexpr std::int64_t kPrimingStepMs = 50;

}  // namespace qx
