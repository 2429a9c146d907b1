// A symbol button whose symbol spins a full turn when used (seek back and
// forward). The symbol lives in its own icon layer, so the spin rotates the
// drawn symbol and nothing else; quick repeated taps add their turns up.
// Main thread only.
#pragma once

#include "platform/ui/Controls.hpp"

#include <functional>
#include <memory>
#include <string>

class QXSpinIconButton : public platform::ui::Button {
public:
    QXSpinIconButton(const std::string& symbolName, const std::string& accessibilityLabel, double pointSize, double side);

    std::function<void(platform::ui::Button&, bool entered)> onHoverChanged;

    // Draws the symbol in the current tint and backing scale into the icon
    // layer; a name without a drawing leaves the layer as it was.
    void renderSymbol();
    // One additive full turn of the icon: +2π forward, −2π back.
    void spin(bool forward);

    platform::ui::Layer& iconLayer() const { return *iconLayer_; }
    bool isHovered() const { return hovered_; }

    void updateTrackingAreas() override;
    void mouseEntered(const platform::ui::MouseEvent&) override;
    void mouseExited(const platform::ui::MouseEvent&) override;
    void viewDidChangeBackingProperties() override;
    void setFrame(const platform::ui::Rect& frame) override;

    static constexpr double kSpinDuration = 0.35;

private:
    std::shared_ptr<platform::ui::TrackingArea> hoverArea_;
    std::shared_ptr<platform::ui::Layer> iconLayer_;
    std::shared_ptr<platform::ui::Layer> iconFill_;
    std::shared_ptr<platform::ui::Layer> iconStroke_;
    std::string symbolName_;
    double symbolSize_;
    bool hovered_ = false;
};
