// The open queue: one preparation at a time, its owner check, its record and
// the one hand-over of its result to the main thread.
#include "core/session/OpenPreparation.hpp"

#include "demux/Demuxer.hpp"
#include "platform/MainExecutor.hpp"

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include <utility>

namespace qx {

OpenPreparation::OpenPreparation() : queue_(platform::makeSerialQueue("dev.brimloplayer.open")) {}

void OpenPreparation::start(Work work) {
    // The task captures a plain this, so the object must outlive it; the lambda is mutable because
    // the request and callbacks are moved out of work.
    queue_->async([this, work = std::move(work)]() mutable {
        // An overtaken open leaves before the owner is bound or the record reset, so the existing
        // record stays untouched.
        if (!work.current(work.generation)) return;
        // Must precede resetForSession, which checks this binding.
        owner_.bindToCurrentThread();
        resetForSession(std::move(work.request));
        const int code = work.prepare();
        platform::postToMain([code, generation = work.generation, current = std::move(work.current),
                              complete = std::move(work.complete)] {
            // Asked again on the main thread, since a newer open may have started while the code
            // was waiting there.
            if (current(generation)) complete(code);
        });
    });
}

void OpenPreparation::resetForSession(Request request) {
    owner_.checkBound("OpenPreparation::resetForSession");
    // A fresh value clears results such as the retry fields and old packets, so only the request's
    // fields are set below.
    prepared_ = PreparedOpen{};
    prepared_.path = std::move(request.path);
    prepared_.excludedVideo = std::move(request.excludedVideo);
    prepared_.startSeconds = request.startSeconds;
    prepared_.forceSoftware = request.forceSoftware;
    prepared_.restampFrameTimes = request.restampFrameTimes;
}

int readPrelude(Demuxer& demuxer, PreparedOpen& p, BoundedQueue<TaggedPacket>& audioPackets) {
    AVFormatContext* ctx = demuxer.formatContext();
    int read = 0, queuedAudio = 0;
    // Ends after one video packet. Packets of other streams are freed with pkt at the end of the
    // pass but still count towards the limit.
    for (int i = 0; i < kPreludeMaxPackets && p.preludeVideoPkts.empty(); ++i) {
        PacketPtr pkt(av_packet_alloc());
        if (!pkt) break;
        // End of file and read errors both end the prelude, keeping what was gathered so far.
        if (demuxer.readPacket(pkt.get()) <= 0) break;
        ++read;
        if (pkt->stream_index == p.videoStreamIndex) {
            p.preludeVideoPkts.push_back(std::move(pkt));
        } else if (pkt->stream_index == p.audioStreamIndex) {
            // The first positive duration wins: 1024 ticks of 1/48000 s become 21333 µs. It is
            // read before the packet is moved away below.
            if (p.audioPacketDurationUs <= 0 && pkt->duration > 0 && ctx &&
                static_cast<unsigned>(p.audioStreamIndex) < ctx->nb_streams)
                p.audioPacketDurationUs =
                    av_rescale_q(pkt->duration, ctx->streams[p.audioStreamIndex]->time_base, AVRational{1, 1000000});
            if (queuedAudio < kPreludeQueuedAudioPackets) {
                ++queuedAudio;
                audioPackets.push(TaggedPacket::media(std::move(pkt), 0));  // a refused packet is freed with its record
            } else {
                p.preludeAudioOverflow.push_back(std::move(pkt));
            }
        }
        // Tested after the packet was filed, so the one that came with the isolation is not lost.
        if (demuxer.videoIsolated()) break;
    }
    return read;
}

void OpenPreparation::stop() {
    prepared_.videoParCopy.reset();
    prepared_.thumbVideoPar.reset();
}

}  // namespace qx
