// The time bubble over the progress bar: a rounded label with the time under
// the pointer and, over a damaged stretch, the damage state in the band's
// colour. Passive: the control bar shows, places and hides it; it takes no
// pointer events. Main thread only; made only through its constructor.
#pragma once

#include "platform/ui/Controls.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class QXHoverBubble : public platform::ui::View {
public:
    struct StateLabels {
        std::string partial;
        std::string none;
    };

    QXHoverBubble();

    // The localized suffixes, filled once by the control bar.
    StateLabels stateLabels;

    // Text and colour for the damage class (0 none, else a QXDamageBand class)
    // at time t; answers the width the bubble needs (it is 24 points high).
    double update(std::int32_t damageClass, double seconds);

    platform::ui::Label& label() const { return *label_; }
    const std::string& lastText() const { return lastText_; }

    void setFrame(const platform::ui::Rect& frame) override;
    View* hitTest(platform::ui::Point) override { return nullptr; }

private:
    void centreLabel();
    std::shared_ptr<platform::ui::Label> label_;
    std::string lastText_;
    std::optional<double> lastSecond_;
    std::int32_t lastState_ = 0;
};
