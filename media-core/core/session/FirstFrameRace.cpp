// The first-frame race: when the hardware path decodes a session, a one-frame
// software decode of the first prelude packet runs beside the session start,
// so a first picture can be shown before the pipeline delivers one (with the
// components' speculative decoder: a dual-layer Dolby Vision stream's drops
// a picture whose enhancement picture is missing). It never reports errors:
// no software decoder, a failed set-up or no picture only means no early
// picture. A seek revokes it; the renderer refuses it once a regular picture
// was accepted. The preparation starts it on the open queue; the core shows
// its picture under its renderer lock.
#include "core/session/OpenPreparation.hpp"

#include "core/session/PlayerCoreInner.hpp"
#include "core/threads/DemuxPump.hpp"
#include "core/threads/VideoPipeline.hpp"

#include "core/policies/DecoderChoice.hpp"

#include "platform/DispatchQueue.hpp"
#include "platform/Env.hpp"
#include "platform/Log.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

namespace qx {

bool firstFrameRaceAllowed(bool hardwareDecoding, bool raceDisabled, bool hasPreludePacket, double preludeStartSeconds,
                           bool resumeOnKeyframe) {
    if (!hardwareDecoding || raceDisabled || !hasPreludePacket) return false;
    // A resume that did not land on a keyframe would show a picture from before the start.
    return !(preludeStartSeconds > 0.5 && !resumeOnKeyframe);
}

void OpenPreparation::startFirstFrameRace(std::int64_t generation) {
    static const bool disabled = platform::env::present("QX_NO_FFRACE");
    const PreparedOpen& p = prepared_;
    VideoPipeline& video = *links_.video;
    if (!links_.components || !links_.renderer || !video.decoder() ||
        !firstFrameRaceAllowed(video.decoder()->isHardwareDecoding(), disabled, !p.preludeVideoPkts.empty(),
                               p.preludeStartSeconds, p.preludeResumeOnKeyframe))
        return;
    AVFormatContext* ctx = links_.demux->formatContext();
    const AVCodecParameters* streamPar = p.videoParCopy ? p.videoParCopy.get() : ctx->streams[p.videoStreamIndex]->codecpar;
    if (!firstFrameRaceWorthIt(streamSignatureKnown(video.warmUpKey()), p.hardwareLoadedBeforeSetup, p.media.width,
                               p.media.height, streamBitDepth(streamPar)))
        return;
    PacketPtr packet(av_packet_clone(p.preludeVideoPkts.front().get()));
    CodecParPtr par(avcodec_parameters_alloc());
    if (!packet || !par || avcodec_parameters_copy(par.get(), streamPar) < 0) return;
    const AVRational tb = p.videoTimeBase;
    const int rgbMatrix = p.output.colorSpace;
    // The work holds the core (the client) for its run; the decoder is its own.
    auto work = [client = links_.client->retainClient(), components = links_.components, logId = links_.logId,
                 generation, tb, rgbMatrix, pkt = std::shared_ptr<AVPacket>(packet.release(), AVPacketFree{}),
                 parameters = std::shared_ptr<AVCodecParameters>(par.release(), AVCodecParametersFree{})] {
        if (!client->openCurrent(generation)) return;
        auto decoder = components->makeSpeculativeVideoDecoder();
        if (!decoder) return;
        decoder->setQxLogId(logId);
        decoder->setSingleFrameMode(true);
        decoder->setRgbSourceMatrix(rgbMatrix);
        platform::PixelBufferRef frame;
        if (decoder->setup(parameters.get(), tb.num, tb.den) == 0) {
            frame = decoder->decodePacket(pkt.get()).buffer;
            if (!frame) frame = decoder->decodePacket(nullptr).buffer;
        }
        decoder->shutdown();
        if (frame) client->presentSpeculativeFirstFrame(generation, frame);
    };
    platform::globalQueue(platform::Qos::userInitiated)->async(std::move(work));
}

void PlayerCoreInner::presentSpeculativeFirstFrame(std::int64_t generation, const platform::PixelBufferRef& frame) {
    platform::MutexLock lock(output_.renderLock());
    if (!renderer_ || !generationCurrent(generation) || speculativeFirstFrameRevoked_.load() ||
        open_.rendererConfiguredGeneration() != generation || !renderer_->isReady())
        return;
    const bool shown = renderer_->renderSpeculativeFirstFrame(frame);
    platform::log::debugCore(qxLogId_, "[Core] 首帧竞速: %s", shown ? "已显示" : "常规首帧已先到");
}

}  // namespace qx
