// The end of a preparation, on the open queue: the renderer's output mode
// is configured while one video decoder is made (hardware first unless
// software decoding is required, then software), the first-frame race starts,
// the audio stream is chosen among the candidates with its decoder and the
// output, and the subtitle track is prepared; files without usable video take
// the audio-only path. Both paths end with the core's session start.
#include "core/session/OpenPreparation.hpp"

#include "core/policies/DecoderChoice.hpp"
#include "core/policies/DecoderThreads.hpp"
#include "core/threads/AudioPipeline.hpp"
#include "core/threads/AudioRecovery.hpp"
#include "core/threads/DemuxPump.hpp"
#include "core/threads/VideoPipeline.hpp"
#include "core/tracks/SubtitleFeed.hpp"
#include "core/status/MediaInfoCapture.hpp"
#include "core/tracks/TrackLists.hpp"
#include "demux/Demuxer.hpp"
#include "io/FlacStreamInfo.hpp"

#include "platform/DispatchGroup.hpp"
#include "platform/Env.hpp"
#include "platform/Log.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <chrono>
#include <thread>

namespace qx {

int OpenPreparation::prepareAfterStreamFacts(std::int64_t generation) {
    owner_.checkBound("OpenPreparation::prepareAfterStreamFacts");
    PreparedOpen& p = prepared_;
    AVFormatContext* ctx = links_.demux->formatContext();
    const AVStream* vs = ctx->streams[p.videoStreamIndex];

    // Renderer output mode; without a renderer there is nothing to configure
    // and the generation counts as configured.
    platform::DispatchGroup rendererGroup;
    if (links_.renderer) {
        links_.renderer->configureOutput(p.output);
        rendererGroup.enter();
        // The answer may come after this preparation ended: the core held
        // while it is written keeps this component alive too.
        std::weak_ptr<OpenPreparationClient> weak = links_.client->retainClient();
        links_.renderer->synchronizeOutputMode([this, weak, generation, rendererGroup](bool ok) mutable {
            if (auto client = weak.lock(); client && ok && client->openCurrent(generation))
                rendererConfiguredGeneration_.store(generation, std::memory_order_release);
            rendererGroup.leave();
        });
    } else {
        rendererConfiguredGeneration_.store(generation, std::memory_order_release);
    }

    // The hardware-path decoder, and the subtitle and audio preparations, set
    // up in parallel beside the renderer. They touch disjoint state: the
    // hardware block only its own decoder, the other the audio and subtitle
    // members of the preparation.
    static const bool forceSoftware = platform::env::present("QX_FORCE_SW");
    static const bool planarOutput = !platform::env::present("QX_NO_PLANAR");
    const AVCodecParameters* par = p.videoParCopy ? p.videoParCopy.get() : vs->codecpar;
    links_.video->setWarmUpKey(streamSignature(par));
    p.hardwareLoadedBeforeSetup = hardwareDecoderLoaded();
    // The stream's own matrix: the completed one has RGB replaced already.
    const auto& table = links_.demux->demuxer().streams();
    const int matrix =
        static_cast<std::size_t>(p.videoStreamIndex) < table.size() ? table[p.videoStreamIndex].colorSpace : 2;
    const bool software = softwareDecodingRequired(par, matrix, forceSoftware || p.forceSoftware);
    const auto setUpQueue = platform::globalQueue(platform::Qos::userInitiated);
    platform::DispatchGroup setUps;
    std::unique_ptr<CoreVideoDecoder> hardware;
    int code = -1;
    if (links_.components && !software) {
        // HEVC parameter sets may come in band only: the first packet helps the set-up find them.
        std::optional<std::vector<std::uint8_t>> hint;
        if (par->codec_id == AV_CODEC_ID_HEVC && !p.preludeVideoPkts.empty()) {
            const AVPacket* first = p.preludeVideoPkts.front().get();
            hint.emplace(first->data, first->data + std::max(first->size, 0));
        }
        const int threads =
            decoderThreadCount(par->width, par->height, p.media.videoFps, std::thread::hardware_concurrency());
        setUps.async(setUpQueue, [this, generation, par, tb = p.videoTimeBase, threads, &hardware, &code,
                                  hint = std::move(hint)]() mutable {
            if (!current(generation)) return;
            auto hw = links_.components->makeHardwareVideoDecoder();
            if (!hw) return;
            hw->setQxLogId(links_.logId);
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
    p.doviEnhancement.reset();
    if (links_.components && !p.preludeVideoPkts.empty() && p.preludeVideoPkts.front()) {
        // A dual-layer stream's enhancement decoder is made from the first packet while the base layer's sets up.
        setUps.async(setUpQueue, [this, generation, par, tb = p.videoTimeBase,
                                  first = p.preludeVideoPkts.front().get()] {
            if (!current(generation)) return;
            prepared_.doviEnhancement =
                links_.components->prepareDoviEnhancement(par, first, tb.num, tb.den, links_.logId);
        });
    }
    setUps.async(setUpQueue, [this, generation] {
        if (!current(generation)) return;
        prepareSubtitle();
        prepareAudio(generation);
    });
    // Both blocks are bounded work on this preparation's state: wait for them
    // whatever happens, so nothing of theirs outlives the preparation.
    setUps.wait();
    // A renderer that never answers must not hold the open queue past a stop.
    while (!rendererGroup.wait(std::chrono::milliseconds(50)))
        if (!current(generation)) break;
    if (!current(generation)) {
        if (hardware) hardware->shutdown();
        p.doviEnhancement.reset();
        discardFailedPrepare();
        return kPrepOvertaken;
    }

    // The decoder: the hardware path's when it set up, else the software decoder.
    if (hardware) {
        hardware->adoptDoviEnhancement(std::move(p.doviEnhancement));
        links_.video->adoptDecoder(std::move(hardware));
        code = 0;
    } else if (links_.components) {
        if (auto sw = links_.components->makeSoftwareVideoDecoder()) {
            sw->setQxLogId(links_.logId);
            sw->setPreviewMode(links_.previewMode);
            sw->setPlanarOutputEnabled(planarOutput);
            sw->setRgbSourceMatrix(p.output.colorSpace);
            code = sw->setup(par, p.videoTimeBase.num, p.videoTimeBase.den);
            if (code == 0) {
                sw->adoptDoviEnhancement(std::move(p.doviEnhancement));
                links_.video->adoptDecoder(std::move(sw));
            }
            else sw->shutdown();
        }
    }
    p.doviEnhancement.reset();  // not taken: its decoder shuts down
    if (!links_.video->decoder()) {
        const int alternate = links_.demux->services().alternateVideoStream(p.videoStreamIndex);
        if (alternate >= 0 && current(generation))
            return retryWithoutVideoStream("无法创建解码器", alternate, p.preludeStartSeconds);
        if (p.audioStreamIndex < 0 || !p.audioActive || p.media.videoIsAttachedPic) {
            discardFailedPrepare();
            return kPrepNoDecoder;
        }
        platform::log::printf("[c%u][Resilient] 视频解码器无法创建 (代码 %d), 只播放音频", links_.logId, code);
        releasePreparedDecodeState();
        links_.audio->releaseDecoder();
        p.audioActive = false;
        coreDemuxerSeekToUs(links_.demux->demuxer(), 0, 0);
        const int audioOnly = prepareAudioOnlySession(generation);
        if (audioOnly == 0) {
            p.videoTrackGivenUp = true;
            links_.client->videoTrackGivenUp(p.duration > 0.5 ? static_cast<std::int64_t>(p.duration * 1e6) : 500'000);
        }
        return audioOnly;
    }
    p.media.decoderName = links_.video->decoder()->decoderName();
    startFirstFrameRace(generation);
    p.trackSnapshot = buildTrackSnapshot(ctx, links_.demux->demuxer().streams(), p.audioActive ? p.audioStreamIndex : -1,
                                         p.subtitleStreamIndex, &p.trackMaps);
    captureMediaInfoInputs();
    if (!startSession(generation, false)) {
        discardFailedPrepare();
        links_.client->sessionStartRefused();
        p.audioActive = false;
        return kPrepOvertaken;
    }
    return 0;
}

std::vector<int> OpenPreparation::audioCandidates() const {
    const PreparedOpen& p = prepared_;
    std::vector<int> candidates{p.audioStreamIndex}, plain;
    AVFormatContext* ctx = links_.demux->formatContext();
    for (const StreamInfo& st : links_.demux->demuxer().streams()) {
        if (st.index == p.audioStreamIndex || st.codecType != AVMEDIA_TYPE_AUDIO || st.decoderName.empty()) continue;
        if (st.index < 0 || static_cast<unsigned>(st.index) >= ctx->nb_streams) continue;
        if (ctx->streams[st.index]->disposition & AV_DISPOSITION_DEFAULT) candidates.push_back(st.index);
        else plain.push_back(st.index);
    }
    candidates.insert(candidates.end(), plain.begin(), plain.end());
    return candidates;
}

void OpenPreparation::prepareAudio(std::int64_t generation) {
    PreparedOpen& p = prepared_;
    p.audioActive = false;
    links_.demux->setFlacTailCheck(std::nullopt);
    if (p.audioStreamIndex < 0) return;
    const auto output = links_.client->preparationAudioOutput();
    AVFormatContext* ctx = links_.demux->formatContext();
    if (!ctx || static_cast<unsigned>(p.audioStreamIndex) >= ctx->nb_streams || !links_.components) return;
    const std::uint64_t mask = output ? output->outputChannelMask() : 0;

    const std::vector<int> candidates = audioCandidates();
    int winner = -1;
    std::optional<FlacStreamInfo> winnerInfo;
    for (std::size_t i = 0; i < candidates.size() && winner < 0; ++i) {
        const int index = candidates[i];
        const AVCodecParameters* par = ctx->streams[index]->codecpar;
        auto decoder = links_.components->makeAudioDecoder();
        if (!decoder) break;
        decoder->setQxLogId(links_.logId);
        std::optional<FlacStreamInfo> info;
        if (par->codec_id == AV_CODEC_ID_FLAC && par->extradata_size > 0)
            info = parseFlacStreamInfo(par->extradata, static_cast<std::size_t>(par->extradata_size));
        // Only a signature the encoder actually wrote can be verified.
        decoder->setNativeMd5Enabled(info && info->hasMd5());
        int r = decoder->setup(par, mask);
        if (r != 0 && par->codec_id == AV_CODEC_ID_FLAC) {
            // A STREAMINFO that contradicts the stream's own frames: the frames
            // say what it should be, a trial proves it, the set-up runs again.
            std::string line, reason;
            const bool repaired = repairFlacStreamInfoInPlace(
                p.path, ctx->streams[index]->codecpar, index, [this, generation] { return !current(generation); },
                line, reason);
            if (!line.empty()) platform::log::printf("[c%u][Resilient] %s", links_.logId, line.c_str());
            if (repaired) {
                platform::log::debugCore(links_.logId, "[Resilient] 流#%d 的 STREAMINFO 与帧头矛盾（%s）：已按帧头证据修正参数",
                                         index, reason.c_str());
                decoder->shutdown();
                decoder = links_.components->makeAudioDecoder();
                if (!decoder) break;
                decoder->setQxLogId(links_.logId);
                info = parseFlacStreamInfo(par->extradata, static_cast<std::size_t>(par->extradata_size));
                decoder->setNativeMd5Enabled(info && info->hasMd5());
                r = decoder->setup(par, mask);
            }
        }
        if (r == 0) {
            links_.audio->adoptDecoder(std::move(decoder));
            winner = index;
            winnerInfo = info;
            break;
        }
        decoder->shutdown();
        if (i == 0 && candidates.size() > 1)
            platform::log::printf("[c%u][Resilient] 选定音频流 #%d 无法建立解码器 (代码 %d), 将尝试其余 %zu 条", links_.logId,
                                  index, r, candidates.size() - 1);
    }
    if (winner < 0) return;

    if (winner != p.audioStreamIndex) {
        // The prelude queued packets of the failed stream: they must not reach the new decoder.
        links_.audio->packets().takeAll();
        p.preludeAudioOverflow.clear();
        platform::log::printf("[c%u][Resilient] 音频回退: 流 #%d → 流 #%d (%s)", links_.logId, p.audioStreamIndex, winner,
                              avcodec_get_name(ctx->streams[winner]->codecpar->codec_id));
        p.audioStreamIndex = winner;
        p.audioPacketDurationUs = 0;
        p.audioFallbackTrackApplied = true;
    }

    if (links_.audio->decoder()->nativeMd5Enabled() && links_.demux->demuxer().formatName() == "flac" && winnerInfo &&
        winnerInfo->totalSamples > 0) {
        links_.demux->setFlacTailCheck(winnerInfo);
    }
    if (output) {
        // The user's volume and mute carry over from file to file, and so
        // does a rate chosen while no session played.
        links_.client->applyUserAudioSettings(*output);
        p.audioActive = true;
    }
    platform::log::debugCore(links_.logId, "[Audio] 音频%s, 输出声道掩码 0x%llx", p.audioActive ? "已启用" : "静音",
                             static_cast<unsigned long long>(mask));
}

void OpenPreparation::prepareSubtitle() {
    const PreparedOpen& p = prepared_;
    AVFormatContext* ctx = links_.demux->formatContext();
    const AVStream* stream = nullptr;
    if (ctx && p.subtitleStreamIndex >= 0 && static_cast<unsigned>(p.subtitleStreamIndex) < ctx->nb_streams)
        stream = ctx->streams[p.subtitleStreamIndex];
    SubtitleSession session = prepareSubtitleSession(stream);
    if (!session.active) {
        links_.subtitles->clear();
        platform::log::debugCore(links_.logId, "[Sub] 无内嵌字幕流");
        return;
    }
    const std::vector<std::uint8_t> header = session.codecPrivate;
    links_.subtitles->setTrack(std::move(session), header, false);
    platform::log::debugCore(links_.logId, "[Sub] 内嵌字幕流 #%d 就绪", p.subtitleStreamIndex);
}

int OpenPreparation::prepareAudioOnlySession(std::int64_t generation) {
    PreparedOpen& p = prepared_;
    p.videoStreamIndex = -1;
    p.audioStreamIndex = links_.demux->demuxer().audioIndex();
    p.media.hasAudio = p.audioStreamIndex >= 0;
    p.subtitleStreamIndex = -1;
    p.audioFallbackTrackApplied = false;
    p.media.videoFps = 0;
    p.media.width = p.media.height = 0;
    p.videoParCopy.reset();
    p.thumbVideoPar.reset();
    links_.subtitles->clear();
    prepareAudio(generation);
    if (!p.audioActive) {
        discardFailedPrepare();
        return kPrepNoDecoder;
    }
    const auto& table = links_.demux->demuxer().streams();
    p.trackSnapshot = buildTrackSnapshot(links_.demux->formatContext(), table, p.audioStreamIndex, -1, &p.trackMaps);
    std::int64_t durUs = links_.demux->demuxer().durationUs();
    if (durUs <= 0 && static_cast<std::size_t>(p.audioStreamIndex) < table.size())
        durUs = table[p.audioStreamIndex].durationUs;
    p.duration = static_cast<double>(std::max<std::int64_t>(durUs, 0)) / 1e6;
    p.media.timelineOriginUs = links_.demux->demuxer().timelineOriginUs();
    prepared_.mediaInfo.reset();  // no video: no media information
    foldResumeSeekIntoPrepare();
    if (!startSession(generation, true)) {
        discardFailedPrepare();
        p.audioActive = false;
        return kPrepOvertaken;
    }
    return 0;
}

bool OpenPreparation::startSession(std::int64_t generation, bool audioOnly) {
    owner_.checkBound("OpenPreparation::startSession");
    return links_.client->startSession(generation, audioOnly);
}

void OpenPreparation::captureMediaInfoInputs() {
    owner_.checkBound("OpenPreparation::captureMediaInfoInputs");
    const PreparedOpen& p = prepared_;
    MediaInfoCaptureFacts facts;
    facts.videoStreamIndex = p.videoStreamIndex;
    facts.audioStreamIndex = p.trackSnapshot ? p.trackSnapshot->initialAudioTrackIndex() : -1;
    facts.durationSec = p.duration;
    facts.doviIpt = p.output.doviIPT;
    facts.audioActive = p.audioActive;
    if (p.audioActive)
        if (const std::shared_ptr<CoreAudioOutput> output = links_.audio->output())
            facts.outputChannelMask = output->outputChannelMask();
    prepared_.mediaInfo = qx::captureMediaInfoInputs(links_.demux->demuxer().streams(), links_.demux->formatContext(),
                                                     links_.demux->demuxer().formatName(), facts);
}

}  // namespace qx
