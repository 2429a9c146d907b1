// One raw read of the packet path: pushed-back packets first, then libavformat
// with the growth bookkeeping around it.
#include "demux/Demuxer.hpp"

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
    if (!byteTimeMapCaptured_ && growthActive()) captureByteTimeMap();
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
    // Joining is off until the Dolby Vision joiner exists: one raw read that
    // remembers where a failed read started.
    failedReadStart_ = -1;
    const std::int64_t start = ioPosition();
    const int r = readFrameRawGrowthAware(pkt);
    if (r < 0) {
        failedReadStart_ = start;
        heldErrorPos_ = -1;
    }
    return r;
}

}  // namespace qx
