// The least of stream analysis and the stream table that the open pipeline
// needs; the stream table proper (descriptions, selection, alternate video,
// PCR identities) replaces these.
#include "demux/Demuxer.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

namespace qx {

int Demuxer::analyzeInputOnce(std::size_t* filledOut) {
    if (filledOut) *filledOut = 0;
    if (!ctx_) return AVERROR(EINVAL);
    if (analysisCached_) return 0;
    const int r = avformat_find_stream_info(ctx_, nullptr);
    if (aborted()) return AVERROR_EXIT;
    if (r < 0) return r;
    analysisCached_ = true;
    if (filledOut) *filledOut = ctx_->nb_streams;
    return 0;
}

void Demuxer::rebuildStreamTable() {
    videoIndex_ = audioIndex_ = subtitleIndex_ = -1;
    if (!ctx_) return;
    for (unsigned i = 0; i < ctx_->nb_streams; ++i) {
        const AVStream* st = ctx_->streams[i];
        const int index = static_cast<int>(i);
        switch (st->codecpar->codec_type) {
        case AVMEDIA_TYPE_VIDEO:
            if (videoIndex_ < 0 && !(st->disposition & AV_DISPOSITION_ATTACHED_PIC) &&
                !excludedVideoStreams_.count(index))
                videoIndex_ = index;
            break;
        case AVMEDIA_TYPE_AUDIO:
            if (audioIndex_ < 0) audioIndex_ = index;
            break;
        case AVMEDIA_TYPE_SUBTITLE:
            if (subtitleIndex_ < 0) subtitleIndex_ = index;
            break;
        default: break;
        }
    }
    durationUs_.store(ctx_->duration > 0 ? av_rescale(ctx_->duration, 1000000, AV_TIME_BASE) : 0);
}

void Demuxer::resetContainerRecoveryState() {
    // The per-container repair state arrives with the repairs.
}

}  // namespace qx
