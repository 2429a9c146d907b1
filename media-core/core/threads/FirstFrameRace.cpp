// The first-frame race: when the hardware path decodes a session, a one-frame
// software decode of the first prelude packet runs beside the session start,
// so a first picture can be shown before the pipeline delivers one. It never
// reports errors: no software decoder, a failed set-up or no picture only
// means no early picture. A seek revokes it; the renderer refuses it once a
// regular picture was accepted.
#include "core/session/PlayerCoreInner.hpp"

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

void PlayerCoreInner::startFirstFrameRace(std::int64_t generation) {
    static const bool disabled = platform::env::present("QX_NO_FFRACE");
    const PreparedOpen& p = prepared();
    if (!components_ || !renderer_ || !video_.decoder() ||
        !firstFrameRaceAllowed(video_.decoder()->isHardwareDecoding(), disabled, !p.preludeVideoPkts.empty(),
                               p.preludeStartSeconds, p.preludeResumeOnKeyframe))
        return;
    const AVCodecParameters* streamPar =
        p.videoParCopy ? p.videoParCopy.get() : demux_.formatContext()->streams[p.videoStreamIndex]->codecpar;
    if (!firstFrameRaceWorthIt(streamSignatureKnown(video_.warmUpKey()), p.hardwareLoadedBeforeSetup, p.width, p.height,
                               streamBitDepth(streamPar)))
        return;
    PacketPtr packet(av_packet_clone(p.preludeVideoPkts.front().get()));
    const AVStream* vs = demux_.formatContext()->streams[p.videoStreamIndex];
    CodecParPtr par(avcodec_parameters_alloc());
    if (!packet || !par || avcodec_parameters_copy(par.get(), p.videoParCopy ? p.videoParCopy.get() : vs->codecpar) < 0)
        return;
    const AVRational tb = p.videoTimeBase;
    const int rgbMatrix = p.output.colorSpace;
    auto self = shared_from_this();
    auto work = [self, generation, tb, rgbMatrix, pkt = std::shared_ptr<AVPacket>(packet.release(), AVPacketFree{}),
                 parameters = std::shared_ptr<AVCodecParameters>(par.release(), AVCodecParametersFree{})] {
        if (!self->generationCurrent(generation)) return;
        auto decoder = self->components_->makeSoftwareVideoDecoder();
        if (!decoder) return;
        decoder->setQxLogId(self->qxLogId_);
        decoder->setSingleFrameMode(true);
        decoder->setRgbSourceMatrix(rgbMatrix);
        platform::PixelBufferRef frame;
        if (decoder->setup(parameters.get(), tb.num, tb.den) == 0) {
            frame = decoder->decodePacket(pkt.get()).buffer;
            if (!frame) frame = decoder->decodePacket(nullptr).buffer;
        }
        decoder->shutdown();
        if (!frame) return;
        platform::MutexLock lock(self->renderMtx_);
        if (!self->generationCurrent(generation) || self->speculativeFirstFrameRevoked_.load() ||
            self->rendererConfiguredOpenGeneration_.load(std::memory_order_acquire) != generation ||
            !self->renderer_->isReady())
            return;
        const bool shown = self->renderer_->renderSpeculativeFirstFrame(frame);
        platform::log::debugCore(self->qxLogId_, "[Core] 首帧竞速: %s", shown ? "已显示" : "常规首帧已先到");
    };
    platform::globalQueue(platform::Qos::userInitiated)->async(std::move(work));
}

}  // namespace qx
