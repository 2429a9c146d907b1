// A plain symbol button of the control bar (mute, full screen): 17-point
// symbols in a square with corner radius 8, tinted iconTint at rest and
// primaryText under the pointer. Hover is reported to onHoverChanged when the
// bar installed one (its glow), otherwise the button lights its own background.
// Main thread only.
#pragma once

#include "platform/ui/Controls.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

class QXIconButton : public platform::ui::Button {
public:
    QXIconButton(const std::string& symbolName, double pointSize, double side);

    std::function<void(platform::ui::Button&, bool entered)> onHoverChanged;

    // Replaces the symbol unless the same name and size are shown already.
    void setSymbol(const std::string& name, double pointSize);
    // Whether the last symbol set has a drawing.
    bool hasImage() const { return hasImage_; }

    void updateTrackingAreas() override;
    void mouseEntered(const platform::ui::MouseEvent&) override;
    void mouseExited(const platform::ui::MouseEvent&) override;

private:
    std::shared_ptr<platform::ui::TrackingArea> hoverArea_;
    std::optional<std::pair<std::string, double>> symbolKey_;
    bool hasImage_ = false;
};

// Hover feedback shared by the control bar's buttons: the bar's closure, or
// the button's own background.
void reportButtonHover(platform::ui::Button& button, const std::function<void(platform::ui::Button&, bool)>& onHoverChanged,
                       bool entered);
