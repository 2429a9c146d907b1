// The turbo overlay on virtual time: its phases under every call, completions
// that never undo a newer call, the chevron speed by rate, the pill's place,
// reduce motion, and clicks passing through.
#include "ControlsTestSupport.hpp"
#include "controls/ControlBarPalette.hpp"
#include "controls/QXRollingDigitLabel.hpp"
#include "controls/QXTurboHUDView.hpp"
#include "platform/ui/Animation.hpp"

using namespace platform::ui;
using Phase = QXTurboHUDView::Phase;

namespace {

class QXTurboHUDViewTest : public ControlsTest {
protected:
    QXTurboHUDViewTest() {
        // The expected pill positions below are worked out from this size.
        host_.setSize({640, 360});
        hud_ = QXTurboHUDView::make();
        host_.contentView().addSubview(hud_);
    }
    // Runs frames across `seconds` so animations end and completions run.
    void run(double seconds) {
        for (double t = 0; t < seconds; t += 1.0 / 60) {
            advance(1.0 / 60);
            frame();
        }
    }
    std::shared_ptr<QXTurboHUDView> hud_;
};

TEST_F(QXTurboHUDViewTest, PhasesFollowTheCalls) {
    // One call, the time to run after it, and the state expected at the end of that time. An empty
    // call only lets time pass, which shows what a completion does by itself.
    struct Step {
        const char* call;
        double wait;
        Phase phase;
        bool hidden;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"early release retracts the line, then hides",
         {{"charge", 0.1, Phase::charging, false}, {"retract", 0, Phase::idle, false}, {"", 0.2, Phase::idle, true}}},
        {"retract while active does nothing",
         {{"unfold", 0.1, Phase::active, false}, {"retract", 0.3, Phase::active, false}}},
        {"vent while charging retracts",
         {{"charge", 0.05, Phase::charging, false}, {"vent", 0.2, Phase::idle, true}}},
        {"vent dismisses, its completion hides",
         {{"unfold", 0.5, Phase::active, false}, {"vent", 0.05, Phase::dismissing, false}, {"", 0.3, Phase::idle, true}}},
        {"unfold within the vent keeps the pill",
         {{"unfold", 0.5, Phase::active, false}, {"vent", 0.08, Phase::dismissing, false},
          {"unfold", 0.4, Phase::active, false}}},
        {"charge within a retract keeps the line",
         {{"charge", 0.1, Phase::charging, false}, {"retract", 0.03, Phase::idle, false},
          {"charge", 0.3, Phase::charging, false}}},
        {"vent when idle does nothing", {{"vent", 0.2, Phase::idle, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new overlay for each case, so that no phase or pending completion carries over from
        // the one before.
        hud_ = QXTurboHUDView::make();
        host_.contentView().addSubview(hud_);
        for (const auto& s : c.steps) {
            const std::string call = s.call;
            if (call == "charge") hud_->beginCharging(2);
            if (call == "retract") hud_->retract();
            if (call == "unfold") hud_->unfold(1, 2);
            if (call == "vent") hud_->vent();
            // Where a call interrupts a vent or retract, the wait after it is long enough for the
            // old completion to come due. If that still took effect, the overlay would be hidden
            // or idle here.
            run(s.wait);
            EXPECT_EQ(hud_->phase(), s.phase) << "after " << call;
            EXPECT_EQ(hud_->isHidden(), s.hidden) << "after " << call;
        }
        // Phase and visibility alone would miss a pill left half faded by the interrupted vent, so
        // the opacities are checked too.
        if (hud_->phase() == Phase::active) {
            EXPECT_DOUBLE_EQ(opacityNow(hud_->pill()), 1) << "the pill shows fully";
            EXPECT_DOUBLE_EQ(opacityNow(hud_->digits()), 1) << "an old vent leaves the readout alone";
        }
        hud_->removeFromSuperview();
    }
}

TEST_F(QXTurboHUDViewTest, DigitsRollFromTheOldRateUnlessVentedFirst) {
    hud_->unfold(1, 2);
    EXPECT_EQ(hud_->digits().text(), rateText(1)) << "starts at the rate before turbo";
    // The accessibility value is the turbo rate at once, while the digits still show the old rate.
    EXPECT_EQ(hud_->accessibilityValue, rateText(2));
    run(0.1);
    EXPECT_EQ(hud_->digits().text(), rateText(2)) << "rolls to the turbo rate";

    // The vent follows before any time has passed, so the change to 4 is still pending and has to
    // be dropped. The wait is the same 0.1 s that was enough for the roll above.
    hud_->unfold(1, 4);
    hud_->vent();
    run(0.1);
    EXPECT_EQ(hud_->digits().text(), rateText(1)) << "no roll after the turbo ended";
}

TEST_F(QXTurboHUDViewTest, ChevronsStreamFasterAtHigherRates) {
    // The speed is 18 points per second times the rate, but at least 18: a rate of 0.5 gives 18
    // and not 9, and a rate of 5 gives 90.
    for (const auto& [rate, speed] : std::vector<std::pair<double, double>>{{0.5, 18}, {1, 18}, {2, 36}, {5, 90}}) {
        SCOPED_TRACE(rate);
        EXPECT_DOUBLE_EQ(QXTurboHUDView::chevronSpeed(rate), speed);
        // The overlay stays active between rounds, so unfolding again has to replace the endless
        // animations with ones of the new speed.
        hud_->unfold(1, rate);
        const auto x = hud_->chevron(0).animationForKey("flowX");
        ASSERT_TRUE(x);
        // One pass covers 41 points: at rate 2 it takes 41 / 36, about 1.14 s, and chevron 2 is 22
        // / 36, about 0.61 s, ahead in its cycle.
        EXPECT_NEAR(x->duration, 41 / speed, 1e-9);
        EXPECT_EQ(x->repeatCount, kRepeatForever);
        EXPECT_NEAR(hud_->chevron(2).animationForKey("flowA")->timeOffset, 2 * 11 / speed, 1e-9)
            << "chevrons follow each other 11 points apart";
    }
}

TEST_F(QXTurboHUDViewTest, PlacesThePillAtTheTopCentre) {
    hud_->setFrame({5, 6, 7, 8});
    hud_->placePill(host_.contentView().bounds(), 0);
    EXPECT_EQ(hud_->frame(), (Rect{5, 6, 7, 8})) << "nothing measured yet: the view stays";

    hud_->unfold(1, 2);
    const double w = hud_->pillWidth();
    // Of the 64 points beside the text, 50 lie to the left of the digits, as their frame below
    // shows, and 14 to the right, plus what rounding up adds.
    EXPECT_EQ(w, std::ceil(hud_->textWidth() + 64));
    hud_->placePill(host_.contentView().bounds(), 28);
    // The y axis points up, so the pill's 32 points, a margin of 24 and the inset of 28 are taken
    // from the top edge: 360 - 84 = 276.
    EXPECT_EQ(hud_->frame(), (Rect{std::round((640 - w) / 2), 360 - 32 - 24 - 28, w, 32}));
    EXPECT_EQ(hud_->pill().bounds(), (Rect{0, 0, w, 32}));
    EXPECT_EQ(hud_->digits().frame(), (Rect{50, 6, hud_->textWidth(), 20}));
    hud_->vent();
    hud_->unfold(1, 2);
    EXPECT_EQ(hud_->frame().origin.y, 360 - 32 - 24 - 28) << "unfold keeps the window's last top inset";
}

TEST_F(QXTurboHUDViewTest, ReduceMotionShowsTheEndStatesAtOnce) {
    InterfaceSettings::setReduceMotion(true);
    hud_->beginCharging(2);
    // No time is run in this test: each state has to be there as soon as the call returns.
    EXPECT_FALSE(hud_->line().hasAnimations()) << "charging draws nothing";
    hud_->retract();
    EXPECT_TRUE(hud_->isHidden());

    hud_->unfold(1, 3);
    EXPECT_EQ(hud_->digits().text(), rateText(3));
    EXPECT_FALSE(hud_->pill().hasAnimations());
    // The chevrons stand still here: two are placed 10 points apart and the third is hidden.
    EXPECT_DOUBLE_EQ(hud_->chevron(0).position().x, 4);
    EXPECT_DOUBLE_EQ(hud_->chevron(1).position().x, 14);
    EXPECT_DOUBLE_EQ(hud_->chevron(2).opacity(), 0);
    // With no animation to wait for, vent goes straight to idle without stopping at dismissing.
    hud_->vent();
    EXPECT_EQ(hud_->phase(), Phase::idle);
    EXPECT_TRUE(hud_->isHidden());
}

TEST_F(QXTurboHUDViewTest, NothingRunsOnceDismissedAndClicksPassThrough) {
    auto below = std::make_shared<View>();
    below->setFrame(host_.contentView().bounds());
    // Placed under the overlay and filling the host, so the hit test finds it only if the overlay
    // lets the point through. The point tested is the middle of the pill, 16 being half its
    // height.
    host_.contentView().addSubviewBelow(below, hud_.get());
    hud_->unfold(1, 2);
    hud_->placePill(host_.contentView().bounds(), 0);
    const Rect f = hud_->frame();
    EXPECT_EQ(host_.hitTest({f.origin.x + f.size.width / 2, f.origin.y + 16}), below.get());
    hud_->vent();
    run(0.4);
    const std::vector<const Layer*> layers = {&hud_->pill(),      &hud_->line(),      &hud_->flow(), &hud_->digits(),
                                              &hud_->chevron(0), &hud_->chevron(1), &hud_->chevron(2)};
    // The chevron animations repeat forever and would not end by themselves, so the dismissal has
    // to remove them.
    for (std::size_t i = 0; i < layers.size(); ++i) EXPECT_FALSE(layers[i]->hasAnimations()) << i;
}

}  // namespace
