// What the media status role (QXMediaStatus) and its growth watch
// (SourceGrowthWatch) ask of the core: the open generation, the tick's
// uptime, what the timeline's damage is drawn against, the decoder's and the
// renderer's descriptions, the session's growth readings, the download's
// final name, and the delegate's damage, growth and index-wait notices. Main
// thread, but for the open generation.
#include "core/session/PlayerCoreInner.hpp"

#include "BrimloPlayerZovudArod/QXPlayerCore.hpp"
#include "platform/Log.hpp"

#include <filesystem>

namespace qx {

QXMediaStatus::TimelineFacts PlayerCoreInner::statusTimelineFacts() const {
    QXMediaStatus::TimelineFacts facts;
    facts.video = !facts_.audioOnly();
    facts.audio = demux_.sessionAudioActive();
    facts.duration = facts_.duration();
    return facts;
}

std::string PlayerCoreInner::statusOutputMode() const {
    return renderer_ ? renderer_->outputModeDescription() : std::string();
}

bool PlayerCoreInner::sourceRenamed(const std::string& path) {
    platform::checkOnMainThread(__func__);
    if (!facts_.currentPath() || *facts_.currentPath() == path) return false;
    platform::log::debugCore(qxLogId_, "[Grow] 文件改名：%s → %s",
                             std::filesystem::path(*facts_.currentPath()).filename().c_str(),
                             std::filesystem::path(path).filename().c_str());
    facts_.setCurrentPath(path);
    return true;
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
