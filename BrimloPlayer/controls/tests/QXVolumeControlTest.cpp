// The volume control: the locked boost and its intent, unlocking mid-drag,
// the exit ramp, the boost track, the readout and its steps, and the slider's
// accessibility.
#include "ControlsTestSupport.hpp"
#include "controls/ControlBarPalette.hpp"
#include "controls/QXVolumeControl.hpp"

#include <cmath>
#include <limits>

using namespace platform::ui;

namespace {

// Puts one volume control into the test host and drives it with mouse events, so every test starts
// from a locked control at 100 %. The two callbacks are replaced by recorders, which lets a test
// tell a changed value apart from a sent action.
class QXVolumeControlTest : public ControlsTest {
protected:
    // Both lambdas capture this, so the recorders work only while the fixture lives. A test may
    // assign its own onBoostIntent, and must then count the intents itself.
    QXVolumeControlTest() : control_(std::make_shared<QXVolumeControl>()) {
        host_.contentView().addSubview(control_);
        control_->onBoostIntent = [this] { ++intents_; };
        control_->onAction = [this](QXVolumeControl& c) { actions_.push_back(c.volumePercent()); };
    }
    // Only x matters to these tests; y stays at 18. The normal track runs from x = 8 (0 %) to x =
    // 88 (100 %), so one point is 1.25 %: x = 48 gives (48 - 8) / 80 = 50 %.
    MouseEvent at(double x) const {
        MouseEvent e;
        e.locationInHost = {x, 18};
        return e;
    }
    void press(double x) { host_.mouseDown(at(x)); }
    void drag(double x) { host_.mouseDragged(at(x)); }
    void release(double x) { host_.mouseUp(at(x)); }
    std::string readout() const { return control_->statusLabel().text(); }

    std::shared_ptr<QXVolumeControl> control_;
    int intents_ = 0;
    // Holds the volume as it was when the action arrived, in order, so a test can check both how
    // many actions were sent and what each one carried.
    std::vector<double> actions_;
};

TEST_F(QXVolumeControlTest, LockedAtTheTopAPushPastTheEndAsksOncePerDrag) {
    EXPECT_EQ(control_->volumePercent(), 100);
    press(88);   // the end of the normal track
    drag(92);    // 4 points past it: still nothing
    EXPECT_EQ(intents_, 0);
    EXPECT_EQ(control_->volumePercent(), 100);
    // Five points past the end is enough to ask, while the four points of the step before were
    // not.
    drag(93);
    EXPECT_EQ(intents_, 1);
    EXPECT_TRUE(control_->isBoostPrompted());
    EXPECT_EQ(control_->hintChevronLow().opacity(), 1) << "the chevrons show the prompt";
    EXPECT_TRUE(control_->hintChevronHigh().animationForKey("hintRise")) << "they rise one after the other";
    drag(120);
    drag(95);
    EXPECT_EQ(intents_, 1) << "one intent per drag";
    EXPECT_EQ(control_->volumePercent(), 100);
    release(120);
    EXPECT_TRUE(control_->hintSweepLayer().animationForKey("sweep")) << "the sweep plays on release";
    EXPECT_EQ(control_->toolTip, "chrome.volume.boost.prompt");
    EXPECT_TRUE(actions_.empty());

    InterfaceSettings::setReduceMotion(true);
    // The sweep from the first drag would otherwise still be found by the check below. The second
    // drag also shows that the limit of one intent starts afresh with a new press.
    control_->hintSweepLayer().removeAllAnimations();
    press(88);
    drag(100);
    release(100);
    EXPECT_EQ(intents_, 2);
    EXPECT_FALSE(control_->hintSweepLayer().animationForKey("sweep")) << "no sweep with reduced motion";
}

TEST_F(QXVolumeControlTest, UnlockedMidDragTheAnchorMapsAndTheExitRampHolds) {
    // Unlocks from inside the callback, so the lock state changes while the control is still
    // handling the drag event that raised the intent.
    control_->onBoostIntent = [this] {
        ++intents_;
        control_->setBoostUnlocked(true);
    };
    press(88);
    drag(93);
    ASSERT_TRUE(control_->isBoostUnlocked());
    EXPECT_EQ(control_->volumePercent(), 100) << "the intent step applies no value";
    // The anchor is x = 93, where the intent fired, not the end of the normal track. The boost
    // track gives 400 % over 56 points, so 14 points add 100 %; measured from x = 88 the same
    // pointer would read about 236 %.
    drag(93 + 14);
    EXPECT_NEAR(control_->volumePercent(), 200, 1e-9) << "14 points right of the anchor add 100 %";
    EXPECT_TRUE(control_->isVisuallyExpanded());
    drag(90);
    EXPECT_EQ(control_->volumePercent(), 100) << "back below 100 %: the exit ramp";
    drag(140);
    EXPECT_EQ(control_->volumePercent(), 100) << "the ramp never climbs back into the boost";
    // The ramp began at x = 90 with 100 % and reaches 0 % at x = 8. The pointer at 49 is halfway,
    // (49 - 8) / 82 = 50 %, where the plain track would give 51.25 %.
    drag(49);
    EXPECT_NEAR(control_->volumePercent(), 50, 1e-9);
    release(49);
    EXPECT_TRUE(control_->isVisuallyExpanded());
    advance(0.19);
    EXPECT_FALSE(control_->isVisuallyExpanded()) << "collapses 0.18 s after release";
    EXPECT_EQ(actions_.back(), 50);
}

// A press that starts on an already unlocked control uses the fixed track mapping, without the
// anchor of a drag that unlocks on its way.
TEST_F(QXVolumeControlTest, UnlockedTheBoostTrackMapsFrom100To500) {
    control_->setBoostUnlocked(true);
    struct Case {
        double x;
        double percent;
    };
    // The boost part covers x = 88 to 144, so 28 points in are half of its 400 %, which gives 300
    // %. Positions beyond either end are held at the limits: 170 reads 500 % and 0 reads 0 %.
    for (const Case& c : {Case{88 + 28, 300}, Case{88 + 56, 500}, Case{170, 500}, Case{48, 50}, Case{0, 0}})
        EXPECT_NEAR(control_->percentAt(c.x), c.percent, 1e-9) << c.x;
    press(116);
    EXPECT_NEAR(control_->volumePercent(), 300, 1e-9);
    release(116);
    // 300 % fills half of the 56-point boost track, and the knob rides its end.
    EXPECT_NEAR(control_->boostFillLayer().bounds().width(), 28, 1e-9);
    EXPECT_NEAR(control_->knobLayer().frame().midX(), 88 + 28, 1e-9);
    control_->setCompact(true);
    // Compact shortens just the normal track: it ends at 8 + 44 = 52, and the boost track keeps
    // its 56 points, so 28 points further is again 300 %.
    EXPECT_NEAR(control_->percentAt(8 + 44 + 28), 300, 1e-9) << "compact: 44-point normal track";
}

TEST_F(QXVolumeControlTest, BoostedValuesTintAndDescribeThemselves) {
    control_->setBoostUnlocked(true);
    control_->setVolumePercent(105, false, false);
    EXPECT_EQ(readout(), "105%");
    EXPECT_EQ(control_->accessibilityValue, "105% \u00b7 chrome.volume.boost.active");
    EXPECT_EQ(control_->accessibilityHelp, "chrome.volume.boost.active");
    EXPECT_EQ(control_->accessibilityMaximum(), 500);
    const Color tint = *control_->statusLabel().digitSlots()[0].active().model().foregroundColor;
    // The share of the boost range in use, here 5 of 400, is raised to 0.8 and mapped onto 0.45 to
    // 1. At 105 % that makes about 0.467, so even a slight boost starts well up the heat scale.
    const double level = std::pow(5.0 / 400, 0.8) * 0.55 + 0.45;
    EXPECT_NEAR(tint.green, heatColor(level).green, 1e-9) << "the readout takes the heat colour";
    EXPECT_EQ(control_->knobLayer().model().colors.size(), 2u);
    EXPECT_NE(control_->knobLayer().model().colors[1], Color::white());
    control_->setVolumePercent(500, false, false);
    EXPECT_EQ(control_->accessibilityHelp, "chrome.volume.boost.max");
    EXPECT_TRUE(actions_.empty()) << "external changes never send the action";

    // Locking again drops the value to 100 % without the action.
    control_->setBoostUnlocked(false);
    EXPECT_EQ(control_->volumePercent(), 100);
    EXPECT_TRUE(actions_.empty());
    EXPECT_EQ(control_->accessibilityMaximum(), 100);
    // The lock takes effect on the value and the maximum at once, but the wider shape stays for a
    // moment and is gone by 0.33 s.
    advance(0.33);
    EXPECT_FALSE(control_->isVisuallyExpanded());
}

TEST_F(QXVolumeControlTest, ABigJumpAtThePressStepsTheReadout) {
    control_->setVolumePercent(20, false, false);
    // Lets the flash caused by the external change run out before the press.
    advance(2);
    // The jump is 60 points, from 20 to 80. The first step shows 62, which is 42 of the 60 points,
    // then 78 and 80 follow 0.045 s apart. The volume itself is already 80 at the press; the steps
    // concern the readout alone.
    press(8 + 64);  // 80 %
    EXPECT_EQ(control_->volumePercent(), 80);
    EXPECT_EQ(readout(), "20%") << "the steps run from the main queue";
    scheduler_.runDue();
    EXPECT_EQ(readout(), "62%");
    advance(0.045);
    EXPECT_EQ(readout(), "78%");
    advance(0.045);
    EXPECT_EQ(readout(), "80%");

    drag(8 + 40);  // 50 % while dragging: set at once
    EXPECT_EQ(readout(), "50%");
    release(8 + 40);
}

TEST_F(QXVolumeControlTest, ExternalChangesFlashTheReadout) {
    // Longer than the 0.9 s a flash lasts, so the readout is known to be hidden before the change
    // under test.
    advance(2);
    EXPECT_EQ(control_->statusContainer().opacity(), 0);
    control_->setVolumePercent(60, false, false);
    EXPECT_EQ(control_->statusContainer().opacity(), 1) << "flashed";
    advance(0.85);
    EXPECT_EQ(control_->statusContainer().opacity(), 1);
    advance(0.1);
    EXPECT_EQ(control_->statusContainer().opacity(), 0) << "gone 0.9 s after the change";

    // Hovering keeps it up.
    host_.mouseMoved(at(40));
    EXPECT_TRUE(control_->isHovering());
    // More than twice the length of a flash, so the opacity seen next comes from the hover and not
    // from the earlier change.
    advance(2);
    EXPECT_EQ(control_->statusContainer().opacity(), 1);
}

TEST_F(QXVolumeControlTest, ValuesAreCleanedAndDisabledInputIsIgnored) {
    control_->setVolumePercent(std::numeric_limits<double>::quiet_NaN(), true, true);
    EXPECT_EQ(control_->volumePercent(), 0);
    control_->setVolumePercent(HUGE_VAL, true, true);
    EXPECT_EQ(control_->volumePercent(), 0) << "infinity counts as 0 too";
    control_->setVolumePercent(700, true, true);
    EXPECT_EQ(control_->volumePercent(), 100) << "clamped while locked";
    // The calls above may have recorded actions of their own; the next check needs an empty list.
    actions_.clear();
    control_->setVolumePercent(100.00005, true, true);
    EXPECT_TRUE(actions_.empty()) << "a change of 0.0001 % or less is ignored";

    control_->setEnabled(false);
    // On an enabled control x = 20 would set (20 - 8) / 80 = 15 %, and the decrement below would
    // take off 5 %, so an unchanged 100 % shows that both were ignored.
    press(20);
    release(20);
    control_->accessibilityPerformDecrement();
    EXPECT_EQ(control_->volumePercent(), 100);
}

TEST_F(QXVolumeControlTest, AccessibilitySteps) {
    std::vector<std::pair<std::string, int>> spoken;
    host_.onAccessibilityAnnouncement = [&](const std::string& text, int priority) { spoken.emplace_back(text, priority); };
    EXPECT_EQ(control_->accessibilityRole, AccessibilityRole::slider);
    EXPECT_EQ(control_->accessibilityLabel, "chrome.volume.a11y.label");
    EXPECT_EQ(host_.accessibleViews(), (std::vector<View*>{control_.get()}));

    control_->accessibilityPerformDecrement();
    EXPECT_EQ(control_->volumePercent(), 95);
    EXPECT_EQ(control_->accessibilityValue, "95%");
    // Value, minimum, maximum and step. The maximum is 100 while the boost is locked.
    EXPECT_EQ(control_->accessibilityRange, (AccessibilityRange{95, 0, 100, 5}));
    control_->accessibilityPerformIncrement();
    EXPECT_EQ(control_->volumePercent(), 100);
    EXPECT_EQ(actions_, (std::vector<double>{95, 100}));

    // At the locked maximum there is nowhere to step to, so the increment takes the part of the
    // push past the end: it sends the intent, shows the prompt and announces it.
    control_->accessibilityPerformIncrement();
    EXPECT_EQ(intents_, 1);
    EXPECT_TRUE(control_->isBoostPrompted());
    ASSERT_EQ(spoken.size(), 1u);
    EXPECT_EQ(spoken[0], (std::pair<std::string, int>{"chrome.volume.boost.prompt", 90}));
    EXPECT_EQ(control_->accessibilityHelp, "chrome.volume.boost.prompt");
    control_->accessibilityPerformIncrement();
    EXPECT_EQ(intents_, 2) << "the second use only sends the intent again";
    EXPECT_EQ(spoken.size(), 1u);

    control_->setBoostUnlocked(true);
    // The same increment that asked for the boost a moment ago now moves the value, by the same
    // step of 5.
    control_->accessibilityPerformIncrement();
    EXPECT_EQ(control_->volumePercent(), 105);
}

}  // namespace
