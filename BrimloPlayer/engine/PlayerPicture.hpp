// The engine's picture role: how the picture is shaped (aspect, crop,
// rotation, mirror), the display it goes to (HDR, EDR headroom, XDR, screen
// changes, visibility, the window-drag effect), frame interpolation and
// screenshots of the picture on screen. Main thread.
#pragma once

#include "engine/PlayerLayer.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class PlayerPicture {
public:
    virtual ~PlayerPicture() = default;

    virtual void clearVideoSurface() = 0;
    virtual void setForcedAspect(double aspect) = 0;
    virtual void setCropAspect(double aspect) = 0;
    virtual void setRotation(int degrees) = 0;
    virtual void setMirror(int mirror) = 0;

    virtual std::optional<std::string> hdrDescription() const = 0;
    virtual std::optional<std::string> hdrDetailDescription() const = 0;
    virtual bool displayEDRCapable() const = 0;
    virtual double displayEDRHeadroom() const = 0;
    virtual bool xdrAvailable() const = 0;
    virtual bool xdrEnabled() const = 0;
    virtual void setXdrEnabled(bool enabled) = 0;
    // The view's window moved to another screen or the screens changed: the
    // engine reads the host view's screen values again.
    virtual void displayScreenChanged() = 0;
    virtual void setWindowVisibleForRendering(bool visible) = 0;
    virtual void notePausedLayoutChange() = 0;
    virtual void prewarmWindowDragEffect() = 0;
    // Anchor in drawable pixels from the top-left corner.
    virtual void setWindowDragEffectStrength(float blurStrength, float colorStrength, PixelSize anchorPx) = 0;
    // With a presented frame: PNG bytes later on the main queue (none when
    // encoding failed); without one: none at once, on the calling thread.
    virtual void captureScreenshotPNGWithCompletion(
        std::function<void(std::optional<std::vector<std::uint8_t>>)> completion) = 0;

    virtual int frameInterpolationMode() const = 0;  // 0 off, 1 doubling
    virtual void setFrameInterpolationMode(int mode) = 0;
    virtual bool frameInterpolationAvailable() const = 0;
    virtual bool frameInterpolationActive() const = 0;
    virtual bool frameInterpolationContentBypassed() const = 0;
    virtual double frameInterpolationCoverage() const = 0;
    virtual std::string frameInterpolationStatus() const = 0;
    virtual std::string frameInterpolationUnavailableDescription() const = 0;
    virtual double presentedFrameRate() const = 0;
    virtual void setMotionCompareEnabled(bool enabled) = 0;
};
