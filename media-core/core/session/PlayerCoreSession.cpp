// The end of a preparation, the session start on the open queue and the
// completion on the main thread.
//
// The preparation configures the renderer's output mode while it makes one
// video decoder (hardware first unless software decoding is required, then
// software), starts the first-frame race, chooses the audio stream among the
// candidates and makes its decoder and the output, and prepares the subtitle
// track; files without usable video take the audio-only path. The session
// start sizes the queues, resets the per-session state and starts the pipeline
// threads (PlayerCorePipeline.cpp); beginPlayback completes it on the main thread.
#include "core/session/PlayerCoreInner.hpp"

#include "core/policies/DecoderChoice.hpp"
#include "core/policies/DecoderThreads.hpp"
#include "core/queues/FrameQueueBudget.hpp"
#include "core/queues/SessionQueueSizing.hpp"
#include "core/session/HdrDescription.hpp"
#include "core/session/TrackLists.hpp"

#include "platform/Clock.hpp"
#include "platform/DispatchGroup.hpp"
#include "platform/Env.hpp"
#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <chrono>
#include <filesystem>
#include <thread>

namespace qx {

std::size_t primingPacketNeed(std::size_t videoQueueCapacity) {
    const std::size_t need = videoQueueCapacity * 3;
    return need <= 99 ? need / 4 : 24;
}

namespace {
std::string fileName(const std::string& path) { return std::filesystem::path(path).filename().string(); }
}  // namespace

int PlayerCoreInner::prepareAfterStreamFacts(std::int64_t generation) {
    open_.checkOwner(__func__);
    PreparedOpen& p = prepared();
    AVFormatContext* ctx = demux_.formatContext();
    const AVStream* vs = ctx->streams[p.videoStreamIndex];

    // Renderer output mode; without a renderer there is nothing to configure
    // and the generation counts as configured.
    platform::DispatchGroup rendererGroup;
    if (renderer_) {
        renderer_->configureOutput(p.output);
        rendererGroup.enter();
        std::weak_ptr<PlayerCoreInner> weak = weak_from_this();
        renderer_->synchronizeOutputMode([weak, generation, rendererGroup](bool ok) mutable {
            if (auto self = weak.lock(); self && ok && self->generationCurrent(generation))
                self->rendererConfiguredOpenGeneration_.store(generation);
            rendererGroup.leave();
        });
    } else {
        rendererConfiguredOpenGeneration_.store(generation);
    }

    // The hardware-path decoder, and the subtitle and audio preparations, set
    // up in parallel beside the renderer. They touch disjoint state: the
    // hardware block only its own decoder, the other the audio and subtitle
    // members of the preparation.
    static const bool forceSoftware = platform::env::present("QX_FORCE_SW");
    static const bool planarOutput = !platform::env::present("QX_NO_PLANAR");
    const AVCodecParameters* par = p.videoParCopy ? p.videoParCopy.get() : vs->codecpar;
    video_.setWarmUpKey(streamSignature(par));
    p.hardwareLoadedBeforeSetup = hardwareDecoderLoaded();
    // The stream's own matrix: the completed one has RGB replaced already.
    const auto& table = demux_.demuxer().streams();
    const int matrix =
        static_cast<std::size_t>(p.videoStreamIndex) < table.size() ? table[p.videoStreamIndex].colorSpace : 2;
    const bool software = softwareDecodingRequired(par, matrix, forceSoftware || p.forceSoftware);
    const auto setUpQueue = platform::globalQueue(platform::Qos::userInitiated);
    platform::DispatchGroup setUps;
    std::unique_ptr<CoreVideoDecoder> hardware;
    int code = -1;
    if (components_ && !software) {
        // HEVC parameter sets may come in band only: the first packet helps the set-up find them.
        std::optional<std::vector<std::uint8_t>> hint;
        if (par->codec_id == AV_CODEC_ID_HEVC && !p.preludeVideoPkts.empty()) {
            const AVPacket* first = p.preludeVideoPkts.front().get();
            hint.emplace(first->data, first->data + std::max(first->size, 0));
        }
        const int threads = decoderThreadCount(par->width, par->height, p.videoFps, std::thread::hardware_concurrency());
        setUps.async(setUpQueue, [this, generation, par, tb = p.videoTimeBase, threads, &hardware, &code,
                                  hint = std::move(hint)]() mutable {
            if (!generationCurrent(generation)) return;
            auto hw = components_->makeHardwareVideoDecoder();
            if (!hw) return;
            hw->setQxLogId(qxLogId_);
            hw->setFirstPacketHint(std::move(hint));
            hw->setDecoderThreads(threads);
            const int r = hw->setup(par, tb.num, tb.den);
            hw->setFirstPacketHint(std::nullopt);
            code = r;
            if (r == 0) {
                hardware = std::move(hw);
                noteHardwareDecoderLoaded();
            } else {
                hw->shutdown();
            }
        });
    }
    // TODO(Dolby Vision enhancement layers): prepare the enhancement decoder beside the set-ups.
    setUps.async(setUpQueue, [this, generation] {
        if (!generationCurrent(generation)) return;
        prepareSubtitle();
        prepareAudio();
    });
    // Both blocks are bounded work on this preparation's state: wait for them
    // whatever happens, so nothing of theirs outlives the preparation.
    setUps.wait();
    // A renderer that never answers must not hold the open queue past a stop.
    while (!rendererGroup.wait(std::chrono::milliseconds(50)))
        if (!generationCurrent(generation)) break;
    if (!generationCurrent(generation)) {
        if (hardware) hardware->shutdown();
        discardFailedPrepare();
        return kPrepOvertaken;
    }

    // The decoder: the hardware path's when it set up, else the software decoder.
    if (hardware) {
        video_.adoptDecoder(std::move(hardware));
        code = 0;
    } else if (components_) {
        if (auto sw = components_->makeSoftwareVideoDecoder()) {
            sw->setQxLogId(qxLogId_);
            sw->setPreviewMode(previewMode_);
            sw->setPlanarOutputEnabled(planarOutput);
            sw->setRgbSourceMatrix(p.output.colorSpace);
            code = sw->setup(par, p.videoTimeBase.num, p.videoTimeBase.den);
            if (code == 0) video_.adoptDecoder(std::move(sw));
            else sw->shutdown();
        }
    }
    if (!video_.decoder()) {
        const int alternate = demux_.demuxer().alternateVideoStream(p.videoStreamIndex);
        if (alternate >= 0 && generationCurrent(generation)) {
            platform::log::printf("[c%u][Resilient] 视频流 #%d 无法创建解码器, 改用视频流 #%d 重新打开", qxLogId_,
                                  p.videoStreamIndex, alternate);
            p.retryExcludedVideo = std::set<int>(p.excludedVideo.begin(), p.excludedVideo.end());
            p.retryExcludedVideo.insert(p.videoStreamIndex);
            p.retryStartSec = p.preludeStartSeconds;
            discardFailedPrepare();
            return kPrepRetryWithoutVideo;
        }
        if (p.audioStreamIndex < 0 || !p.audioActive || p.videoIsAttachedPic) {
            discardFailedPrepare();
            return kPrepNoDecoder;
        }
        platform::log::printf("[c%u][Resilient] 视频解码器无法创建 (代码 %d), 只播放音频", qxLogId_, code);
        releasePreparedDecodeState();
        audio_.releaseDecoder();
        p.audioActive = false;
        coreDemuxerSeekToUs(demux_.demuxer(), 0, 0);
        const int audioOnly = prepareAudioOnlySession(generation);
        if (audioOnly == 0) {
            p.videoTrackGivenUp = true;
            videoTrackGivenUp_.store(true);
            resilientNoteTrack(damage::kVideoTrack, damage::kMissing, damage::kEstablished, 0,
                               p.duration > 0.5 ? static_cast<std::int64_t>(p.duration * 1e6) : 500'000);
            resilientLog("视频解码器无法创建，只播放音频");
        }
        return audioOnly;
    }
    p.decoderName = video_.decoder()->decoderName();
    startFirstFrameRace(generation);
    p.trackSnapshot = buildTrackSnapshot(ctx, demux_.demuxer().streams(), p.audioActive ? p.audioStreamIndex : -1,
                                         p.subtitleStreamIndex, &p.trackMaps);
    captureMediaInfoInputs();
    if (!startPipelineFromPrepare(generation, false)) {
        discardFailedPrepare();
        resetSubtitleSession();
        p.audioActive = false;
        return kPrepOvertaken;
    }
    return 0;
}

std::vector<int> PlayerCoreInner::audioCandidates() const {
    const PreparedOpen& p = prepared();
    std::vector<int> candidates{p.audioStreamIndex}, plain;
    AVFormatContext* ctx = demux_.formatContext();
    for (const StreamInfo& st : demux_.demuxer().streams()) {
        if (st.index == p.audioStreamIndex || st.codecType != AVMEDIA_TYPE_AUDIO || st.decoderName.empty()) continue;
        if (st.index < 0 || static_cast<unsigned>(st.index) >= ctx->nb_streams) continue;
        if (ctx->streams[st.index]->disposition & AV_DISPOSITION_DEFAULT) candidates.push_back(st.index);
        else plain.push_back(st.index);
    }
    candidates.insert(candidates.end(), plain.begin(), plain.end());
    return candidates;
}

void PlayerCoreInner::prepareAudio() {
    PreparedOpen& p = prepared();
    p.audioActive = false;
    demux_.setFlacTailCheck(std::nullopt);
    if (p.audioStreamIndex < 0) return;
    const auto output = ensureAudioOutput();
    AVFormatContext* ctx = demux_.formatContext();
    if (!ctx || static_cast<unsigned>(p.audioStreamIndex) >= ctx->nb_streams || !components_) return;
    const std::uint64_t mask = output ? output->outputChannelMask() : 0;

    const std::vector<int> candidates = audioCandidates();
    int winner = -1;
    std::optional<FlacStreamInfo> winnerInfo;
    for (std::size_t i = 0; i < candidates.size() && winner < 0; ++i) {
        const int index = candidates[i];
        const AVCodecParameters* par = ctx->streams[index]->codecpar;
        auto decoder = components_->makeAudioDecoder();
        if (!decoder) break;
        decoder->setQxLogId(qxLogId_);
        std::optional<FlacStreamInfo> info;
        if (par->codec_id == AV_CODEC_ID_FLAC && par->extradata_size > 0)
            info = parseFlacStreamInfo(par->extradata, static_cast<std::size_t>(par->extradata_size));
        // Only a signature the encoder actually wrote can be verified.
        decoder->setNativeMd5Enabled(info && info->hasMd5());
        int r = decoder->setup(par, mask);
        // TODO(FLAC repair): repair a damaged STREAMINFO in place and try the set-up again.
        if (r == 0) {
            audio_.adoptDecoder(std::move(decoder));
            winner = index;
            winnerInfo = info;
            break;
        }
        decoder->shutdown();
        if (i == 0 && candidates.size() > 1)
            platform::log::printf("[c%u][Resilient] 选定音频流 #%d 无法建立解码器 (代码 %d), 将尝试其余 %zu 条", qxLogId_,
                                  index, r, candidates.size() - 1);
    }
    if (winner < 0) return;

    if (winner != p.audioStreamIndex) {
        // The prelude queued packets of the failed stream: they must not reach the new decoder.
        audio_.packets().takeAll();
        p.preludeAudioOverflow.clear();
        platform::log::printf("[c%u][Resilient] 音频回退: 流 #%d → 流 #%d (%s)", qxLogId_, p.audioStreamIndex, winner,
                              avcodec_get_name(ctx->streams[winner]->codecpar->codec_id));
        p.audioStreamIndex = winner;
        p.audioPacketDurationUs = 0;
        p.audioFallbackTrackApplied = true;
    }

    if (audio_.decoder()->nativeMd5Enabled() && demux_.demuxer().formatName() == "flac" && winnerInfo &&
        winnerInfo->totalSamples > 0) {
        demux_.setFlacTailCheck(winnerInfo);
    }
    if (output) {
        // The user's volume and mute carry over from file to file, and so
        // does a rate chosen while no session played.
        output->setVolume(muted_.load() ? 0.0f : volume_.load());
        syncOutputRate(*output);
        p.audioActive = true;
    }
    platform::log::debugCore(qxLogId_, "[Audio] 音频%s, 输出声道掩码 0x%llx", p.audioActive ? "已启用" : "静音",
                             static_cast<unsigned long long>(mask));
}

void PlayerCoreInner::prepareSubtitle() {
    const PreparedOpen& p = prepared();
    AVFormatContext* ctx = demux_.formatContext();
    const AVStream* stream = nullptr;
    if (ctx && p.subtitleStreamIndex >= 0 && static_cast<unsigned>(p.subtitleStreamIndex) < ctx->nb_streams)
        stream = ctx->streams[p.subtitleStreamIndex];
    SubtitleSession session = prepareSubtitleSession(stream);
    if (!session.active) {
        subtitles_.clear();
        platform::log::debugCore(qxLogId_, "[Sub] 无内嵌字幕流");
        return;
    }
    const std::vector<std::uint8_t> header = session.codecPrivate;
    subtitles_.setTrack(std::move(session), header, false);
    platform::log::debugCore(qxLogId_, "[Sub] 内嵌字幕流 #%d 就绪", p.subtitleStreamIndex);
}

int PlayerCoreInner::prepareAudioOnlySession(std::int64_t generation) {
    PreparedOpen& p = prepared();
    p.videoStreamIndex = -1;
    p.audioStreamIndex = demux_.demuxer().audioIndex();
    p.hasAudio = p.audioStreamIndex >= 0;
    p.subtitleStreamIndex = -1;
    p.audioFallbackTrackApplied = false;
    p.videoFps = 0;
    p.width = p.height = 0;
    p.videoParCopy.reset();
    p.thumbVideoPar.reset();
    subtitles_.clear();
    prepareAudio();
    if (!p.audioActive) {
        discardFailedPrepare();
        return kPrepNoDecoder;
    }
    const auto& table = demux_.demuxer().streams();
    p.trackSnapshot = buildTrackSnapshot(demux_.formatContext(), table, p.audioStreamIndex, -1, &p.trackMaps);
    std::int64_t durUs = demux_.demuxer().durationUs();
    if (durUs <= 0 && static_cast<std::size_t>(p.audioStreamIndex) < table.size())
        durUs = table[p.audioStreamIndex].durationUs;
    p.duration = static_cast<double>(std::max<std::int64_t>(durUs, 0)) / 1e6;
    p.timelineOriginUs = demux_.demuxer().timelineOriginUs();
    prepared().mediaInfo.reset();  // no video: no media information
    foldResumeSeekIntoPrepare();
    if (!startPipelineFromPrepare(generation, true)) {
        discardFailedPrepare();
        p.audioActive = false;
        return kPrepOvertaken;
    }
    return 0;
}

bool PlayerCoreInner::startPipelineFromPrepare(std::int64_t generation, bool audioOnly) {
    open_.checkOwner(__func__);
    platform::MutexLock lock(lifecycleMtx_);
    if (!generationCurrent(generation)) return false;
    audioOnlySession_.store(audioOnly);
    if (!audioOnly && rendererConfiguredOpenGeneration_.load(std::memory_order_acquire) != generation) {
        platform::log::printf("[c%u][Core] 渲染器配置失败或已过期, 拒绝启动视频管线 (代数 %lld)", qxLogId_,
                              static_cast<long long>(generation));
        return false;
    }
    sizeQueuesForSessionLocked(audioOnly);
    resetSessionStateLocked(audioOnly);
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

void PlayerCoreInner::sizeQueuesForSessionLocked(bool audioOnly) {
    const PreparedOpen& p = prepared();
    const bool hasVideo = !audioOnly && p.videoStreamIndex >= 0;
    // The frame queue is resized in place rather than replaced: the render
    // tick may hold a reference to it, and it is empty between sessions.
    const FrameQueueSizing f = frameQueueSizing(hasVideo ? p.width : 0, hasVideo ? p.height : 0, hasVideo ? p.videoFps : 0);
    if (video_.sizeFramesWithinBudget(f.wanted, f.bytesPerFrame, f.minimum))
        platform::log::debugCore(qxLogId_, "[Core] 帧队列容量 %zu (%dx%d)", video_.frames().capacity(), p.width, p.height);

    const bool remote = demux_.demuxer().remoteVolume();
    const auto& table = demux_.demuxer().streams();
    std::int64_t bitRate = 0;
    if (hasVideo && static_cast<std::size_t>(p.videoStreamIndex) < table.size())
        bitRate = table[p.videoStreamIndex].bitRate;
    const double durationSec = static_cast<double>(demux_.demuxer().durationUs()) / 1e6;
    const std::size_t videoCap =
        videoPacketCapacity(hasVideo, remote, p.videoFps, bitRate, demux_.demuxer().fileSizeBytes(), durationSec);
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
    const PreparedOpen& p = prepared();
    signals_.seekGeneration.store(0);
    // The decode signals start over here, before the folded start writes its catch-up target into them.
    signals_.decode.resetForSession(0);
    seekSettleGen_.store(0);
    video_.setSeekDisplayTargetUs(-1);
    audio_.resetForSession();
    demux_.landingKey().clear();
    resetSeekRequestsForSessionLocked();
    activeStartSeconds_ = 0;
    resetTickStateForSessionLocked();
    resilientResetForNewSessionLocked(!audioOnly && p.videoStreamIndex >= 0);

    std::int64_t videoStartUs = 0;
    const auto& table = demux_.demuxer().streams();
    // An audio-only session starts its audio at the audio stream's own start.
    const int startStream = audioOnly ? p.audioStreamIndex : p.videoStreamIndex;
    if (startStream >= 0 && static_cast<std::size_t>(startStream) < table.size())
        videoStartUs = std::max<std::int64_t>(table[startStream].startUs, 0);
    const std::int64_t interval = p.videoStreamIndex >= 0 ? p.frameIntervalUs : 0;
    const FoldedStart start = foldedStart(p.preludeStartSeconds, p.duration, interval, videoStartUs);
    audio_.setNextPtsUs(start.audioNextPtsUs);
    damage_.setCoverageStartUs(start.audioNextPtsUs);
    if (start.folded) {
        activeStartSeconds_ = start.activeStartSeconds;
        video_.setSeekDisplayTargetUs(start.displayTargetUs);
        signals_.decode.catchUpTargetUs.store(start.displayTargetUs);
        audio_.trimTarget().set(start.displayTargetUs);
        seekReqWallUs_.store(platform::clock::uptimeMicros());
        platform::log::debugCore(qxLogId_, "[Core] 起点并入打开: %.3f s (显示目标 %lld us)", start.activeStartSeconds,
                                 static_cast<long long>(start.displayTargetUs));
    }
}

void PlayerCoreInner::finishMediaOpen(int prepCode, const std::string& path) {
    platform::checkOnMainThread(__func__);
    PreparedOpen& p = prepared();
    if (prepCode == 0) {
        videoFps_ = p.videoFps;
        frameIntervalUs_ = p.videoStreamIndex >= 0 ? p.frameIntervalUs : 40000;
        videoWidth_ = p.width;
        videoHeight_ = p.height;
        videoSar_ = p.sar;
        orientationTurns_ = p.turns;
        orientationMirror_ = p.mirror;
        hasAudio_ = p.hasAudio;
        duration_ = p.duration;
        timelineOriginUs_ = p.timelineOriginUs;
        preparedDecoderNamePub_ = p.decoderName;
        preparedDoviMapping_ = p.output.doviMapping;
        applyDisplayLinkRate();
        if (p.trackSnapshot) {
            audioTrackList_ = p.trackSnapshot->audioTracks();
            subtitleTrackList_ = p.trackSnapshot->subtitleTracks();
            audioServices_.setSelectedTrack(p.trackSnapshot->initialAudioTrackIndex());
            currentSubtitleTrackPub_ = p.trackSnapshot->initialSubtitleTrackIndex();
        }
        p.trackSnapshot.reset();
        publishMediaInformation();
        const double startSeconds = activeStartSeconds_;
        activeStartSeconds_ = 0;
        beginPlayback(startSeconds);
        scheduleTimelineThumbnails();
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
        startIndexWaitForPath(path, std::move(indexWaitState), indexWaitVerdict);
}

std::optional<std::string> PlayerCoreInner::doviStatusDescription() const {
    if (!preparedDoviMapping_ || !renderer_) return std::nullopt;
    return renderer_->doviProcessingDescription();
}

std::optional<std::string> PlayerCoreInner::hdrDetailDescription() const {
    HdrDetailInputs in;
    in.staticDetail = hdrStaticDetail_;
    in.codecName = hdrCodecName_;
    // The prepared decoder's name, published by the completion of the open (the
    // preparation's own copy belongs to the open queue and is not read here).
    if (!preparedDecoderNamePub_.empty()) in.preparedDecoderName = preparedDecoderNamePub_;
    in.doviStatus = doviStatusDescription();
    if (renderer_) in.outputModeDescription = renderer_->outputModeDescription();
    return qx::hdrDetailDescription(in);
}

void PlayerCoreInner::beginPlayback(double startSeconds, int attempt) {
    // A remote volume delivers slowly: wait (at most 14 × 50 ms) until enough
    // video is queued for the first pictures to come without a stall.
    if (!audioOnlySession_.load() && demux_.demuxer().remoteVolume() && !demux_.atEof() &&
        attempt <= kPrimingMaxAttempt) {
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
    if (signals_.seekGeneration.load() == 0) position_ = startSeconds;
    setUpMediaClockForPlayback(startSeconds);
    if (prepared().audioActive) {
        if (auto output = ensureAudioOutput()) output->start();
    }
    setState(QXPlayerState::QXPlayerStatePlaying);
    // Audio-only sessions tick on their own timer (end of stream); video on the display link.
    if (audioOnlySession_.load()) startAudioOnlyTimer();
    else if (displayLink_) displayLink_->setPaused(false);
    platform::log::debugCore(qxLogId_, "[Core] 开始播放, 起点 %.3f s", startSeconds);
}

}  // namespace qx
