// The stream table of the open input: rebuilt after every open and reopen,
// with the timeline origin, one record per stream and the chosen streams.
#include "demux/Demuxer.hpp"

#include "demux/StreamTable.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

namespace qx {

void Demuxer::rebuildStreamTable() {
    streams_.clear();
    videoIndex_ = audioIndex_ = subtitleIndex_ = -1;
    durationUs_.store(ctx_ && ctx_->duration != AV_NOPTS_VALUE && ctx_->duration > 0 ? ctx_->duration : 0);
    // Enhancement layers become dependent streams before the records and the
    // selection read the dispositions.
    const std::vector<int> enhancementOf = pairDoviLayers();
    computeTimelineOrigin();
    if (ctx_) {
        streams_.reserve(ctx_->nb_streams);
        for (unsigned i = 0; i < ctx_->nb_streams; ++i) buildStreamInfo(ctx_->streams[i]);
    }
    selectStreams();
    configureDoviJoiner(enhancementOf);
    publishAltVideoCandidates();
    tsPcr_.publish(ctx_, format_.mpegTs, true);
}

void Demuxer::computeTimelineOrigin() {
    timelineOriginUs_ = timelineOriginOf(ctx_);
    delivery_.originInStreamTb.clear();
}

void Demuxer::buildStreamInfo(const AVStream* stream) {
    const std::string format = ctx_ && ctx_->iformat ? ctx_->iformat->name : "";
    streams_.push_back(describeStream(stream, timelineOriginUs_, format == "av1" || format == "obu"));
}

void Demuxer::selectStreams() {
    const StreamChoice choice = chooseStreams(ctx_, excludedVideoStreams_);
    videoIndex_ = choice.video;
    audioIndex_ = choice.audio;
    subtitleIndex_ = choice.subtitle;
}

void Demuxer::resetContainerRecoveryState() {
    // The per-container repair state arrives with the repairs; the content map
    // returns to not prepared (its job cancelled).
    resetContentMapState();
}

}  // namespace qx
