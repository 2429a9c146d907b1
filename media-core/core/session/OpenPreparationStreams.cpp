// The preparation of an open, on the open queue: demuxer open and failure
// diagnosis, stream analysis, the sizeless-video and Dolby Vision checks, the
// stream facts and colour description, the resume position and the prelude.
// Every step may be overtaken by a newer open or a stop (the open generation
// moved): then it releases what it made and answers -9104, never reported.
#include "core/session/OpenPreparation.hpp"

#include "core/policies/DoviConfiguration.hpp"
#include "core/session/Av1SequenceSearch.hpp"
#include "core/session/ConfigRecordCheck.hpp"
#include "core/session/StreamColorValues.hpp"
#include "core/status/DamageEvidence.hpp"
#include "core/threads/AudioPipeline.hpp"
#include "core/threads/DemuxPump.hpp"
#include "core/threads/VideoPipeline.hpp"
#include "demux/Demuxer.hpp"
#include "platform/Env.hpp"
#include "platform/Log.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/pixdesc.h>
}

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>

namespace qx {
namespace {

constexpr double kMinFps = 1.0, kMaxFps = 240.0, kDefaultFps = 30.0;
constexpr double kPeakNitsDefault = 1000.0;
// A resume position is folded into the open only past this, and only when it
// lies more than a second before the end.
constexpr double kResumeFoldMinSeconds = 0.5;
// A resume position up to this far after the first keyframe snaps to it.
constexpr double kResumeSnapWindowSeconds = 5.0;

// Substring matching is needed because FFmpeg names one demuxer with a list: MP4 files report
// "mov,mp4,m4a,3gp,3g2,mj2" and WebM files "matroska,webm".
bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

std::string fileName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// A stream whose format is still unknown (-1) has no descriptor, so it counts as not RGB.
bool isRgbPixelFormat(int format) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
    return d && (d->flags & AV_PIX_FMT_FLAG_RGB);
}

}  // namespace

// A negative result means the seek failed. The resume fold passes a nudge below one frame; the
// fallback to audio after a failed video decoder rewinds with target and nudge both 0.
int coreDemuxerSeekToUs(Demuxer& demuxer, std::int64_t targetUs, std::int64_t nudgeUs) {
    return demuxer.seekToUs(targetUs, false, -1, {}, nudgeUs);
}

void OpenPreparation::freePreludePackets() {
    prepared_.preludeVideoPkts.clear();
    prepared_.preludeAudioOverflow.clear();
}

// Drops packets, parameter copies and decoders but leaves the demuxer open. The fallback to audio
// in prepareAfterStreamFacts depends on that: it calls this, rewinds and goes on reading from the
// same demuxer.
void OpenPreparation::releasePreparedDecodeState() {
    freePreludePackets();
    prepared_.videoParCopy.reset();
    prepared_.thumbVideoPar.reset();
    links_.video->shutdownAndReleaseDecoder();
    links_.audio->shutdownDecoder();
    links_.video->packets().takeAll();
    links_.audio->packets().takeAll();
}

// Reopens nothing itself: it records what the next open needs, closes this one and returns
// kPrepRetryWithoutVideo for the caller to act on. The text in why is spliced into the log line
// after the stream number.
int OpenPreparation::retryWithoutVideoStream(const char* why, int alternate, double startSec) {
    PreparedOpen& p = prepared_;
    platform::log::printf("[c%u][Resilient] 视频流 #%d %s, 改用视频流 #%d 重新打开", links_.logId, p.videoStreamIndex, why,
                          alternate);
    p.retryExcludedVideo = std::set<int>(p.excludedVideo.begin(), p.excludedVideo.end());
    // The failing stream joins those already excluded, so the set grows with each retry: with
    // stream 0 excluded and stream 1 failing now, the next open gets {0, 1}.
    p.retryExcludedVideo.insert(p.videoStreamIndex);
    p.retryStartSec = startSec;
    discardFailedPrepare();
    return kPrepRetryWithoutVideo;
}

// Closing the demuxer ends the life of the format context and its streams, so pointers such as
// par, vs or vinfo must not be used after this call. Whatever a log line or a result needs from
// them is read first.
void OpenPreparation::discardFailedPrepare() {
    releasePreparedDecodeState();
    links_.demux->demuxer().close();
}

// Runs open, analysis, stream facts, resume seek and prelude in that order, then hands over to
// prepareAfterStreamFacts. It leaves early for an audio-only session when there is no usable
// video, or with a retry code when another video stream may do. 0 means the session started;
// negative codes of the demuxer are passed on unchanged.
int OpenPreparation::prepare(std::int64_t generation) {
    owner_.checkBound("OpenPreparation::prepare");
    PreparedOpen& p = prepared_;
    const std::string path = p.path;
    links_.video->shutdownAndReleaseDecoder();
    links_.audio->releaseDecoder();
    p.media.turns = p.media.mirror = 0;
    p.output = RendererOutputConfig{};
    p.videoTrackGivenUp = false;
    p.audioActive = false;
    p.audioFallbackTrackApplied = false;
    p.media.decoderName.clear();
    // The retry fields are results of this preparation and start empty; excludedVideo is its input
    // and must survive the reset.
    p.retryExcludedVideo.clear();
    p.retryStartSec = 0;
    links_.video->packets().takeAll();
    links_.audio->packets().takeAll();
    links_.video->frames().takeAll();

    links_.demux->demuxer().close();
    p.openFailureHint = OpenFailureHint::openFailed;
    p.indexWaitKept = false;
    p.indexWaitState.reset();
    // Set before the open and even when empty, so that exclusions from an earlier file do not stay
    // in force.
    links_.demux->demuxer().setExcludedVideoStreams(p.excludedVideo);
    if (!p.excludedVideo.empty())
        platform::log::printf("[c%u][Resilient] 本次打开排除 %zu 条视频流", links_.logId, p.excludedVideo.size());

    const int r = links_.demux->demuxer().open(path, false);
    if (r < 0) {
        p.containerIsMpegTs = false;
        p.laneReadbackContainer = 0;
        // The diagnosis is read here because discardFailedPrepare closes the demuxer at the end of
        // this branch.
        p.openFailureHint = static_cast<OpenFailureHint>(links_.demux->demuxer().openDiagnosis().hint());
        // A tail index of a file still being written is waited for.
        if (p.openFailureHint == OpenFailureHint::indexAtTail) {
            auto state = std::make_shared<IndexWaitState>();
            p.indexWaitVerdict = qxProbeIndexWait(path, *state);
            // Every verdict except kIndexNotGrowingFirst keeps the wait. The probe's state is
            // handed over only then; otherwise it is freed with this block, while the verdict
            // stays recorded.
            p.indexWaitKept = p.indexWaitVerdict != kIndexNotGrowingFirst;
            if (p.indexWaitKept) p.indexWaitState = std::move(state);
        }
        // An open interrupted because a newer open or a stop overtook it is no failure of the file.
        if (current(generation))
            platform::log::printf("[c%u][Core] 打开失败: 代码 %d (%s), 提示 %d, 文件 %s", links_.logId, r,
                                  ffmpegErrorText(r).c_str(), static_cast<int>(p.openFailureHint), fileName(path).c_str());
        else
            platform::log::debugCore(links_.logId, "[Core] 打开被新的请求取代: 代码 %d, 文件 %s", r, fileName(path).c_str());
        discardFailedPrepare();
        return r;
    }
    const std::string& format = links_.demux->demuxer().formatName();
    // Only negative results are failures, so a positive one also gets here; the container is then
    // recorded as neither MPEG-TS nor one of the readback kinds.
    if (r == 0) {
        p.containerIsMpegTs = contains(format, "mpegts");
        p.laneReadbackContainer = contains(format, "mov") ? 1 : contains(format, "matroska") ? 2 : 0;
    } else {
        p.containerIsMpegTs = false;
        p.laneReadbackContainer = 0;
    }
    if (links_.demux->demuxer().zeroHeadSkipped())
        platform::log::printf("[c%u][Resilient] 文件开头 %lld 字节为零, 已越过后打开", links_.logId,
                              static_cast<long long>(links_.demux->demuxer().openDiagnosis().zeroHead));

    AVFormatContext* ctx = links_.demux->formatContext();
    // ctx is captured by reference, so once it is fetched again after the analysis this lambda
    // looks into the new value. An index of -1 or past the end gives null.
    auto streamAt = [&](int index) -> AVStream* {
        return ctx && index >= 0 && static_cast<unsigned>(index) < ctx->nb_streams ? ctx->streams[index] : nullptr;
    };
    // The table is fetched on each call rather than held, so a lookup after the analysis sees the
    // table as it is then.
    auto infoAt = [&](int index) -> const StreamInfo* {
        const auto& table = links_.demux->demuxer().streams();
        return index >= 0 && static_cast<std::size_t>(index) < table.size() ? &table[index] : nullptr;
    };

    p.videoStreamIndex = links_.demux->demuxer().videoIndex();
    // Stays true when the demuxer chose no video stream or its entry is absent, because the
    // analysis may still find one.
    bool needAnalysis = true;
    if (const AVStream* vs = streamAt(p.videoStreamIndex); vs && infoAt(p.videoStreamIndex)) {
        const AVCodecParameters* par = vs->codecpar;
        const StreamInfo& info = *infoAt(p.videoStreamIndex);
        // An MP4 header does not state the pixel format of H.264, so a missing format alone is no
        // reason to analyse there. The same stream in Matroska with format -1 is analysed, and so
        // is HEVC in MP4.
        const bool mp4H264 = (contains(format, "mp4") || contains(format, "mov")) && par->codec_id == AV_CODEC_ID_H264;
        const bool mkv = contains(format, "matroska") || contains(format, "webm");
        // The analysis costs reading time and is skipped only when size, codec configuration,
        // format and frame rate are known. The negated fps test also catches NaN. Matroska without
        // a transfer characteristic is analysed too, since colour completion starts from that
        // value.
        needAnalysis = par->width <= 0 || par->height <= 0 || par->extradata_size <= 0 ||
                       (par->format < 0 && !mp4H264) || !(info.fps > 0) || (mkv && par->color_trc == AVCOL_TRC_UNSPECIFIED);
    }

    if (!current(generation)) {
        discardFailedPrepare();
        return kPrepOvertaken;
    }
    if (needAnalysis) {
        const int a = links_.demux->demuxer().analyzeStreams();
        if (a < 0) {
            discardFailedPrepare();
            return a;
        }
        // The analysis can change which stream is chosen, so the index is read again before
        // anything relies on it.
        p.videoStreamIndex = links_.demux->demuxer().videoIndex();
        if (p.videoStreamIndex < 0) {
            if (links_.demux->demuxer().audioIndex() < 0) {
                discardFailedPrepare();
                return kPrepNoStreams;
            }
            // The file simply has no video here, so unlike the sizeless case below no video track
            // is reported as given up.
            return prepareAudioOnlySession(generation);
        }
    }
    // Context, stream and table entry are looked up afresh, as those taken before the analysis may
    // be stale.
    ctx = links_.demux->formatContext();
    AVStream* vs = streamAt(p.videoStreamIndex);
    const StreamInfo* vinfo = infoAt(p.videoStreamIndex);
    if (!vs || !vinfo) {
        discardFailedPrepare();
        return kPrepNoStreams;
    }
    const AVCodecParameters* par = vs->codecpar;

    // Without a size no decoder can be set up. Another video stream is tried first, then audio
    // alone, and only then does the open fail.
    if (par->width <= 0 || par->height <= 0) {
        const int alternate = links_.demux->services().alternateVideoStream(p.videoStreamIndex);
        // The retry reopens at the start this open asked for: the prelude
        // start still holds whatever an earlier preparation left there.
        if (alternate >= 0 && current(generation)) return retryWithoutVideoStream("没有尺寸", alternate, p.startSeconds);
        if (links_.demux->demuxer().audioIndex() < 0 || !current(generation)) {
            discardFailedPrepare();
            return kPrepSizelessVideo;
        }
        platform::log::printf("[c%u][Resilient] 视频流 #%d (%s) 没有有效尺寸, 只播放音频", links_.logId,
                              p.videoStreamIndex, vinfo->decoderName.c_str());
        const int code = prepareAudioOnlySession(generation);
        // The loss of the video track is reported only once the audio-only session has started; on
        // failure the code alone tells the story.
        if (code == 0) {
            p.videoTrackGivenUp = true;
            links_.client->videoTrackGivenUp(-1);
        }
        return code;
    }

    // Dolby Vision metadata the decoders cannot handle.
    if (const int profile = doviConfigurationRejected(par); profile >= 0) {
        platform::log::printf("[c%u][Core] P%d requires unsupported DV metadata configuration", links_.logId, profile);
        discardFailedPrepare();
        return kPrepDoviUnsupported;
    }

    // Stream facts.
    p.videoTimeBase = vs->time_base;
    // Both are deep copies, extradata included, so a change to one leaves the other and the
    // demuxer's stream untouched. If the allocation for videoParCopy fails, decoder set-up falls
    // back to the stream's own parameters.
    p.videoParCopy.reset(avcodec_parameters_alloc());
    p.thumbVideoPar.reset(avcodec_parameters_alloc());
    if (p.videoParCopy) avcodec_parameters_copy(p.videoParCopy.get(), par);
    if (p.thumbVideoPar) avcodec_parameters_copy(p.thumbVideoPar.get(), par);
    p.thumbVideoStreamId = vs->id;
    // The clamp to 0 keeps a negative size from turning into a huge unsigned one.
    p.videoLayout = bitstreamLayoutFor(par->codec_id, par->extradata, static_cast<std::size_t>(std::max(par->extradata_size, 0)));
    p.videoIsMjpeg = par->codec_id == AV_CODEC_ID_MJPEG;
    p.videoIsVp9 = par->codec_id == AV_CODEC_ID_VP9;
    p.videoIsVp8 = par->codec_id == AV_CODEC_ID_VP8;
    p.videoIsProres = par->codec_id == AV_CODEC_ID_PRORES;
    if (vinfo->fps > kMaxFps) platform::log::debugCore(links_.logId, "[Core] 容器帧率 %.3f 超过 240, 按 240 处理", vinfo->fps);
    // The result lies between 1 and 240: 1000 becomes 240, 0.5 becomes 1, and a missing rate
    // becomes 30. The frame interval below can therefore divide by it.
    p.media.videoFps = vinfo->fps > 0 ? std::clamp(vinfo->fps, kMinFps, kMaxFps) : kDefaultFps;
    p.media.width = par->width;
    p.media.height = par->height;
    // For an attached picture such as cover art, prepareAfterStreamFacts fails the open when no
    // decoder can be made instead of falling back to audio.
    p.media.videoIsAttachedPic = (vs->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0;
    p.media.hasAudio = links_.demux->demuxer().audioIndex() >= 0;
    // The container's duration wins over the video stream's. If neither is known the duration ends
    // up 0, and the resume position is then not folded in.
    const std::int64_t durUs = links_.demux->demuxer().durationUs() > 0 ? links_.demux->demuxer().durationUs() : vinfo->durationUs;
    p.duration = static_cast<double>(std::max<std::int64_t>(durUs, 0)) / 1e6;
    p.media.timelineOriginUs = links_.demux->demuxer().timelineOriginUs();
    // Truncated to whole microseconds: 25 fps gives 40000, 30 fps gives 33333.
    p.media.frameIntervalUs = static_cast<std::int64_t>(1e6 / p.media.videoFps);

    // Colour description and picture geometry.
    StreamColorCompletion colour;
    colour.stream = {vinfo->colorPrimaries, vinfo->colorTransfer, vinfo->colorSpace, vinfo->colorRange};
    colour.height = p.media.height;
    colour.rgbPixelFormat = isRgbPixelFormat(par->format);
    colour.hasDovi = vinfo->hasDovi;
    colour.doviProfile = vinfo->doviProfile;
    colour.doviCompatId = vinfo->doviCompatId;
    const StreamColorValues c = completeStreamColorValues(colour);
    p.output.colorPrimaries = c.primaries;
    p.output.colorTrc = c.trc;
    p.output.colorSpace = c.space;
    p.output.colorRange = c.range;
    // A stated content light level of 400 is used as 400 nits; 0, meaning none stated, gives 1000.
    p.output.peakNits = vinfo->maxCll >= 1 ? static_cast<float>(vinfo->maxCll) : static_cast<float>(kPeakNitsDefault);
    // Both terms must be at least 1, which also rules out division by zero: 4:3 gives 1.333, while
    // 0:1 counts as square pixels.
    p.media.sar = vinfo->sarNum >= 1 && vinfo->sarDen >= 1 ? static_cast<double>(vinfo->sarNum) / vinfo->sarDen : 1.0;
    p.output.sampleAspect = static_cast<float>(p.media.sar);
    p.media.turns = vinfo->quarterTurns;
    p.media.mirror = vinfo->mirrored;
    p.output.quarterTurns = p.media.turns;
    p.output.mirrored = p.media.mirror != 0;
    p.output.doviMapping = vinfo->hasDovi;
    p.media.doviMapping = vinfo->hasDovi;
    // Profile 5 has no base layer viewable as ordinary video, and neither do profiles 10 and 20
    // with compatibility id 0. Profile 10 with id 1 therefore gives false, as does profile 8.
    p.output.doviIPT = vinfo->hasDovi && (vinfo->doviProfile == 5 ||
                                          ((vinfo->doviProfile == 10 || vinfo->doviProfile == 20) && vinfo->doviCompatId == 0));

    p.audioStreamIndex = links_.demux->demuxer().audioIndex();
    p.audioPacketDurationUs = 0;
    p.subtitleStreamIndex = links_.previewMode ? -1 : links_.demux->demuxer().subtitleIndex();

    // The order matters from here on. The seek needs the duration and frame interval set above and
    // must precede the prelude, so that the packets read start at the resume position. The record
    // check, AV1 search and keyframe snap all work on those packets and must finish before the
    // decoders are set up.
    foldResumeSeekIntoPrepare();
    freePreludePackets();
    readPrelude();
    {
        const auto resilient = platform::env::value("QX_RESILIENT");
        checkConfigRecordAtOpen(prepared_, resilienceDryRunRequested(resilient ? resilient->c_str() : nullptr),
                                links_.logId);
    }
    searchAv1SequenceCandidate(generation);
    snapResumeToPreludeKeyframe();
    return prepareAfterStreamFacts(generation);
}

void OpenPreparation::readPrelude() {
    owner_.checkBound("OpenPreparation::readPrelude");
    // Video packets stay in the preparation, while audio goes to the pipeline's own queue;
    // prepareAudio empties that queue if it has to fall back to another stream.
    qx::readPrelude(links_.demux->demuxer(), prepared_, links_.audio->packets());
}

void OpenPreparation::searchAv1SequenceCandidate(std::int64_t generation) {
    PreparedOpen& p = prepared_;
    if (!p.videoParCopy || p.videoParCopy->codec_id != AV_CODEC_ID_AV1 || p.preludeVideoPkts.empty()) return;
    const auto resilient = platform::env::value("QX_RESILIENT");
    // A dry run must not alter playback, so no replacement header is looked for.
    if (resilienceDryRunRequested(resilient ? resilient->c_str() : nullptr)) return;
    Av1SequenceSearch found = searchAv1SequenceHeader(p.path, p.videoStreamIndex, *p.preludeVideoPkts.front(),
                                                      [this, generation] { return !current(generation); });
    // Not searched and searched without success are different results: only the second is logged
    // as damage.
    if (!found.searched) return;
    if (found.candidate.empty()) {
        platform::log::debugCore(links_.logId, "[Resilient] AV1 sequence header damaged; no intact copy in %d video "
                                 "packets (%.1f ms)",
                                 found.videoPackets, found.elapsedMs);
        return;
    }
    if (platform::log::debugEnabled())
        p.resilienceLogLines.push_back(platform::log::format(
            "AV1 sequence header damaged; an intact copy (%dx%d) found in %d video packets (%.1f ms) replaces it "
            "packet by packet",
            found.width, found.height, found.videoPackets, found.elapsedMs));
    // The candidate is only stored here, with its size, for use during decoding; the parameter
    // copies are not changed.
    p.av1SeqCandidate = std::move(found.candidate);
    p.av1SeqCandidateW = found.width;
    p.av1SeqCandidateH = found.height;
}

void OpenPreparation::foldResumeSeekIntoPrepare() {
    PreparedOpen& p = prepared_;
    // Cleared before the early return, so a position that is not folded in leaves a start at 0.
    p.preludeSeekDone = false;
    p.preludeResumeOnKeyframe = false;
    p.preludeStartSeconds = 0;
    const double s = p.startSeconds, d = p.duration;
    // With a duration of 100 s, positions above 0.5 and below 99 are folded in. Written as a
    // negation so that NaN is refused as well.
    if (!(s > kResumeFoldMinSeconds && d > 0 && s < d - 1)) return;
    // Stays 0 for an audio-only session, where videoStreamIndex is already -1. With video it is 4
    // ms, or a quarter frame at high rates: 60 fps (16666) gives 4000, 120 fps (8333) gives 2083,
    // so it stays well below one frame.
    std::int64_t tolerance = 0;
    if (p.videoStreamIndex >= 0 && p.media.frameIntervalUs > 0)
        tolerance = p.media.frameIntervalUs < 16000 ? p.media.frameIntervalUs / 4 : 4000;
    // A failed seek does not fail the open: the flags keep their reset values and playback starts
    // at the beginning.
    if (coreDemuxerSeekToUs(links_.demux->demuxer(), static_cast<std::int64_t>(s * 1e6), tolerance) >= 0) {
        p.preludeSeekDone = true;
        p.preludeStartSeconds = s;
    } else {
        platform::log::debugCore(links_.logId, "[Core] 无法把续播位置 %.3f s 并入打开, 从头开始", s);
    }
}

// Moves the start back to the keyframe the seek landed on, so the frames between it and the
// requested position are part of playback. Without a completed seek or a video packet the position
// stays as it is.
void OpenPreparation::snapResumeToPreludeKeyframe() {
    PreparedOpen& p = prepared_;
    if (!p.preludeSeekDone || !(p.startSeconds > kResumeFoldMinSeconds) || p.preludeVideoPkts.empty()) return;
    AVFormatContext* ctx = links_.demux->formatContext();
    if (!ctx || p.videoStreamIndex < 0 || static_cast<unsigned>(p.videoStreamIndex) >= ctx->nb_streams) return;
    const AVPacket* first = p.preludeVideoPkts.front().get();
    // The decoding time stands in when the packet has no presentation time; with neither, the
    // check below gives up.
    const std::int64_t ts = first->pts != AV_NOPTS_VALUE ? first->pts : first->dts;
    const AVRational tb = ctx->streams[p.videoStreamIndex]->time_base;
    if (!(first->flags & AV_PKT_FLAG_KEY) || ts == AV_NOPTS_VALUE || tb.num <= 0 || tb.den <= 0) return;
    // Subtracting the origin puts k on the same zero-based scale as the resume position. A pts of
    // 900000 at 1/90000 is 10 s; with an origin of 1400000 µs, k is 8.6.
    const double k = static_cast<double>(av_rescale_q(ts, tb, AVRational{1, 1000000}) - p.media.timelineOriginUs) / 1e6;
    const double s = p.preludeStartSeconds;
    // With a keyframe at 10 s, a resume position of 12 moves to 10, while 16 stays because it lies
    // more than 5 s later. A keyframe after the position is not used, as that would skip content.
    if (k <= s && s <= k + kResumeSnapWindowSeconds) {
        platform::log::debugCore(links_.logId, "[Core] 续播位置 %.3f s 对齐到关键帧 %.3f s", s, k);
        p.preludeStartSeconds = k;
        p.preludeResumeOnKeyframe = true;
    }
}

}  // namespace qx
