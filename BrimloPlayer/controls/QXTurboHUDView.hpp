// The turbo heads-up overlay at the top centre of the video: while the turbo
// key's hold is being recognised a thin orange line grows where the pill will
// be (charging); when turbo engages a dark pill springs open with chevrons
// streaming through it and the speed in rolling digits (active); when turbo
// ends the content slides out and the pill fades (dismissing). A hold released
// too early retracts the line.
//
// The player window creates it on first need, calls the four operations on the
// main thread and places it on every layout while it shows. It never takes the
// pointer. Completions and the delayed digit roll check the phase first, so a
// newer call is never undone by an older animation's end.
#pragma once

#include "platform/ui/View.hpp"

#include <array>
#include <memory>
#include <string>

class QXRollingDigitLabel;

class QXTurboHUDView : public platform::ui::View {
public:
    enum class Phase { idle, charging, active, dismissing };

    static std::shared_ptr<QXTurboHUDView> make();

    // The hold threshold timer has started.
    void beginCharging(double rate);
    // The hold ended before the threshold.
    void retract();
    // Turbo engaged: from is the rate before turbo, to the rate now playing.
    void unfold(double from, double to);
    // Turbo ended.
    void vent();
    // Centres the pill 24 points below the top of the content area (topInset
    // below the superview's top); nothing before a rate was measured.
    void placePill(const platform::ui::Rect& superviewBounds, double topInset);

    platform::ui::View* hitTest(platform::ui::Point) override { return nullptr; }
    void viewDidChangeBackingProperties() override;

    Phase phase() const { return phase_; }
    double pillWidth() const { return pillWidth_; }
    double textWidth() const { return textWidth_; }
    platform::ui::Layer& pill() const { return *pill_; }
    platform::ui::Layer& line() const { return *line_; }
    platform::ui::Layer& flow() const { return *flow_; }
    platform::ui::Layer& chevron(std::size_t i) const { return *chevrons_.at(i); }
    QXRollingDigitLabel& digits() const { return *digits_; }

    // Points per second the chevrons stream at a rate (18 at or below 1×, 36 at 2×).
    static double chevronSpeed(double rate);

    static constexpr double kPillHeight = 32;
    static constexpr double kTopGap = 24;
    static constexpr double kChargeDuration = 0.25;
    static constexpr double kRetractDuration = 0.1;
    static constexpr double kVentDuration = 0.16;
    static constexpr double kFadeDuration = 0.15;
    static constexpr double kDigitsDelay = 0.06;

private:
    QXTurboHUDView();
    void measure(double rate);
    void resetLayers();
    void startFlow(double rate);

    Phase phase_ = Phase::idle;
    std::shared_ptr<platform::ui::Layer> pill_;
    std::shared_ptr<platform::ui::Layer> line_;
    std::shared_ptr<platform::ui::Layer> flow_;
    std::array<std::shared_ptr<platform::ui::Layer>, 3> chevrons_;
    std::shared_ptr<QXRollingDigitLabel> digits_;
    double pillWidth_ = 0;
    double textWidth_ = 0;
    double topInset_ = 0;  // the window's last, reused when unfold places the pill
};
