// What a control bar asks of its player window, and what it asks the window
// for: closures and providers the window sets on the bar. Each is optional; a
// bar calls only those that are set. Main thread, like the bar.
#pragma once

#include "engine/PresentedImage.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <utility>

struct QXDamageSnapshot;
struct QXThumbDustSnapshot;

struct ChromeControlActions {
    // Seek track. Times are in seconds of media.
    std::function<void(double seconds)> onScrubBegan;
    std::function<void(double seconds)> onScrubCoarse;
    std::function<void(double seconds, bool precise)> onScrubEnded;
    std::function<void(double seconds)> onHoverTime;
    std::function<void(double seconds)> onHoverPreviewRequest;
    std::function<void(double seconds)> onHoverPreviewCommit;
    std::function<void()> onHoverExit;
    std::function<void(double deltaSeconds)> onSeekRelative;

    // Volume in percent (0 to 500); the request to go above 100 %.
    std::function<void(double percent)> onVolume;
    std::function<void()> onVolumeBoostIntent;
    std::function<void(double rate)> onRateSelected;

    std::function<void()> onPlayPause;
    std::function<void()> onMute;
    std::function<void()> onFullscreen;
    std::function<void()> onMotionSmoothingToggle;
    std::function<void()> onXDRToggle;

    // The hover preview nearest a time, and whether it was taken exactly there.
    std::function<std::optional<std::pair<std::shared_ptr<const PresentedImage>, bool>>(double seconds)>
        previewImageProvider;
    std::function<std::shared_ptr<const QXThumbDustSnapshot>()> dustSnapshotProvider;
    std::function<std::shared_ptr<const QXDamageSnapshot>()> damageSnapshotProvider;
    // The media duration in seconds (0 without media).
    std::function<double()> durationProvider;
};

// The volume control's two boost facts, read and set by the window: the user
// asked once to go above 100 % (a second request unlocks), and volumes up to
// 500 % are allowed.
struct VolumeControlBoostState {
    bool boostPrompted = false;
    bool boostUnlocked = false;
    bool operator==(const VolumeControlBoostState&) const = default;
};
