// The core's side of the decode thread, frame routing and frame presentation:
// binds the session's queues, decoder and signals to the decode loop, routes
// its pictures into the frame queue, and puts the first picture of a session
// on screen from the main thread as soon as it is queued.
#include "core/PlayerCoreInner.hpp"

#include "core/DecoderChoice.hpp"

#include "platform/Clock.hpp"
#include "platform/Env.hpp"
#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/NamedThread.hpp"

#include <cassert>

namespace qx {

void PlayerCoreInner::resetDecodeForSessionLocked() {
    // The signals were reset by the session's state reset (the folded start's target stays).
    decodeBaseQos_ = decodeQosFromSetting(platform::env::value("QX_SW_QOS"));
}

void PlayerCoreInner::runSessionDecodeLoop() {
    std::weak_ptr<PlayerCoreInner> weak = weak_from_this();
    FrameRoutingEnv routing{running_, *frames_, 0, nullptr, [this, weak] {
                                decodedVideoFrames_.fetch_add(1);
                                // The hardware decoder has now been set up for streams like this one.
                                if (!vtWarmMarked_ && decoder_ && decoder_->isHardwareDecoding()) {
                                    vtWarmMarked_ = true;
                                    markStreamSignatureKnown(vtWarmKey_);
                                }
                                if (!decodeSignals_.firstFramePending.load()) return;
                                if (firstFrameWakeQueued_.exchange(true)) return;
                                platform::postToMain([weak] {
                                    if (auto self = weak.lock()) self->tryPresentFirstFrame();
                                });
                            }};
    DecodeLoopEnv env{running_, generation_, demuxAtEof_, decodeSignals_, *videoPackets_, decoder_.get(),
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
    std::lock_guard lock(renderMtx_);
    const bool accepted = presenter().presentDecodedFrame(frame);
    position_ = static_cast<double>(frame.ptsUs) / 1e6;
    return accepted;
}

void PlayerCoreInner::tryPresentFirstFrame() {
    assert(platform::isMainThread());
    firstFrameWakeQueued_.store(false);
    if (rendererConfiguredOpenGeneration_.load() != openGeneration()) return;
    if (!decodeSignals_.firstFramePending.load()) return;
    const FirstFrameTarget target{generation_.load(), decodeSignals_.catchUpTargetUs.load()};
    bool presented = false;
    {
        std::lock_guard lock(renderMtx_);
        presented = presenter().presentFirstQualifyingFrame(*frames_, target);
        if (presented) position_ = static_cast<double>(presenter().lastFrame().ptsUs) / 1e6;
    }
    if (!presented) return;
    decodeSignals_.firstFramePending.store(false);
    decodeSignals_.seekFramePending.store(false);
    platform::log::debugCore(qxLogId_, "[Core] first frame on screen at once, %.1f ms after start, at %.3f s",
                             static_cast<double>(platform::clock::uptimeMicros() - appLaunchUs_) / 1000.0,
                             static_cast<double>(presenter().lastFrame().ptsUs) / 1e6);
    notifyPosition();
}

}  // namespace qx
