// One raw read of the packet path: pushed-back packets first, then libavformat
// with the growth bookkeeping around it, or the Dolby Vision joined read that
// delivers each base-layer packet with its enhancement-layer packet.
#include "demux/Demuxer.hpp"

#include "io/DoviElAttachment.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

namespace qx {

std::int64_t Demuxer::ioPosition() const {
    if (!ctx_ || !ctx_->pb) return 0;
    return avio_seek(ctx_->pb, 0, SEEK_CUR);
}

bool Demuxer::growthActive() const {
    const LocalFileIO* io = readSource();
    if (!io) return false;
    const int mode = io->growthMode();
    return mode == 2 || mode == 3;
}

void Demuxer::pushBackSeekPacket(AVPacket* owned) {
    const OwnerCallGate::Scope owner(ownerGate_, "Demuxer::pushBackSeekPacket");
    if (owned) seekPushback_.push_back(owned);
}

int Demuxer::readFrameGrowthAware(AVPacket* pkt) {
    if (!seekPushback_.empty()) {
        AVPacket* front = seekPushback_.front();
        seekPushback_.pop_front();
        av_packet_unref(pkt);
        av_packet_move_ref(pkt, front);
        av_packet_free(&front);
        return 0;
    }
    if (joiningConfigured()) return readFrameDoviJoined(pkt);
    return readFrameRawGrowthAware(pkt);
}

int Demuxer::readFrameRawGrowthAware(AVPacket* pkt) {
    av_packet_unref(pkt);
    LocalFileIO* io = readSource();
    if (!io) return av_read_frame(ctx_, pkt);
    if (io->zeroEof.exchange(false) || resyncAvio_) {
        // Start the next read from the source again at the same position.
        resyncAvio_ = false;
        if (ctx_->pb) avio_seek(ctx_->pb, avio_seek(ctx_->pb, 0, SEEK_CUR), SEEK_SET);
    }
    if (!source_.byteTimeMapCaptured && growthActive()) captureByteTimeMap();
    io->inPacketRead.store(true);
    const int r = av_read_frame(ctx_, pkt);
    io->inPacketRead.store(false);
    if (io->yielded.exchange(false)) {
        resyncAvio_ = true;
        if (r >= 0) av_packet_unref(pkt);
        return AVERROR_EXIT;
    }
    return r;
}

int Demuxer::readFrameDoviJoined(AVPacket* pkt) {
    readFailure_.start = -1;
    DoviElJoiner& joiner = doviJoiner_;
    bool changed = false;
    const auto reapplyDiscard = [&] {
        if (changed && discard_.pending) applyStreamDiscard(discard_.video, discard_.audio);
    };
    if (joiner.baseIndex < 0 || (joiner.enhancementIndex < 0 && joiner.queuesEmpty() && joiner.deferredError == 0)) {
        // Nothing to pair with: one raw read, watching for an enhancement
        // stream that a later program map announces.
        const std::int64_t start = ioPosition();
        const int r = readFrameRawGrowthAware(pkt);
        if (r < 0) {
            readFailure_.start = start;
            readFailure_.heldErrorPos = -1;
            return r;
        }
        changed = joiner.refresh(ctx_);
        AVPacket* held = joiner.baseIndex >= 0 && joiner.enhancementIndex >= 0 ? av_packet_alloc() : nullptr;
        if (!held) {
            if (joiner.baseIndex >= 0 && pkt->stream_index == joiner.baseIndex)
                attachDoviElPacket(pkt, nullptr, 0, static_cast<std::int64_t>(joiner.generation));
            reapplyDiscard();
            return r;
        }
        av_packet_move_ref(held, pkt);
        if (!joiner.push(held)) av_packet_free(&held);
    }
    const int r = readDoviJoinedQueued(pkt, changed);
    reapplyDiscard();
    return r;
}

int Demuxer::readDoviJoinedQueued(AVPacket* pkt, bool& changed) {
    DoviElJoiner& joiner = doviJoiner_;
    av_packet_unref(pkt);  // an error leaves the caller's packet empty
    for (int ahead = 0;;) {
        if (!joiner.releasedQueue.empty()) return joiner.take(joiner.releasedQueue, pkt);
        if (!joiner.orderQueue.empty()) {
            DoviElJoiner::Entry& front = joiner.orderQueue.front();
            const AVPacket* f = front.packet.get();
            if (joiner.baseIndex < 0 || joiner.enhancementIndex < 0 || f->stream_index != joiner.baseIndex ||
                f->pts == AV_NOPTS_VALUE || joiner.pair(front) || joiner.deferredError != 0 ||
                ahead >= kDoviMaxReadAhead || joiner.orderQueue.size() >= kDoviMaxQueuedEnhancements ||
                joiner.totalBytes >= kDoviMaxQueuedBytes)
                return joiner.take(joiner.orderQueue, pkt);
        } else if (joiner.deferredError != 0) {
            const int error = joiner.deferredError;
            joiner.clear();
            readFailure_.start = readFailure_.heldErrorPos;
            readFailure_.heldErrorPos = -1;
            return error;
        }
        AVPacket* next = av_packet_alloc();
        if (!next) {
            readFailure_.start = readFailure_.heldErrorPos;
            readFailure_.heldErrorPos = -1;
            return AVERROR(ENOMEM);
        }
        const std::int64_t start = ioPosition();
        const int r = readFrameRawGrowthAware(next);
        if (r >= 0) {
            if (joiner.refresh(ctx_)) changed = true;
            if (!joiner.push(next)) av_packet_free(&next);
            ++ahead;
            continue;
        }
        av_packet_free(&next);
        readFailure_.heldErrorPos = start;
        // A yielded or aborted read keeps what was read ahead: the next call
        // delivers it (a seek or close empties it with the rest read ahead).
        if (r == AVERROR_EXIT) return r;
        joiner.deferredError = r;
        ++ahead;
    }
}

}  // namespace qx
