// What playback asks of the core (Playback::Host): the renderer's counts
// since the open, the decode failure's notice, the alternate video track,
// and the reopen of a file whose video never decoded on the hardware path.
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

bool PlayerCoreInner::requestAlternateVideo(bool* pending) {
    return statusReports_.requestAlternateVideoTrack("终局无画面", pending);
}

void PlayerCoreInner::reopenFileAt(const std::string& path, double seconds) {
    openMediaAtURL(platform::Url::fileURL(path), seconds, nullptr);
}

}  // namespace qx
