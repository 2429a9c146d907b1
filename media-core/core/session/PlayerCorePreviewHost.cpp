// What the thumbnails role (QXTimelinePreviews) asks of the core: the
// description of the file the thumbnailer reads, the
// hover's hold on the index prefetch, and the delegate's update notice (main
// thread); whether a seek or a scrub is busy (any thread: atomics only).
#include "core/session/PlayerCoreInner.hpp"

#include "BrimloPlayerZovudArod/QXPlayerCore.hpp"
#include "demux/LocalFileIO.hpp"
#include "thumbnails/QXTimelineThumbnailer.hpp"

namespace qx {

void PlayerCoreInner::describePreviewSource(QXThumbnailerSource& source) const {
    source.path = facts_.currentPath().value_or(std::string());
    source.durationUs = static_cast<std::int64_t>(facts_.duration() * 1e6);
    source.timelineOriginUs = facts_.media().timelineOriginUs;
    source.remoteVolume = demux_.services().remoteVolume();
    if (const auto io = demux_.services().currentLocalIO()) source.patches = io->patchOverlay();
    if (const AVCodecParameters* par = prepared().thumbVideoPar.get()) {
        source.colorPrimaries = par->color_primaries;
        source.colorTrc = par->color_trc;
        source.colorSpace = par->color_space;
        source.colorRange = par->color_range;
        source.videoParams = par;
    }
    source.videoStreamIndex = prepared().videoStreamIndex;
    source.videoStreamId = prepared().thumbVideoStreamId;
    source.doviIPT = prepared().output.doviIPT;
}

void PlayerCoreInner::holdIndexPrefetchForPreviewUntil(std::int64_t untilUs) {
    demux_.holdIndexPrefetchUntil(untilUs);
    demux_.services().deferIndexPrefetch();
}

void PlayerCoreInner::announceTimelinePreviewUpdate() {
    tellDelegate([](QXPlayerCoreDelegate& d, QXPlayerCore& core) { d.playerCoreDidUpdateTimelinePreview(core); });
}

bool PlayerCoreInner::previewSeekBusy() const {
    const DecodeSignals& d = signals_.decode;
    return d.firstFramePending.load() || d.seekPending.load() || d.seekFramePending.load() ||
           d.catchUpTargetUs.load() >= 0;
}

}  // namespace qx
