// What the media status role (QXMediaStatus) asks of the core: the open
// generation, the tick's uptime, what the timeline's damage is drawn against,
// the decoder's and the renderer's descriptions, and the delegate's damage,
// growth and index-wait notices. Main thread, but for the open generation.
#include "core/session/PlayerCoreInner.hpp"

#include "BrimloPlayerZovudArod/QXPlayerCore.hpp"

namespace qx {

QXMediaStatus::TimelineFacts PlayerCoreInner::statusTimelineFacts() const {
    QXMediaStatus::TimelineFacts facts;
    facts.video = !audioOnlySession_.load();
    facts.audio = demux_.sessionAudioActive();
    facts.duration = duration_;
    return facts;
}

std::string PlayerCoreInner::statusOutputMode() const {
    return renderer_ ? renderer_->outputModeDescription() : std::string();
}

void PlayerCoreInner::announceDamageChange() {
    tellDelegate([](QXPlayerCoreDelegate& d, QXPlayerCore& core) { d.playerCoreDidUpdateTimelinePreview(core); });
}

void PlayerCoreInner::announceSourceGrowthChange() {
    tellDelegate([](QXPlayerCoreDelegate& d, QXPlayerCore& core) { d.playerCoreDidChangeSourceGrowth(core); });
}

void PlayerCoreInner::announceWaitedSourceReady() {
    tellDelegate([](QXPlayerCoreDelegate& d, QXPlayerCore& core) { d.playerCoreWaitedSourceBecameReady(core); });
}

}  // namespace qx
