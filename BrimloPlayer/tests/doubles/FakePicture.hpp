// The engine's picture role scripted for tests: records the calls that
// change the surface, the screenshots and the comparison view, counts the
// window's display notes and answers getters from plain fields. FakePicture
// stands alone for collaborators that take only this role;
// FakePictureOf<Roles> adds it to a class deriving from PlayerPicture (the
// fake engine is made that way). Main thread.
#pragma once

#include "doubles/FakeCallLog.hpp"
#include "engine/PlayerPicture.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

template <class Roles>
class FakePictureOf : public Roles, public virtual FakeCallLog {
public:
    // What a screenshot answers (none: no picture presented yet), at once.
    std::optional<std::vector<std::uint8_t>> screenshotPNG;
    int interpolationModeValue = 0;
    bool xdrEnabledValue = false;
    int displayScreenChangedCount = 0;
    std::optional<bool> windowVisibleForRendering;
    int layoutChanges = 0;  // notePausedLayoutChange calls
    struct DragEffect {
        float blur;
        float color;
        PixelSize anchor;
    };
    std::vector<DragEffect> dragEffects;
    int dragEffectPrewarms = 0;

    void clearVideoSurface() override { calls.push_back("clearVideoSurface"); }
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
    void setXdrEnabled(bool enabled) override { xdrEnabledValue = enabled; }
    void displayScreenChanged() override { ++displayScreenChangedCount; }
    void setWindowVisibleForRendering(bool visible) override { windowVisibleForRendering = visible; }
    void notePausedLayoutChange() override { ++layoutChanges; }
    void prewarmWindowDragEffect() override { ++dragEffectPrewarms; }
    void setWindowDragEffectStrength(float blur, float color, PixelSize anchor) override {
        dragEffects.push_back({blur, color, anchor});
    }
    void captureScreenshotPNGWithCompletion(
        std::function<void(std::optional<std::vector<std::uint8_t>>)> completion) override {
        calls.push_back("captureScreenshotPNG");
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
    void setMotionCompareEnabled(bool on) override { calls.push_back(on ? "compare on" : "compare off"); }
};

using FakePicture = FakePictureOf<PlayerPicture>;
