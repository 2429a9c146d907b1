// The classic control bar behind the window's control-bar boundary: the bar
// of plain toolkit controls (QX_UI=legacy) is driven through six closures,
// and a presentation re-renders only the parts whose values changed since the
// last one: the playing state, the timeline (position, duration, rate) and the
// volume (percent, mute, boost). The first render sets all three.
//
// Made by the window's control bar when it installs the classic bar. Main thread.
#pragma once

#include "player/ChromePresentation.hpp"
#include "player/PlayerChromePresenting.hpp"

#include <functional>
#include <optional>

class LegacyChromeAdapter final : public PlayerChromePresenting {
public:
    struct Handlers {
        std::function<void(bool playing)> renderPlaying;
        std::function<void(double position, double duration, double rate)> renderTimeline;
        std::function<void(double percent, bool muted, VolumeBoostPresentation boost)> renderVolume;
        std::function<void()> show;
        std::function<void()> hide;
        std::function<void(const ChromeBounds& bounds)> layout;
    };

    explicit LegacyChromeAdapter(Handlers handlers) : handlers_(std::move(handlers)) {}

    void render(const ChromePresentation& presentation) override;
    void show() override;
    void hide() override;
    void layout(const ChromeBounds& bounds) override;

    const std::optional<ChromePresentation>& lastRenderedModel() const { return lastRenderedModel_; }

private:
    const Handlers handlers_;
    std::optional<ChromePresentation> lastRenderedModel_;
};
