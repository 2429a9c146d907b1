/*
 * Reads packets from an opened context until a limit, an error, a cancellation or the callback
 * stops it. Limits are tested before a read, so the last packet may carry the byte count past its
 * maximum. The counters are added to, not reset, so values already in stats count against the
 * budget.
 */
#include "repair/TrialPacketLoop.hpp"

#include "platform/Clock.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

namespace qxtrial {

namespace {

// Frees the packet and stores the elapsed time on every exit.
struct LoopExit {
    AVPacket*& packet;
    Stats& stats;
    std::int64_t startUs;
    ~LoopExit() {
        av_packet_free(&packet);
        stats.elapsedUs = platform::clock::uptimeMicros() - startUs;
    }
};

}  // namespace

void installInterrupt(AVFormatContext* ctx, const InterruptCtx* interrupt) {
    if (!ctx) return;
    ctx->interrupt_callback.callback = &interruptCallback;
    ctx->interrupt_callback.opaque = const_cast<InterruptCtx*>(interrupt);
}

bool forEachPacket(AVFormatContext* ctx, int streamIndex, const Budget& budget, Stats& stats,
                   const InterruptCtx& interrupt, const std::function<bool(AVPacket*)>& onStreamPacket) {
    const std::int64_t startUs = platform::clock::uptimeMicros();
    AVPacket* packet = av_packet_alloc();
    // Made before the null checks so that those early returns store the elapsed time too.
    LoopExit exit{packet, stats, startUs};
    if (!packet) {
        stats.setVerdict(Verdict::openFailed);
        return false;
    }
    if (!ctx) {  // nothing was opened to read from
        stats.setVerdict(Verdict::openFailed);
        return false;
    }
    for (;;) {
        if (interrupt.interrupted()) {
            stats.setVerdict(Verdict::cancelled);
            return stats.streamPackets >= budget.maxStreamPackets;
        }
        // Tested before the overall limits: reaching the stream's maximum and another limit on the
        // same packet still counts as success.
        if (stats.streamPackets >= budget.maxStreamPackets) return true;
        if (stats.packets >= budget.maxPackets || stats.bytes >= budget.maxBytes ||
            platform::clock::uptimeMicros() - startUs >= budget.maxMicros) {
            stats.setVerdict(Verdict::budgetExhausted);
            return false;
        }
        const int r = av_read_frame(ctx, packet);
        if (r < 0) {
            // Asked before the error code is judged, so a read broken off by the interrupt is
            // reported as cancelled, not as a read failure or a normal end of file.
            if (interrupt.interrupted()) {
                stats.setVerdict(Verdict::cancelled);
                return false;
            }
            if (r == AVERROR_EOF) return true;
            stats.setVerdict(Verdict::readFailed);
            return false;
        }
        ++stats.packets;
        stats.bytes += packet->size;
        bool goOn = true;
        if (packet->stream_index == streamIndex) {
            ++stats.streamPackets;
            if (onStreamPacket) goOn = onStreamPacket(packet);
        }
        // The packet is reused for the next read, so a callback that keeps its data must take its
        // own reference.
        av_packet_unref(packet);
        if (!goOn) return true;
    }
}

}  // namespace qxtrial
