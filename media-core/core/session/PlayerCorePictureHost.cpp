// What the picture role (QXPictureControls) asks of the core: the session's
// state and the open video's facts (the picture on screen drawn again is the
// picture output's, core/playback/PictureOutput.hpp), the view's screen and
// display link, and the delegate's interpolation and XDR notices. Main
// thread, but for the interpolation notice, which any thread may send.
#include "core/session/PlayerCoreInner.hpp"

#include "BrimloPlayerZovudArod/QXPlayerCore.hpp"
#include "platform/MainExecutor.hpp"

namespace qx {

QXPictureControls::VideoFacts PlayerCoreInner::pictureVideoFacts() const {
    QXPictureControls::VideoFacts facts;
    facts.width = facts_.media().width;
    facts.height = facts_.media().height;
    facts.fps = facts_.media().videoFps;
    facts.hdrDescription = status_.hdrDescription();
    facts.interlaced = interpolationInterlaced_.load();
    facts.dynamicHDRUnsafe = interpolationDynamicHDRUnsafe_.load();
    return facts;
}

std::optional<QXScreenValues> PlayerCoreInner::pictureScreenValues() const {
    return view_ ? view_->screenValues() : std::nullopt;
}

void PlayerCoreInner::interpolationModeChanged() {
    playback_.restartPresentedFrameRate();
    wakeDecodeThread();
}

void PlayerCoreInner::announceXdrAvailabilityChange() {
    tellDelegate([](QXPlayerCoreDelegate& d, QXPlayerCore& core) { d.playerCoreDidChangeXDRAvailability(core); });
}

void PlayerCoreInner::notifyFrameInterpolationDidChange() {
    auto tell = [](PlayerCoreInner& core) {
        core.tellDelegate(
            [](QXPlayerCoreDelegate& d, QXPlayerCore& handle) { d.playerCoreDidChangeFrameInterpolation(handle); });
    };
    if (platform::isMainThread()) {
        tell(*this);
        return;
    }
    platform::postToMain([weak = weak_from_this(), tell] {
        if (const auto self = weak.lock()) tell(*self);
    });
}

}  // namespace qx
