// The coordinator's side of the demux pump's notices (DemuxPump.hpp): what
// the reading found that the main thread acts on. Each notice belongs to the
// open it was posted for and is dropped once another open began.
//
// Threads: the main thread.
#include "core/session/PlayerCoreInner.hpp"

#include "platform/Log.hpp"

namespace qx {

void PlayerCoreInner::seekMaySearchForContent(std::int64_t openGeneration) {
    platform::checkOnMainThread(__func__);
    if (generationCurrent(openGeneration)) growth_.checkContentSearchAfterMs(kContentSearchFirstCheckMs);
}

void PlayerCoreInner::contentScanReady(std::int64_t openGeneration) {
    platform::checkOnMainThread(__func__);
    if (generationCurrent(openGeneration)) growth_.contentScanReady();
}

// The seek settles where playback stands.
void PlayerCoreInner::seekFailed(std::int64_t openGeneration, std::int64_t seekGeneration) {
    platform::checkOnMainThread(__func__);
    if (!generationCurrent(openGeneration) || signals_.seekGeneration.load() != seekGeneration) return;
    video_.setSeekDisplayTargetUs(-1);
    signals_.decode.catchUpTargetUs.store(-1);
    audio_.trimTarget().clear();
    signals_.decode.seekFramePending.store(false);
    signals_.decode.seekPending.store(false);
    signals_.decode.seekFlashDone.store(true);
    playback_.settleSeekWithoutPicture(seekGeneration);
    // No landing will come: a paused link has nothing left to show.
    if (facts_.state() == QXPlayerState::QXPlayerStatePaused && displayLink_) displayLink_->setPaused(true);
    wakeDecodeThread();
}

void PlayerCoreInner::seekTargetHoldsNoContent(std::int64_t openGeneration, std::int64_t landingUs,
                                               std::int64_t targetUs) {
    platform::checkOnMainThread(__func__);
    if (!generationCurrent(openGeneration) || demux_.requestWaiting()) return;
    transport_.seekTo(static_cast<double>(landingUs) / 1e6, true);
    timeline_.noteSkipped(landingUs, targetUs, true);
}

void PlayerCoreInner::readsFailing(std::int64_t openGeneration, int err) {
    platform::checkOnMainThread(__func__);
    if (generationCurrent(openGeneration)) failWithFFmpegError(err, "error.op.read");
}

void PlayerCoreInner::videoIsolated(std::int64_t openGeneration) {
    platform::checkOnMainThread(__func__);
    if (!generationCurrent(openGeneration) || videoTrackGivenUp_.load()) return;
    timeline_.noteTrack(damage::kVideoTrack, damage::kMissing, damage::kEstablished, 0,
                        facts_.duration() > 0.5 ? static_cast<std::int64_t>(facts_.duration() * 1e6) : 500'000);
    timeline_.log("视频轨在容器层解包失败且无唯一候选，已隔离：只播放音频");
}

// A repair that found more of the file lengthens the duration shown (by more than half a second).
void PlayerCoreInner::durationFound(std::int64_t openGeneration, std::int64_t durationUs) {
    platform::checkOnMainThread(__func__);
    const double seconds = static_cast<double>(durationUs) / 1e6;
    if (!generationCurrent(openGeneration) || seconds <= facts_.duration() + 0.5) return;
    facts_.setDuration(seconds);
    notifyPosition();
}

void PlayerCoreInner::damageRecorded(std::int64_t openGeneration) {
    platform::checkOnMainThread(__func__);
    if (generationCurrent(openGeneration)) timeline_.scheduleNotice();
}

}  // namespace qx
