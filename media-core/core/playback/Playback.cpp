// Playback's session bookkeeping: its resets, the seek entries the
// transport's requests reach, the settle generations, the readings.
//
// Threads: the main thread, except the readings marked any thread in
// Playback.hpp.
#include "core/playback/Playback.hpp"
#include "core/playback/PictureOutput.hpp"

#include "core/clock/MediaClock.hpp"
#include "core/facts/SessionFacts.hpp"
#include "core/policies/RebufferHold.hpp"
#include "core/threads/CoreComponents.hpp"
#include "core/threads/FramePresentation.hpp"
#include "core/threads/InterpolationHandoff.hpp"
#include "core/threads/SharedSignals.hpp"
#include "core/threads/VideoPipeline.hpp"
#include "output/QXFrameBudgetGenerator.hpp"
#include "platform/MainThreadCheck.hpp"

namespace qx {

Playback::Playback(std::uint32_t logId) : pacing_(logId) {}

void Playback::bind(Links links) { links_ = std::move(links); }

void Playback::resetForOpen() {
    platform::checkOnMainThread(__func__);
    links_.clock->resetForSession();
    pacing_.resetForSession();
    lastPosNotify_ = 0;
    links_.video->clearRedrawRequest();
    presentRetryCompletesPausedSeek_ = false;
    // Nothing sought in this open yet: settled whatever the seek generation
    // (the session start restarts it on the open queue).
    seekSettleGen_.store(-1);
    seekSettleRetryGen_.store(-1);
    seekReqWallUs_.store(0);
    rebufferHold_ = false;
    rebufferExitPackets_ = static_cast<std::int64_t>(kRebufferExitPackets);
    rebufferLastExitWallUs_ = 0;
    lastDoSeekWallUs_ = 0;
    exhaustedSince_ = 0;
    availableEndUs_.store(-1);
}

void Playback::resetForStop() {
    platform::checkOnMainThread(__func__);
    audioOnlyTimer_.reset();
    presentStarveWallUs_.store(0);
    // The refused picture goes with the session's presenter.
    presentRetryCompletesPausedSeek_ = false;
}

void Playback::presentSteppedFrame(const DecodedFrame& frame) {
    platform::checkOnMainThread(__func__);
    if (links_.output->present(frame)) return;
    // The render tick shows it again; the paused link runs until it is on screen.
    presentRetryCompletesPausedSeek_ = true;
    keepLinkForPausedSeek();
}

void Playback::seekRequestedAt(std::int64_t nowUs) {
    platform::checkOnMainThread(__func__);
    seekReqWallUs_.store(nowUs);
}

void Playback::seekStarting(std::int64_t nowUs, bool sessionPlaysSound) {
    platform::checkOnMainThread(__func__);
    // The first seek of an open: the generation it leaves counts as settled.
    if (seekSettleGen_.load() < 0) seekSettleGen_.store(links_.signals->seekGeneration.load());
    lastDoSeekWallUs_ = nowUs;
    rebufferExitPackets_ = static_cast<std::int64_t>(kRebufferExitPackets);
    rebufferLastExitWallUs_ = 0;
    if (rebufferHold_) endRebufferHold(sessionPlaysSound);
}

void Playback::seekGenerationAdvanced() {
    platform::checkOnMainThread(__func__);
    seekSettleRetryGen_.store(-1);
    presentRetryCompletesPausedSeek_ = false;
}

void Playback::settleSeekWithoutPicture(std::int64_t seekGeneration) {
    platform::checkOnMainThread(__func__);
    seekSettleGen_.store(seekGeneration);
}

bool Playback::seekSettled() const {
    const std::int64_t settled = seekSettleGen_.load();
    return settled < 0 || settled == links_.signals->seekGeneration.load();
}

void Playback::notePicturePresented() {
    platform::checkOnMainThread(__func__);
    // The presenter keeps a refused frame for the tick's retry; every
    // presentation ends a paused seek's pending retry.
    presentRetryCompletesPausedSeek_ = false;
}

void Playback::forgetRefusedPictureRetry() {
    platform::checkOnMainThread(__func__);
    presentRetryCompletesPausedSeek_ = false;
}

void Playback::restartPresentedFrameRate() {
    platform::checkOnMainThread(__func__);
    presentedFrameRate_.reset();
}

bool Playback::hasEverPresentedThisSession() {
    platform::checkOnMainThread(__func__);
    return links_.output->presenter().sessionEverPresented();
}

QXPlayerCore::PresentedPicture Playback::lastPresentedPicture() {
    platform::checkOnMainThread(__func__);
    QXPlayerCore::PresentedPicture picture;
    picture.buffer = links_.output->presenter().lastFrame().buffer;
    if (!picture.buffer) return picture;
    const auto orientation = facts().orientation();
    picture.quarterTurns = orientation.first & 3;
    picture.mirrored = orientation.second != 0;
    return picture;
}

std::int64_t Playback::loopSeeksRequested() const {
    platform::checkOnMainThread(__func__);
    return loopSeeksRequested_;
}

std::shared_ptr<BoundedQueue<DecodedFrame>> Playback::motionSource() const {
    const InterpolationHandoff* handoff = links_.interpolation->get();
    return handoff && handoff->committedMode() == 1 ? handoff->motionFrames() : nullptr;
}

bool Playback::interpolationRequestedOn() const {
    const InterpolationHandoff* handoff = links_.interpolation->get();
    return handoff && handoff->requestedMode() == 1;
}

std::uint64_t Playback::interpolationPolicyEpoch() const {
    const InterpolationHandoff* handoff = links_.interpolation->get();
    return handoff ? handoff->policyEpoch() : 0;
}

void Playback::countSyntheticFrameDropped() {
    if (const auto& generator = *links_.frameGenerator) ++generator->counters().dropped;
}

std::shared_ptr<CoreAudioOutput> Playback::activeAudioOutput() {
    return links_.clock->audioActive() ? host().playbackAudioOutput() : nullptr;
}

bool Playback::generationCurrent(std::int64_t openGeneration) const {
    return facts().openGeneration() == openGeneration;
}

}  // namespace qx
