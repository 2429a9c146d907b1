// The session start on the open queue, which ends a preparation
// (OpenPreparation.hpp), and the completion on the main thread.
//
// The session start sizes the queues, resets the per-session state and starts
// the pipeline threads (PlayerCorePipeline.cpp); beginPlayback completes it on
// the main thread. The preparation reaches the core through
// OpenPreparationClient, implemented here.
#include "core/session/PlayerCoreInner.hpp"

#include "core/queues/FrameQueueBudget.hpp"
#include "core/queues/SessionQueueSizing.hpp"
#include "core/status/HdrDescription.hpp"
#include "core/tracks/TrackLists.hpp"
#include "demux/Demuxer.hpp"

#include "platform/Clock.hpp"
#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <chrono>
#include <filesystem>
#include <utility>

namespace qx {

std::size_t primingPacketNeed(std::size_t videoQueueCapacity) {
    const std::size_t need = videoQueueCapacity * 3;
    return need <= 99 ? need / 4 : 24;
}

namespace {
std::string fileName(const std::string& path) { return std::filesystem::path(path).filename().string(); }
}  // namespace

bool PlayerCoreInner::openCurrent(std::int64_t generation) const { return generationCurrent(generation); }

std::shared_ptr<OpenPreparationClient> PlayerCoreInner::retainClient() {
    // The interface is a private base: the aliasing form shares the core's ownership.
    return std::shared_ptr<OpenPreparationClient>(shared_from_this(), static_cast<OpenPreparationClient*>(this));
}

std::shared_ptr<CoreAudioOutput> PlayerCoreInner::preparationAudioOutput() { return ensureAudioOutput(); }

void PlayerCoreInner::applyUserAudioSettings(CoreAudioOutput& output) { transport_.applyToOutput(output); }

void PlayerCoreInner::sessionStartRefused() { resetSubtitleSession(); }

void PlayerCoreInner::videoTrackGivenUp(std::int64_t missingUntilUs) {
    videoTrackGivenUp_.store(true);
    if (missingUntilUs < 0) return;
    timeline_.noteTrack(damage::kVideoTrack, damage::kMissing, damage::kEstablished, 0, missingUntilUs);
    timeline_.log("视频解码器无法创建，只播放音频");
}

bool PlayerCoreInner::startSession(std::int64_t generation, bool audioOnly) {
    open_.checkOwner("PlayerCoreInner::startSession");
    platform::MutexLock lock(lifecycleMtx_);
    if (!generationCurrent(generation)) return false;
    facts_.setAudioOnly(audioOnly);
    if (!audioOnly && open_.rendererConfiguredGeneration() != generation) {
        platform::log::printf("[c%u][Core] 渲染器配置失败或已过期, 拒绝启动视频管线 (代数 %lld)", qxLogId_,
                              static_cast<long long>(generation));
        return false;
    }
    sizeQueuesForSessionLocked(audioOnly);
    resetSessionStateLocked(audioOnly);
    for (const std::string& line : prepared().resilienceLogLines) timeline_.log(line);
    prepared().resilienceLogLines.clear();
    for (auto& pkt : prepared().preludeVideoPkts) video_.packets().push(TaggedPacket::media(std::move(pkt), 0));
    prepared().preludeVideoPkts.clear();
    DemuxPump::Routing routing;
    routing.videoIndex = audioOnly ? -1 : prepared().videoStreamIndex;
    routing.audioIndex = prepared().audioStreamIndex;
    routing.audioActive = prepared().audioActive && audio_.decoder() != nullptr;
    videoTrackGivenUp_.store(false);  // an audio-only fallback marks it again after its start
    demux_.resetForSession(routing, std::move(prepared().preludeAudioOverflow));
    prepared().preludeAudioOverflow.clear();
    demux_.demuxer().releaseRetiredContexts();
    // The threads start under the lock: a stop either waits for all of them
    // to exist and joins them, or made this start refuse above.
    startPipelineThreadsLocked(generation, audioOnly);
    platform::log::debugCore(qxLogId_, "[Core] 管线线程已启动 (%s)", audioOnly ? "仅音频" : "视频");
    return true;
}

void PlayerCoreInner::resetSeekRequestsForSessionLocked() { demux_.clearRequests(); }

void PlayerCoreInner::sizeQueuesForSessionLocked(bool audioOnly) {
    const PreparedOpen& p = prepared();
    const bool hasVideo = !audioOnly && p.videoStreamIndex >= 0;
    // The frame queue is resized in place rather than replaced: the render
    // tick may hold a reference to it, and it is empty between sessions.
    const OpenedMediaFacts& m = p.media;
    const FrameQueueSizing f =
        frameQueueSizing(hasVideo ? m.width : 0, hasVideo ? m.height : 0, hasVideo ? m.videoFps : 0);
    if (video_.sizeFramesWithinBudget(f.wanted, f.bytesPerFrame, f.minimum))
        platform::log::debugCore(qxLogId_, "[Core] 帧队列容量 %zu (%dx%d)", video_.frames().capacity(), m.width,
                                 m.height);

    const bool remote = demux_.services().remoteVolume();
    const auto& table = demux_.demuxer().streams();
    std::int64_t bitRate = 0;
    if (hasVideo && static_cast<std::size_t>(p.videoStreamIndex) < table.size())
        bitRate = table[p.videoStreamIndex].bitRate;
    const double durationSec = static_cast<double>(demux_.demuxer().durationUs()) / 1e6;
    const std::size_t videoCap =
        videoPacketCapacity(hasVideo, remote, m.videoFps, bitRate, demux_.services().fileSizeBytes(), durationSec);
    if (videoCap != video_.packets().capacity()) {
        video_.packets().setCapacity(videoCap);
        platform::log::debugCore(qxLogId_, "[Core] 视频包队列容量 %zu%s", videoCap, remote ? " (远程卷)" : "");
    }

    std::string audioCodec;
    AVFormatContext* ctx = demux_.formatContext();
    if (ctx && p.audioStreamIndex >= 0 && static_cast<unsigned>(p.audioStreamIndex) < ctx->nb_streams)
        audioCodec = avcodec_get_name(ctx->streams[p.audioStreamIndex]->codecpar->codec_id);
    const std::size_t audioCap = audioPacketCapacity(p.audioPacketDurationUs, audioCodec);
    if (audioCap != audio_.packets().capacity()) {
        // In place: the prelude's audio packets stay queued.
        audio_.packets().setCapacity(audioCap);
        platform::log::debugCore(qxLogId_, "[Core] 音频包队列容量 %zu", audioCap);
    }
}

void PlayerCoreInner::resetSessionStateLocked(bool audioOnly) {
    PreparedOpen& p = prepared();
    signals_.seekGeneration.store(0);
    // The decode signals start over here, before the folded start writes its catch-up target into them.
    signals_.decode.resetForSession(0);
    signals_.timelineEpoch.reset();
    video_.setSeekDisplayTargetUs(-1);
    audio_.resetForSession();
    demux_.landingKey().clear();
    resetSeekRequestsForSessionLocked();
    p.started = {};
    p.started.rendererCommittedBase = renderer_ ? renderer_->committedFrameCount() : 0;
    p.started.rendererHardFailBase = renderer_ ? renderer_->hardRenderFailureCount() : 0;
    resilientResetForNewSessionLocked(!audioOnly && p.videoStreamIndex >= 0);
    statusReports_.setAlternateCandidateStream(!audioOnly && !p.media.videoIsAttachedPic ? p.videoStreamIndex : -1);

    std::int64_t videoStartUs = 0;
    const auto& table = demux_.demuxer().streams();
    // An audio-only session starts its audio at the audio stream's own start.
    const int startStream = audioOnly ? p.audioStreamIndex : p.videoStreamIndex;
    if (startStream >= 0 && static_cast<std::size_t>(startStream) < table.size())
        videoStartUs = std::max<std::int64_t>(table[startStream].startUs, 0);
    const std::int64_t interval = p.videoStreamIndex >= 0 ? p.media.frameIntervalUs : 0;
    const FoldedStart start = foldedStart(p.preludeStartSeconds, p.duration, interval, videoStartUs);
    audio_.setNextPtsUs(start.audioNextPtsUs);
    damage_.setCoverageStartUs(start.audioNextPtsUs);
    if (start.folded) {
        p.started.foldedStartSeconds = start.activeStartSeconds;
        video_.setSeekDisplayTargetUs(start.displayTargetUs);
        signals_.decode.catchUpTargetUs.store(start.displayTargetUs);
        audio_.trimTarget().set(start.displayTargetUs);
        p.started.foldedRequestUs = platform::clock::uptimeMicros();
        platform::log::debugCore(qxLogId_, "[Core] 起点并入打开: %.3f s (显示目标 %lld us)", start.activeStartSeconds,
                                 static_cast<long long>(start.displayTargetUs));
    }
}

void PlayerCoreInner::finishMediaOpen(int prepCode, const std::string& path) {
    platform::checkOnMainThread(__func__);
    PreparedOpen& p = prepared();
    if (prepCode == 0) {
        // The open's facts become the main thread's in one hand-over; the
        // record is the next open's from its request on.
        facts_.setMedia(p.media);
        if (p.videoStreamIndex < 0) facts_.editMedia().frameIntervalUs = OpenedMediaFacts{}.frameIntervalUs;
        facts_.setDuration(p.duration);
        reopen_.noteRendererBases(p.started.rendererCommittedBase, p.started.rendererHardFailBase);
        picture_.applyDisplayLinkRate();
        if (p.trackSnapshot) {
            tracks_.publishTrackLists(*p.trackSnapshot);
            audioServices_.setSelectedTrack(p.trackSnapshot->initialAudioTrackIndex());
        }
        p.trackSnapshot.reset();
        status_.publishMediaInformation(std::exchange(p.mediaInfo, std::nullopt), facts_.media().decoderName,
                                        facts_.media().hasAudio && audioServices_.selectedAudioTrack() >= 0);
        beginPlayback(p.started.foldedStartSeconds);
        previews_.scheduleSweepForOpen();
        installAutomationHooksForOpenedPath(path);
        return;
    }
    if (prepCode == kPrepRetryWithoutVideo) {
        pendingExcludedVideo_ = p.retryExcludedVideo;
        pendingExcludedVideoPath_ = path;
        pendingExcludedVideoStartSec_ = p.retryStartSec;
        platform::log::printf("[c%u][Resilient] 重新打开 %s, 起点 %.3f s, 排除 %zu 条视频流", qxLogId_,
                              fileName(path).c_str(), p.retryStartSec, p.retryExcludedVideo.size());
        openMediaAtURL(platform::Url::fileURL(path), p.retryStartSec, nullptr);
        return;
    }
    const OpenFailureRow row = openFailureRow(prepCode, p.openFailureHint, p.indexWaitKept);
    platform::log::printf("[c%u][Core] 打开失败: 代码 %d, %s, 文件 %s", qxLogId_, prepCode, row.descriptionKey,
                          fileName(path).c_str());
    // The delegate hears the error first, then the failed state; a delegate
    // that opened or stopped from the error callback has moved on, and its
    // newer state is not overwritten. What the index wait needs is taken out of
    // the preparation first: a new open's preparation rewrites it on the open
    // queue.
    const std::int64_t generation = openGeneration();
    const OpenFailureHint hint = p.openFailureHint;
    const bool indexWaitKept = p.indexWaitKept;
    auto indexWaitState = std::move(p.indexWaitState);
    const auto indexWaitVerdict = p.indexWaitVerdict;
    tellDelegate([&](QXPlayerCoreDelegate& d, QXPlayerCore& core) {
        d.playerCoreDidFailWithError(core, openFailureError(prepCode, hint, indexWaitKept));
    });
    if (generationCurrent(generation)) setState(QXPlayerState::QXPlayerStateFailed);
    if (indexWaitKept && generationCurrent(generation))
        status_.startIndexWait(path, std::move(indexWaitState), indexWaitVerdict);
}

std::optional<std::string> PlayerCoreInner::doviStatusDescription() const {
    if (!facts_.media().doviMapping || !renderer_) return std::nullopt;
    return renderer_->doviProcessingDescription();
}

void PlayerCoreInner::beginPlayback(double startSeconds, int attempt) {
    // A remote volume delivers slowly: wait (at most 14 × 50 ms) until enough
    // video is queued for the first pictures to come without a stall.
    if (!facts_.audioOnly() && demux_.services().remoteVolume() && !demux_.atEof() && attempt <= kPrimingMaxAttempt) {
        const std::size_t need = primingPacketNeed(video_.packets().capacity());
        if (video_.packets().size() < std::max<std::size_t>(need, 1)) {
            std::weak_ptr<PlayerCoreInner> weak = weak_from_this();
            const std::int64_t generation = openGeneration();
            platform::postToMainAfter(std::chrono::milliseconds(kPrimingStepMs), [weak, generation, startSeconds, attempt] {
                if (auto self = weak.lock(); self && self->generationCurrent(generation))
                    self->beginPlayback(startSeconds, attempt + 1);
            });
            return;
        }
    }
    if (attempt > 0)
        platform::log::debugCore(qxLogId_, "[Core] 预读等待 %d ms", attempt * static_cast<int>(kPrimingStepMs));
    if (signals_.seekGeneration.load() == 0) facts_.movePosition(startSeconds);
    playback_.setUpClockForPlayback(startSeconds, prepared().audioActive, prepared().started.foldedRequestUs);
    if (prepared().audioActive) {
        if (auto output = ensureAudioOutput()) output->start();
    }
    setState(QXPlayerState::QXPlayerStatePlaying);
    // Audio-only sessions tick on their own timer (end of stream); video on the display link.
    if (facts_.audioOnly())
        playback_.startAudioOnlyTimer();
    else if (displayLink_) displayLink_->setPaused(false);
    platform::log::debugCore(qxLogId_, "[Core] 开始播放, 起点 %.3f s", startSeconds);
}

}  // namespace qx
