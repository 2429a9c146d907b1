// A host view with no screen and no display link, for fake player cores that
// never draw (tests that only ask a core whether playback is busy).
#pragma once

#include "engine/PlayerHostView.hpp"

class NullHostView : public PlayerHostView {
public:
    PlayerLayer& metalLayer() override { return layer; }
    double backingScaleFactor() const override { return 1.0; }
    PixelSize drawablePixelSize() const override { return {}; }
    std::optional<ScreenValues> screenValues() const override { return std::nullopt; }
    std::shared_ptr<platform::DisplayLink> makeDisplayLink(platform::DisplayLink::Callback) override { return nullptr; }
    PlayerLayer layer;
};
