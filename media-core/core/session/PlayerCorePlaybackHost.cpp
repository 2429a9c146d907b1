// What playback asks of the core (Playback::Host): the renderer's counts
// since the open, the growth indicators' tick, the damage an end found, and the reopen of a file whose video never decoded on
// the hardware path.
//
// Threads: the main thread.
#include "core/session/PlayerCoreInner.hpp"

#include "core/policies/EngineErrors.hpp"
#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"

namespace qx {

void PlayerCoreInner::announceDecodeFailure() {
    tellDelegate([](QXPlayerCoreDelegate& d, QXPlayerCore& core) { d.playerCoreDidFailWithError(core, decodeError(-102)); });
}

bool PlayerCoreInner::rendererShowedSinceOpen() const {
    return renderer_ &&
           reopen_.rendererShowedSinceOpen(renderer_->committedFrameCount(), renderer_->hardRenderFailureCount());
}

bool PlayerCoreInner::sourceGrowthDueOnTick() { return growth_.tickDue(); }

void PlayerCoreInner::noteMissingContent(bool videoTrack, std::int64_t fromUs, std::int64_t untilUs) {
    timeline_.noteTrack(videoTrack ? damage::kVideoTrack : damage::kAudioTrack, damage::kMissing,
                        damage::kEstablished, fromUs, untilUs);
}

bool PlayerCoreInner::requestAlternateVideo(bool* pending) {
    return statusReports_.requestAlternateVideoTrack("终局无画面", pending);
}

void PlayerCoreInner::reopenFileAt(const std::string& path, double seconds) {
    openMediaAtURL(platform::Url::fileURL(path), seconds, nullptr);
}

}  // namespace qx
