// The core's side of the video pipeline (VideoPipeline.hpp): what a
// session's decode thread decodes (with what it needs to replace its
// decoder), what every picture the picture output hands to the renderer
// moves (the clock's picture on screen, the position, the duration grown by
// content) and what the session's first picture on screen does
// (PictureOutput.hpp), and what the coordinator does when the decode thread
// replaced its decoder or met Dolby Vision metadata it cannot use.
#include "core/session/PlayerCoreInner.hpp"

#include "core/policies/EngineErrors.hpp"
#include "core/policies/RebufferHold.hpp"
#include "demux/Demuxer.hpp"
#include "platform/Bundle.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/MainThreadCheck.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include <algorithm>

namespace qx {

VideoPipeline::SessionStart PlayerCoreInner::videoSessionStart(std::shared_ptr<PlayerCoreInner> keepAlive) {
    VideoPipeline::SessionStart start;
    start.timeBase = prepared().videoTimeBase;
    start.demuxAtEof = &demux_.atEofFlag();
    start.pictures = this;
    start.events = this;
    start.reports = &statusReports_;
    start.keepAlive = std::move(keepAlive);
    const PreparedOpen& p = prepared();
    start.components = components_;
    AVFormatContext* ctx = demux_.formatContext();
    const AVCodecParameters* par = p.videoParCopy ? p.videoParCopy.get()
                                   : ctx && p.videoStreamIndex >= 0 && static_cast<unsigned>(p.videoStreamIndex) < ctx->nb_streams
                                       ? ctx->streams[p.videoStreamIndex]->codecpar
                                       : nullptr;
    // Without its own copy of the parameters the pipeline never replaces its decoder.
    if (par) {
        CodecParPtr copy(avcodec_parameters_alloc());
        if (copy && avcodec_parameters_copy(copy.get(), par) >= 0) start.codecPar = std::move(copy);
    }
    // The GOP readback re-reads MP4 and Matroska files through a view of the open source.
    Demuxer& demuxer = demux_.demuxer();
    const std::string& format = demuxer.formatName();
    start.readbackContainer = format.find("mov") != std::string::npos        ? 1
                              : format.find("matroska") != std::string::npos ? 2
                                                                             : 0;
    if (demuxer.timelineOriginUs() != 0 && start.timeBase.num > 0 && start.timeBase.den > 0)
        start.readbackOriginTicks = av_rescale_q(demuxer.timelineOriginUs(), AV_TIME_BASE_Q, start.timeBase);
    start.captureSourceView = [&demuxer] { return demuxer.captureReadSourceView(); };
    start.repair.codec = par ? repairCodecFor(par->codec_id) : RepairCodec::other;
    start.repair.layout = p.videoLayout;
    start.repair.av1Candidate = p.av1SeqCandidate;
    start.repair.av1CandidateW = p.av1SeqCandidateW;
    start.repair.av1CandidateH = p.av1SeqCandidateH;
    start.rgbMatrix = p.output.colorSpace;
    if (p.restampFrameTimes) start.restampIntervalUs = facts_.media().frameIntervalUs;
    start.timelineEpoch.frameIntervalUs = facts_.media().frameIntervalUs;
    start.timelineEpoch.mpegTs = p.containerIsMpegTs;
    const std::int32_t videoStream = p.videoStreamIndex;
    start.timelineEpoch.ts.rangeHasZeroFill = [pump = &demux_](std::int64_t a, std::int64_t b) {
        return pump->tsRangeHasZeroFill(a, b);
    };
    start.timelineEpoch.ts.pcrDeltaUs = [pump = &demux_, videoStream](std::int64_t a, std::int64_t b) {
        return pump->tsPcrDeltaUs(videoStream, a, b);
    };
    start.timelineEpoch.lastDemuxedPos = [pump = &demux_] { return pump->lastDemuxedPos(); };
    // The timeline display hears of the offset as it does of the audio side's.
    // On the decode thread: the damage evidence and the signals, the rest posted.
    start.timelineEpoch.established = [weak = weak_from_this(), damage = &damage_,
                                       signals = &signals_](std::int64_t offsetUs) {
        damage->setEpochOffsetUs(offsetUs, true);
        const std::int64_t open = signals->openGeneration.load(std::memory_order_acquire);
        platform::postToMain([weak, open] {
            if (auto self = weak.lock()) self->epochOffsetChanged(open);
        });
    };
    start.previewMode = previewMode_;
    if (interpolation_) {
        start.interpolation = [handoff = interpolation_.get()](DecodedFrame& frame, std::uint8_t verdict,
                                                               bool covered) {
            return handoff->route(frame, verdict, covered);
        };
        start.interpolationResetPending = [handoff = interpolation_.get()] { return handoff->resetPending(); };
        start.applyInterpolationReset = [handoff = interpolation_.get()] { handoff->applyResetIfPending(); };
        start.interpolationStreamEnded = [handoff = interpolation_.get()] { handoff->streamEnded(); };
        start.replacementScan = [handoff = interpolation_.get()] {
            return VideoPipeline::ReplacementScan{handoff->committedMode() == 1, handoff->codedInterlacedSeen()};
        };
    }
    return start;
}

void PlayerCoreInner::decoderReplaced(std::int64_t openGeneration) {
    platform::checkOnMainThread(__func__);
    if (!generationCurrent(openGeneration)) return;
    const std::string name = video_.decoderName();
    facts_.editMedia().decoderName = name;
    status_.noteDecoderName(name);
    tellDelegate([](QXPlayerCoreDelegate& d, QXPlayerCore& core) { d.playerCoreDidChangeDecoder(core); });
}

void PlayerCoreInner::doviMetadataUnsupported(std::int64_t openGeneration, std::int64_t packetGeneration) {
    platform::checkOnMainThread(__func__);
    if (!generationCurrent(openGeneration) || signals_.seekGeneration.load() != packetGeneration) return;
    platform::log::printf("[c%u][Core] required DV metadata is unsupported (P3 / compressed P20.0)", qxLogId_);
    stop();
    setState(QXPlayerState::QXPlayerStateFailed);
    tellDelegate([](QXPlayerCoreDelegate& d, QXPlayerCore& core) {
        d.playerCoreDidFailWithError(core, decodeError(kPrepDoviUnsupported));
    });
}

std::shared_ptr<BoundedQueue<DecodedFrame>> PlayerCoreInner::motionSource() const {
    return interpolation_ ? interpolation_->motionSource() : nullptr;
}

void PlayerCoreInner::interpolationTurnedOff() {
    platform::checkOnMainThread(__func__);
    if (!output_.presenter().interpolationTurnedOff()) return;
    // The synthetic picture the tick would have retried is gone with its paused seek's completion.
    playback_.forgetRefusedPictureRetry();
}

void PlayerCoreInner::pictureHandedOver(std::int64_t ptsUs) {
    // The presenter keeps a refused frame for the tick's retry; every
    // presentation ends a paused seek's pending retry.
    playback_.notePicturePresented();
    mediaClock_.setLastPresentedPtsUs(ptsUs);
    const double seconds = static_cast<double>(ptsUs) / 1e6;
    // Content played on past the claimed end lengthens the duration (a file
    // still being written, or one whose header understates its length).
    const bool settled = facts_.state() == QXPlayerState::QXPlayerStatePlaying && !signals_.decode.seekPending.load() &&
                         !signals_.decode.firstFramePending.load();
    timeline_.notePresented(seconds, settled);
    // Never past the claimed end: a last frame may be stamped a little beyond it.
    facts_.movePosition(facts_.duration() > 0 ? std::min(seconds, facts_.duration()) : seconds);
}

void PlayerCoreInner::firstPictureShown(std::int64_t ptsUs, bool accepted, bool landsSeek) {
    if (landsSeek) playback_.landSeekWithFirstPicture(ptsUs, accepted);
    platform::log::debugCore(qxLogId_, "[Core] first frame on screen at once, %.1f ms after start, at %.3f s",
                             static_cast<double>(platform::clock::uptimeMicros() - appLaunchUs_) / 1000.0,
                             static_cast<double>(ptsUs) / 1e6);
    notifyPosition();
}

}  // namespace qx
