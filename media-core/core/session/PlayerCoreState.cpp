// The state value, the delegate, the display link and the simple getters.
// Main thread.
#include "core/session/PlayerCoreInner.hpp"

#include "BrimloPlayerZovudArod/QXPlayerCore.hpp"
#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"

#include <cassert>
#include <cmath>
#include <utility>

namespace qx {

// Runs the callback synchronously, so callers may capture locals by reference. The callback may
// itself stop or open the player, so callers with work left check the open generation afterwards.
void PlayerCoreInner::tellDelegate(const std::function<void(QXPlayerCoreDelegate&, QXPlayerCore&)>& fn) {
    platform::checkOnMainThread(__func__);
    // Loaded again for every callback: a delegate released meanwhile hears nothing.
    auto delegate = delegate_.lock();
    if (!delegate || !handle_) return;
    fn(*delegate, *handle_);
}

void PlayerCoreInner::setState(QXPlayerState state) {
    platform::checkOnMainThread(__func__);
    if (state == facts_.state()) return;
    assert(QXPlayerStateTransitionAllowed(facts_.state(), state) && "a state change the state machine does not draw");
    // Where asserts are compiled out, an undrawn transition is only logged and the new state still
    // takes effect.
    if (!QXPlayerStateTransitionAllowed(facts_.state(), state))
        platform::log::printf("[c%u][Core] 状态跳转不在状态机内: %lld → %lld", qxLogId_,
                              static_cast<long long>(facts_.state()), static_cast<long long>(state));
    facts_.setState(state);
    // Both copies of the state are stored before the delegate hears of it, so a callback that
    // reads the state sees the new value.
    backgroundPlaybackState_.store(state);
    tellDelegate([state](QXPlayerCoreDelegate& d, QXPlayerCore& core) { d.playerCoreDidChangeState(core, state); });
}

void PlayerCoreInner::notifyPosition() {
    const double position = facts_.position(), duration = facts_.duration();
    tellDelegate([=](QXPlayerCoreDelegate& d, QXPlayerCore& core) { d.playerCoreDidUpdatePosition(core, position, duration); });
}

QXSize PlayerCoreInner::currentViewportPx() const {
    // Without a view the size is empty; with one, bounds of 800x450 at scale 2 give 1600x900
    // pixels.
    if (!view_) return {};
    const QXSize bounds = view_->boundsSize();
    const double scale = view_->windowBackingScaleFactor().value_or(kScaleWithoutWindow);
    return {bounds.width * scale, bounds.height * scale};
}

void PlayerCoreInner::ensureDisplayLink() {
    if (displayLink_ || !view_) return;
    // The tick holds the core weakly, so the link does not keep it alive.
    std::weak_ptr<PlayerCoreInner> weak = weak_from_this();
    displayLink_ = view_->makeDisplayLink([weak](const platform::DisplayLinkTick& tick) {
        if (auto self = weak.lock()) self->playback_.renderTick(tick);
    });
    if (!displayLink_) {
        platform::log::printf("[c%u][Core] 无法创建显示链接 (display link), 需要 macOS 14 或更高版本; 播放将没有渲染节拍",
                              qxLogId_);
        return;
    }
    // The link starts paused; beginPlayback or a paused seek sets it running.
    displayLink_->setPaused(true);
}

QXVideoInfo PlayerCoreInner::statusVideoInfo() const {
    QXVideoInfo info;
    const double sar = facts_.media().sar > 0 ? facts_.media().sar : 1.0;
    // Only the width is stretched: 1440x1080 with a ratio of 4/3 reports 1920x1080.
    info.width = static_cast<std::int32_t>(std::lround(sar * facts_.media().width));
    info.height = facts_.media().height;
    // An odd number of turns swaps the sides after the stretch, so 1920x1080 becomes 1080x1920.
    if (facts_.media().turns % 2 == 1) std::swap(info.width, info.height);
    info.fps = facts_.media().videoFps;
    info.duration = facts_.duration();
    info.hasAudio = facts_.media().hasAudio ? 1 : 0;
    return info;
}

// Only reports the error; the player state stays as it is.
void PlayerCoreInner::failWithFFmpegError(int err, const std::string& operationKey) {
    tellDelegate([&](QXPlayerCoreDelegate& d, QXPlayerCore& core) {
        d.playerCoreDidFailWithError(core, readWarningError(err, operationKey));
    });
}

}  // namespace qx
