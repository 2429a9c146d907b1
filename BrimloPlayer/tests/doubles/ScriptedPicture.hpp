// The engine's picture role answered from plain fields, for the window's
// collaborators that take only that role; counts the screenshots asked of
// it. Main thread.
#pragma once

#include "engine/PlayerPicture.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Keeps just the two settings that have both a setter and a getter here, XDR and the interpolation
// mode, so a value written through the interface reads back unchanged. The other setters drop
// their arguments, and the remaining queries give fixed answers that describe a display without
// EDR and an engine without frame interpolation. Nothing is locked, so the fields and the calls
// must stay on one thread.
class ScriptedPicture : public PlayerPicture {
public:
    // What a screenshot answers (none: no picture presented yet), at once.
    std::optional<std::vector<std::uint8_t>> screenshotPNG;
    int screenshotRequests = 0;
    int interpolationModeValue = 0;
    bool xdrEnabledValue = false;

    void clearVideoSurface() override {}
    void setForcedAspect(double) override {}
    void setCropAspect(double) override {}
    void setRotation(int) override {}
    void setMirror(int) override {}
    std::optional<std::string> hdrDescription() const override { return std::nullopt; }
    std::optional<std::string> hdrDetailDescription() const override { return std::nullopt; }
    bool displayEDRCapable() const override { return false; }
    double displayEDRHeadroom() const override { return 1.0; }
    bool xdrAvailable() const override { return false; }
    bool xdrEnabled() const override { return xdrEnabledValue; }
    // Stored although xdrAvailable() answers false, so a test sees the request itself and not a
    // result filtered by availability.
    void setXdrEnabled(bool enabled) override { xdrEnabledValue = enabled; }
    void displayScreenChanged() override {}
    void setWindowVisibleForRendering(bool) override {}
    void notePausedLayoutChange() override {}
    void prewarmWindowDragEffect() override {}
    void setWindowDragEffectStrength(float, float, PixelSize) override {}
    void captureScreenshotPNGWithCompletion(
        std::function<void(std::optional<std::vector<std::uint8_t>>)> completion) override {
        ++screenshotRequests;
        // Runs before the call returns, so the caller must be ready for its completion while still
        // inside its own request. The count is already raised by then, and it is raised for an
        // empty completion too.
        if (completion) completion(screenshotPNG);
    }
    int frameInterpolationMode() const override { return interpolationModeValue; }
    void setFrameInterpolationMode(int mode) override { interpolationModeValue = mode; }
    bool frameInterpolationAvailable() const override { return false; }
    bool frameInterpolationActive() const override { return false; }
    bool frameInterpolationContentBypassed() const override { return false; }
    double frameInterpolationCoverage() const override { return 0; }
    std::string frameInterpolationStatus() const override { return {}; }
    std::string frameInterpolationUnavailableDescription() const override { return {}; }
    double presentedFrameRate() const override { return 0; }
    void setMotionCompareEnabled(bool) override {}
};
