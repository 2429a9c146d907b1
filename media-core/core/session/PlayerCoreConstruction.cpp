// Construction, the once-per-process warm-ups, the freeze watchdog and the end
// of the inner object.
#include "core/queues/FrameQueueBudget.hpp"
#include "core/session/PlayerCoreInner.hpp"
#include "decode/QXVideoDecoderLaunch.hpp"
#include "decode/RpuErrorLog.hpp"
#include "demux/Demuxer.hpp"
#include "repair/ContainerRepairs.hpp"

#include "platform/Bundle.hpp"
#include "platform/Clock.hpp"
#include "platform/Env.hpp"
#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"

extern "C" {
#include <libavutil/log.h>
}

#include <chrono>

namespace qx {
namespace {

std::atomic<std::uint32_t> gLogIdCounter{0};

constexpr std::chrono::microseconds kVideoDecoderWarmUpDelay{300000};
constexpr std::chrono::microseconds kFreezeSleep{3000000};
constexpr std::chrono::microseconds kFreezeHeartbeatWait{2000000};
constexpr int kCodecH264 = 27, kCodecHevc = 173;

// The core's demuxer: the container repairs are installed before it takes their planners.
std::unique_ptr<Demuxer> makeCoreDemuxer() {
    qxresil::installContainerRepairs();
    return std::make_unique<Demuxer>();
}

}  // namespace

WarmUpFlags& warmUpFlags() {
    static WarmUpFlags flags;
    return flags;
}

void resetWarmUpFlagsForTesting() {
    auto& f = warmUpFlags();
    f.gpu = false;
    f.audio = false;
    resetVideoDecoderLaunchFlagsForTesting();
}

PlayerCoreInner::PlayerCoreInner(QXHostView* view, bool previewMode, std::shared_ptr<CoreComponents> components)
    : qxLogId_(gLogIdCounter.fetch_add(1) + 1),
      previewMode_(previewMode),
      view_(view),
      components_(std::move(components)),
      demux_(qxLogId_, signals_, makeCoreDemuxer()) {
    if (components_) renderer_ = components_->makeRenderer(view_ ? view_->layer() : nullptr, qxLogId_);
    open_.bind(OpenPreparation::Links{qxLogId_, previewMode_, &demux_, &video_, &audio_, &subtitles_, components_,
                                      renderer_, this});
    if (components_) makeFrameGenerator();
    picture_.bind(QXPictureControls::Links{qxLogId_, this, renderer_, interpolation_, frameGenerator_,
                                           &output_.renderLock(), &output_, &video_, &mediaClock_, &facts_});
    // A wait for a growing file gives way to a seek and to a stop. The
    // demuxer is this object's, so it never calls the test after it is gone.
    demux_.demuxer().setGrowthYield([this] { return seekRequestWaiting() || !signals_.running.load(); });
    if (platform::log::debugEnabled()) {
        const std::uint32_t id = qxLogId_;
        demux_.demuxer().setPlanLogSink([id](const char* line) { platform::log::printf("[c%u]%s", id, line); });
    }
    appLaunchUs_ = platform::clock::uptimeMicros();
    av_log_set_level(platform::log::debugEnabled() ? AV_LOG_WARNING : AV_LOG_ERROR);
    qx::installRpuErrorLog();
}

// The generator reads the core's own atomics where they live; its frames
// come back through the hand-off into the motion-frame queue.
void PlayerCoreInner::makeFrameGenerator() {
    InterpolationHandoff::Links links;
    links.logId = qxLogId_;
    links.running = &signals_.running;
    links.catchUpTargetUs = &signals_.decode.catchUpTargetUs;
    links.frames = &video_.frames();
    links.seekGeneration = &signals_.seekGeneration;
    // Both run before the generator is shut down, which the core outlives.
    links.changed = [this] { notifyFrameInterpolationDidChange(); };
    links.decoderScan = [this](bool enabled) { video_.setDecoderInterpolationScan(enabled); };
    links.decoderIsHardware = [this] { return video_.decoderIsHardwareDecoding(); };
    // Turned off: a synthetic picture the render tick still has to show again
    // is dropped, and the picture on screen counts as real.
    links.turnedOff = [this] { interpolationTurnedOff(); };
    links.cannotKeepUp = [this] { picture_.interpolationCannotKeepUp(); };
    interpolation_ = std::make_shared<InterpolationHandoff>(links);
    interpolation_->setStatusText(platform::localizedString("memc.status.off"));
    QXFrameGeneratorLiveState live;
    live.generation = &signals_.seekGeneration;
    live.seekPending = &signals_.decode.seekPending;
    live.requestedMode = &interpolation_->requestedModeValue();
    live.policyEpoch = &interpolation_->policyEpochValue();
    live.firstFramePending = &signals_.decode.firstFramePending;
    live.running = &signals_.running;
    live.paused = &signals_.paused;
    live.displayMaximumFPS = &picture_.displayMaximumFpsValue();
    live.playbackRate = &mediaClock_.playbackRateValue();
    live.lateDrops = &video_.lateDroppedFramesValue();
    frameGenerator_ = components_->makeFrameGenerator(qxLogId_, live, interpolation_->generatorBlocks());
    interpolation_->attachGenerator(frameGenerator_);
}

// Runs on whichever thread lets go last: no joins, no view, no callbacks (the
// video pipeline gives the frame queue's budget back).
PlayerCoreInner::~PlayerCoreInner() = default;

void PlayerCoreInner::detachHandleAndView() {
    // Joins the emitter and drains the generator's work queue here, on the
    // main thread, never in the destructor.
    if (frameGenerator_) frameGenerator_->shutdown();
    if (displayLink_) {
        displayLink_->invalidate();
        displayLink_.reset();
    }
    handle_ = nullptr;
    view_ = nullptr;
    delegate_.reset();
}

void PlayerCoreInner::startBackgroundWork() {
    // The interface is a private base: the aliasing form shares the core's ownership.
    statusReports_.bindReceiver(std::shared_ptr<MediaStatusReports::Receiver>(
        shared_from_this(), static_cast<MediaStatusReports::Receiver*>(this)));
    previews_.bind(QXTimelinePreviews::Links{qxLogId_, previewMode_, this, &facts_, weak_from_this()});
    growth_.bind(
        SourceGrowthWatch::Links{qxLogId_, &growthHost_, &facts_, &damage_, &statusReports_, weak_from_this()});
    timeline_.bind(
        TimelineDamage::Links{qxLogId_, this, &facts_, &damage_, &statusReports_, &growth_.scans(), weak_from_this()});
    status_.bind(QXMediaStatus::Links{qxLogId_, this, &facts_, &damage_, &statusReports_, &growth_.scans(),
                                      &growth_.report(), &playback_.availableEndUsValue(), weak_from_this()});
    playback_.bind(qx::Playback::Links{qxLogId_, &playbackHost_, &facts_, &signals_, &mediaClock_, &demux_, &video_,
                                       &audio_, &holeJumps_, &transport_, &output_, &tracks_, &picture_, &growth_,
                                       &timeline_, &renderer_, &interpolation_, &frameGenerator_, weak_from_this()});
    // The subtitle renderer exists only beside a picture renderer.
    tracks_.bindSession(std::shared_ptr<Tracks::Session>(shared_from_this(), &tracksSession_), renderer_ != nullptr);
    reopen_.bind(ReopenDecisions::Links{qxLogId_, &reopenHost_, &facts_, weak_from_this()});
    output_.bind(PictureOutput::Links{qxLogId_, &outputHost_, &facts_, renderer_, tracks_.subtitleRenderer(), &video_,
                                      interpolation_, frameGenerator_, &signals_, weak_from_this()});
    startFreezeWatchdogIfRequested();
    if (!previewMode_ && !platform::env::present("QX_NO_GPUWARMUP")) runWarmUps();
}

void PlayerCoreInner::runWarmUps() {
    auto self = shared_from_this();
    // Each flag is consumed by the first core that reaches it, whether or not
    // the warm-up then runs; an open that began meanwhile makes it pointless.
    platform::globalQueue(platform::Qos::utility)->async([self] {
        if (warmUpFlags().gpu.exchange(true) || self->openGeneration() != 0) return;
        const auto t0 = platform::clock::uptimeMicros();
        if (self->renderer_) self->renderer_->warmUpGPU();
        platform::log::debugCore(self->qxLogId_, "[Core] GPU 预热 %.1f ms",
                                 static_cast<double>(platform::clock::uptimeMicros() - t0) / 1000.0);
    });
    const auto userInitiated = platform::globalQueue(platform::Qos::userInitiated);
    userInitiated->async([self] {
        if (warmUpFlags().audio.exchange(true) || self->openGeneration() != 0) return;
        const auto t0 = platform::clock::uptimeMicros();
        self->ensureAudioOutput();
        platform::log::debugCore(self->qxLogId_, "[Core] 音频输出预热 %.1f ms",
                                 static_cast<double>(platform::clock::uptimeMicros() - t0) / 1000.0);
    });
    platform::dispatchAfter(kVideoDecoderWarmUpDelay, userInitiated, [self] {
        auto stillWanted = [&] {
            return self->openGeneration() == 0 && !videoDecoderOpenBegun().load(std::memory_order_acquire);
        };
        // The launch warm-up may have claimed it already: one warm-up per process.
        if (!claimVideoDecoderWarmup() || !stillWanted() || !self->components_) return;
        const auto t0 = platform::clock::uptimeMicros();
        self->components_->warmUpDecoder(kCodecH264);
        if (stillWanted()) self->components_->warmUpDecoder(kCodecHevc);
        platform::log::debugCore(self->qxLogId_, "[Core] 视频解码器预热 %.1f ms",
                                 static_cast<double>(platform::clock::uptimeMicros() - t0) / 1000.0);
    });
}

void PlayerCoreInner::startFreezeWatchdogIfRequested() {
    if (!platform::env::present("QX_FREEZE_LOG")) return;
    // One cycle: 3 s, then a heartbeat posted to the main thread, then 2 s to
    // answer. Chained timers rather than a sleeping worker, holding the core weakly.
    struct Cycle {
        static void schedule(std::weak_ptr<PlayerCoreInner> weak) {
            const auto queue = platform::globalQueue(platform::Qos::background);
            platform::dispatchAfter(kFreezeSleep, queue, [weak, queue] {
                auto self = weak.lock();
                if (!self) return;
                auto heartbeat = std::make_shared<std::atomic<std::int64_t>>(0);
                platform::postToMain([heartbeat] { heartbeat->store(platform::clock::uptimeMicros()); });
                const std::uint32_t id = self->qxLogId_;
                self.reset();
                platform::dispatchAfter(kFreezeHeartbeatWait, queue, [weak, heartbeat, id] {
                    if (weak.expired()) return;
                    if (heartbeat->load() == 0) platform::log::printf("[c%u][Freeze] 主线程似乎卡住了 (心跳无响应)", id);
                    schedule(weak);
                });
            });
        }
    };
    Cycle::schedule(weak_from_this());
}

std::shared_ptr<CoreAudioOutput> PlayerCoreInner::ensureAudioOutput() {
    bool made = false;
    std::shared_ptr<CoreAudioOutput> output = audio_.ensureOutput(
        [this]() -> std::shared_ptr<CoreAudioOutput> { return components_ ? components_->makeAudioOutput() : nullptr; },
        &made);
    if (!made) return output;
    // The default device changed the layout: the output is reconfigured and,
    // while a session plays sound, the current position is sought precisely,
    // so the ring refills in the new layout and the audio thread rebuilds its
    // decoder for it. During an open (which sets the session's layout up) the
    // change waits until the open is over. Main thread.
    struct LayoutChange {
        static void handle(const std::weak_ptr<PlayerCoreInner>& weak) {
            auto self = weak.lock();
            const auto out = self ? self->existingAudioOutput() : nullptr;
            if (!out || !out->outputLayoutChangePending()) return;
            if (self->facts_.state() == QXPlayerState::QXPlayerStateOpening) {
                platform::postToMainAfter(std::chrono::milliseconds(200), [weak] { handle(weak); });
                return;
            }
            out->applyPendingOutputLayout();
            const bool running = self->facts_.state() == QXPlayerState::QXPlayerStatePlaying ||
                                 self->facts_.state() == QXPlayerState::QXPlayerStatePaused;
            if (!running || !self->facts_.currentPath() || !self->facts_.media().hasAudio ||
                !self->pipelineThreadsRunning() || !self->demux_.sessionAudioActive())
                return;
            platform::log::debugCore(self->qxLogId_, "[Audio] 输出布局变化：原地 seek 重灌环，解码器由音频线程重建");
            self->transport_.seekTo(self->facts_.position(), true, false);
        }
    };
    output->setOutputLayoutChangeHandler([weak = weak_from_this()] { LayoutChange::handle(weak); });
    if (!output->setup()) output->markSetupFailed();
    return output;
}

}  // namespace qx
