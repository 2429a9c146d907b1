// The core's side of the decode thread, frame routing and frame presentation:
// binds the session's queues, decoder and signals to the decode loop, routes
// its pictures into the frame queue, and puts the first picture of a session
// on screen from the main thread as soon as it is queued.
#include "core/session/PlayerCoreInner.hpp"

#include "core/policies/DecoderChoice.hpp"

#include "platform/Clock.hpp"
#include "platform/Env.hpp"
#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/NamedThread.hpp"

#include <algorithm>
#include <cassert>

namespace qx {

void PlayerCoreInner::resetDecodeForSessionLocked() {
    // The signals were reset by the session's state reset (the folded start's target stays).
    decodeBaseQos_ = decodeQosFromSetting(platform::env::value("QX_SW_QOS"));
}

void PlayerCoreInner::runSessionDecodeLoop() {
    // The session start handed the video decoder over: this thread is its only user until the stop.
    decodeOwner_.bindToCurrentThread();
    std::weak_ptr<PlayerCoreInner> weak = weak_from_this();
    FrameRoutingEnv routing{signals_.running, *frames_, 0, nullptr, [this, weak] {
                                decodedVideoFrames_.fetch_add(1);
                                // The hardware decoder has now been set up for streams like this one.
                                if (!vtWarmMarked_ && decoder_ && decoder_->isHardwareDecoding()) {
                                    vtWarmMarked_ = true;
                                    markStreamSignatureKnown(vtWarmKey_);
                                }
                                // One attempt in flight at a time: the first picture, else a seek's picture.
                                if (signals_.decode.firstFramePending.load()) {
                                    if (firstFrameWakeQueued_.exchange(true)) return;
                                    platform::postToMain([weak] {
                                        if (auto self = weak.lock()) self->tryPresentFirstFrame();
                                    });
                                } else if (signals_.decode.seekFramePending.load()) {
                                    if (seekFrameWakeQueued_.exchange(true)) return;
                                    platform::postToMain([weak] {
                                        if (auto self = weak.lock()) {
                                            self->seekFrameWakeQueued_.store(false);
                                            self->tryPresentSeekFrame();
                                        }
                                    });
                                }
                            }};
    DecodeLoopEnv env{signals_.running, signals_.seekGeneration, demuxAtEof_, signals_.decode, *videoPackets_, decoder_.get(),
                      prep_.videoTimeBase, decodeMtx_, decodeCv_,
                      [&routing](DecodedVideoOutput&& out, std::int64_t gen) {
                          routeDecodedFrame(routing, std::move(out), gen);
                      },
                      [](platform::Qos qos) { platform::thread::applyQos(qos); }, decodeBaseQos_, qxLogId_};
    runDecodeLoop(env);
}

FramePresenter& PlayerCoreInner::presenter() {
    assert(platform::isMainThread());
    if (!presenter_) presenter_ = std::make_unique<FramePresenter>(renderer_);
    const std::int64_t open = openGeneration();
    if (presenterOpenGeneration_ != open) {
        presenterOpenGeneration_ = open;
        presenter_->resetForSession();
    }
    return *presenter_;
}

bool PlayerCoreInner::presentDecodedFrame(const DecodedFrame& frame) {
    // Not yet set up for this open: the frame stays with the caller for a later tick.
    if (rendererConfiguredOpenGeneration_.load() != openGeneration()) return false;
    updateSubtitleTextureForTime(frame.ptsUs);
    bool accepted = false;
    {
        std::lock_guard lock(renderMtx_);
        accepted = presenter().presentDecodedFrame(frame);
    }
    notePresentedFrameRecord(frame.ptsUs, accepted);
    return accepted;
}

void PlayerCoreInner::notePresentedFrameRecord(std::int64_t ptsUs, bool accepted) {
    // The tick retries a refused frame; every presentation ends a paused seek's pending retry.
    presentRetryPending_ = !accepted;
    presentRetryCompletesPausedSeek_ = false;
    mediaClock_.setLastPresentedPtsUs(ptsUs);
    // Never past the claimed end: a last frame may be stamped a little beyond it.
    const double seconds = static_cast<double>(ptsUs) / 1e6;
    position_ = duration_ > 0 ? std::min(seconds, duration_) : seconds;
}

void PlayerCoreInner::tryPresentFirstFrame() {
    assert(platform::isMainThread());
    firstFrameWakeQueued_.store(false);
    if (rendererConfiguredOpenGeneration_.load() != openGeneration()) return;
    if (!signals_.decode.firstFramePending.load()) return;
    const FirstFrameTarget target{signals_.seekGeneration.load(), signals_.decode.catchUpTargetUs.load()};
    bool presented = false;
    {
        std::lock_guard lock(renderMtx_);
        presented = presenter().presentFirstQualifyingFrame(*frames_, target);
    }
    if (!presented) return;
    notePresentedFrameRecord(presenter().lastFrame().ptsUs, !presenter().presentRetryPending());
    signals_.decode.firstFramePending.store(false);
    signals_.decode.seekFramePending.store(false);
    platform::log::debugCore(qxLogId_, "[Core] first frame on screen at once, %.1f ms after start, at %.3f s",
                             static_cast<double>(platform::clock::uptimeMicros() - appLaunchUs_) / 1000.0,
                             static_cast<double>(presenter().lastFrame().ptsUs) / 1e6);
    notifyPosition();
}

}  // namespace qx
