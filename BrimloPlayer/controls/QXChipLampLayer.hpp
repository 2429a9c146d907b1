// The layer that draws one lamp frame: an orbiting ball with a fading trail,
// or a moon whose shadow slides off the disc as its light rises, with a warm
// glow and a rim that fades as it fills. 34 × 34 points, drawn at the
// screen's backing scale; implicit actions are off. Main thread only.
#pragma once

#include "platform/ui/Layer.hpp"
#include "player/QXChipLampModel.hpp"

#include <memory>

class QXChipLampLayer : public platform::ui::Layer {
public:
    static std::shared_ptr<QXChipLampLayer> make();

    QXChipLampModel::Kind kind = QXChipLampModel::Kind::moon;
    QXChipLampModel::Frame state;
    platform::ui::Color ballColor = platform::ui::Color::white(1, 0.32);
    // The system green until the driver gives its colour.
    platform::ui::Color trailColor = platform::ui::Color::rgb(0.196, 0.843, 0.294);
    // False draws the moon's disabled look.
    bool enabledLook = true;

    void drawLamp(platform::ui::DrawContext& ctx) const;

private:
    QXChipLampLayer();
    void drawOrbit(platform::ui::DrawContext& ctx, platform::ui::Point c) const;
    void drawMoon(platform::ui::DrawContext& ctx, platform::ui::Point c) const;
};
