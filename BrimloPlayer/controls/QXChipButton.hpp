// A chip: the small text button of the control bar (rate, motion, XDR) with
// corner radius 5. It shows a one-line title, plain or as full and compact
// attributed variants chosen by the width it has; it may carry a lamp (an
// animated indicator just before the title, run by a QXChipLampDriver) and a
// rolling numeric readout drawn over part of the title. Chips with a lamp
// answer a press with a shade and a slight shrink.
//
// The title is laid out in the bounds inset by 8 points left and right.
// Main thread only; made only through this constructor.
#pragma once

#include "controls/QXChipLampDriver.hpp"
#include "controls/QXRollingDigitLabel.hpp"
#include "platform/ui/Controls.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

class QXChipButton : public platform::ui::Button {
public:
    static constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);
    // Characters [location, location + length) of the title.
    struct Range {
        std::size_t location = kNotFound;
        std::size_t length = 0;
        bool operator==(const Range&) const = default;
    };
    struct AttributedTitleVariants {
        platform::ui::AttributedString full;
        platform::ui::AttributedString compact;
        double fullWidth = 0;
        double compactWidth = 0;
    };

    // A chip of that width and 20 points high.
    explicit QXChipButton(double width);

    // A plain title in the 11-point semibold digits font.
    void setTitle(const std::string& text, const platform::ui::Color& colour);
    // Full and compact titles under a change key: the key alone decides
    // whether anything changed. Without a compact title the full one serves.
    void setAttributedTitles(const platform::ui::AttributedString& full, const std::string& changeKey,
                             const std::optional<platform::ui::AttributedString>& compact = std::nullopt);
    // Re-chooses the full or compact title for the current width.
    void refreshTitleVariant();
    // The width the chip asks for: at least preferred, at most maximum.
    double fittingWidth(double preferred, double maximum) const;
    void positionLamp();
    void layoutReadout();
    // Shows, changes or removes (no text, or a range without location) the readout.
    void setReadout(const std::optional<std::string>& text, Range range, const platform::ui::Color& colour, bool animated);
    void setPressedVisual(bool pressed);
    // Makes the lamp (once, right after creation); the chip must be owned by a shared pointer.
    void attachLamp(QXChipLampModel::Kind kind);

    QXChipLampDriver* lamp() const { return lamp_.get(); }
    QXRollingDigitLabel* readoutLabel() const { return readoutLabel_.get(); }
    platform::ui::Layer* pressShade() const { return pressShade_.get(); }
    const std::string& lastText() const { return lastText_; }
    const platform::ui::Color& textColor() const { return textColor_; }
    double measuredTextWidth() const { return measuredTextWidth_; }
    const std::optional<AttributedTitleVariants>& attributedTitleVariants() const { return variants_; }
    std::optional<bool> usingCompactAttributedTitle() const { return usingCompact_; }
    Range readoutRange() const { return readoutRange_; }

    static platform::ui::Font titleFont();
    // Width of the lamp's "●" place holder, measured once per process.
    static double lampDotWidth();

    platform::ui::Rect titleRect() const override;
    void setAttributedTitle(const platform::ui::AttributedString& title) override;
    void setFrame(const platform::ui::Rect& frame) override;
    void updateTrackingAreas() override;
    void mouseEntered(const platform::ui::MouseEvent& e) override;
    void mouseExited(const platform::ui::MouseEvent& e) override;
    void viewDidChangeBackingProperties() override;
    void viewDidMoveToHost() override;
    void viewDidHide() override;

protected:
    void setHighlighted(bool highlighted) override;

private:
    double textStart(const platform::ui::Rect& titleRect) const;
    void setReadoutScale(double scale);

    std::string lastText_;
    platform::ui::Color textColor_ = platform::ui::Color::white();
    std::optional<AttributedTitleVariants> variants_;
    std::optional<bool> usingCompact_;
    double measuredTextWidth_ = 0;
    std::shared_ptr<QXChipLampDriver> lamp_;
    std::shared_ptr<platform::ui::TrackingArea> lampHoverArea_;
    std::shared_ptr<platform::ui::Layer> pressShade_;
    bool pressedVisual_ = false;
    std::shared_ptr<QXRollingDigitLabel> readoutLabel_;
    std::string readoutText_;
    Range readoutRange_;
};
