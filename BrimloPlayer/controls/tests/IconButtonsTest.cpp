// The icon, spin and play/pause buttons: symbols, hover, the morph and the
// turbo phases; and their accessibility.
#include "ControlsTestSupport.hpp"
#include "controls/ControlBarPalette.hpp"
#include "controls/QXIconButton.hpp"
#include "controls/QXPlayPauseButton.hpp"
#include "controls/QXSpinIconButton.hpp"

#include <numbers>

using namespace platform::ui;

namespace {
// Drives the three button kinds through the calls and mouse events the bar would use, then reads
// the layers' stored values and the animations under their keys. Stored values change at once
// while an animation carries the look there, so many checks come in pairs: the target on the layer
// and the motion by its key. Time moves only through advance, so a test can look into the middle
// of a turn. The turbo tests rely on the order of phases, since the phase being left decides how
// the next one starts.
constexpr double kPi = std::numbers::pi;

class IconButtonsTest : public ControlsTest {
protected:
    // Fills in just the position; the host finds the view under it.
    MouseEvent at(Point p) const {
        MouseEvent e;
        e.locationInHost = p;
        return e;
    }
};

TEST_F(IconButtonsTest, IconButtonReplacesItsSymbolOnlyWhenItChanges) {
    auto mute = std::make_shared<QXIconButton>("speaker.wave.2.fill", 17, 32);
    EXPECT_TRUE(mute->hasImage());
    EXPECT_EQ(mute->frame(), (Rect{0, 0, 32, 32}));
    EXPECT_EQ(mute->layer().cornerRadius(), 8);
    EXPECT_EQ(mute->contentTintColor(), OptionalColor(ControlBarPalette::iconTint()));
    const auto path = mute->imageLayer().path();
    mute->imageLayer().setPath(std::nullopt);  // a marker: a real replacement would put the path back
    mute->setSymbol("speaker.wave.2.fill", 17);
    EXPECT_FALSE(mute->imageLayer().path()) << "same name and size: the image is not replaced";
    // The path is still the empty marker at this point, so finding one again proves that the size
    // counts towards the comparison.
    mute->setSymbol("speaker.wave.2.fill", 20);
    EXPECT_TRUE(mute->imageLayer().path()) << "another size replaces it";

    // An unknown name clears the image that was there instead of keeping the old one.
    mute->setSymbol("no.such.symbol", 17);
    EXPECT_FALSE(mute->hasImage());
    EXPECT_FALSE(mute->imageLayer().path()) << "an unknown name gives no image";
}

TEST_F(IconButtonsTest, HoverTintsOrReportsToTheBar) {
    auto full = std::make_shared<QXIconButton>("arrow.up.left.and.arrow.down.right", 17, 32);
    full->setFrame({10, 10, 32, 32});
    host_.contentView().addSubview(full);
    host_.mouseMoved(at({20, 20}));
    EXPECT_EQ(full->layer().backgroundColor(), OptionalColor(ControlBarPalette::hoverGlow())) << "no closure: own background";
    EXPECT_EQ(full->contentTintColor(), OptionalColor(ControlBarPalette::primaryText()));
    // The button covers 10 to 42 in both directions, so this point leaves it and must undo both
    // the background and the tint.
    host_.mouseMoved(at({200, 80}));
    EXPECT_FALSE(full->layer().backgroundColor());
    EXPECT_EQ(full->contentTintColor(), OptionalColor(ControlBarPalette::iconTint()));

    std::vector<bool> reported;
    // Each crossing reports once, true on entry and false on exit.
    full->onHoverChanged = [&](Button&, bool entered) { reported.push_back(entered); };
    host_.mouseMoved(at({20, 20}));
    host_.mouseMoved(at({200, 80}));
    EXPECT_EQ(reported, (std::vector<bool>{true, false}));
    EXPECT_FALSE(full->layer().backgroundColor()) << "the bar's glow instead of the button's own";
}

TEST_F(IconButtonsTest, SpinTurnsAddUpAndUnknownSymbolsLeaveTheIcon) {
    auto back = std::make_shared<QXSpinIconButton>("gobackward.5", "Back", 17, 32);
    host_.contentView().addSubview(back);
    EXPECT_EQ(back->accessibilityLabel, "Back");
    EXPECT_EQ(back->iconLayer().position(), (Point{16, 16}));
    // The turns begin at 0, 0.05 and 0.10 s, so at the reading they are 0.15, 0.10 and 0.05 s old.
    // Each has to add its angle to the others; if a new turn replaced the last, the sum would stay
    // small.
    for (int i = 0; i < 3; ++i) {
        back->spin(false);
        advance(0.05);
    }
    // Three overlapping turns: together further round than the first alone
    // (0.15 s into its 0.35 s, under half a turn).
    EXPECT_TRUE(back->iconLayer().hasRunningAnimations());
    const double r = numberOf(back->iconLayer().presentationValue("transform.rotation.z"));
    EXPECT_LT(r, -kPi * 1.1) << "additive turns backwards";
    // All turns have ended by now, and the icon must be back at 0 with no angle left over.
    advance(1);
    EXPECT_NEAR(numberOf(back->iconLayer().presentationValue("transform.rotation.z")), 0, 1e-9);

    const Rect before = back->iconLayer().bounds();
    auto unknown = std::make_shared<QXSpinIconButton>("no.such.symbol", "x", 17, 32);
    EXPECT_EQ(unknown->iconLayer().bounds(), Rect{}) << "nothing drawn for an unknown name";
    // Shows that a known symbol does have a size, so the empty bounds above mean something.
    EXPECT_FALSE(before.isEmpty());
}

TEST_F(IconButtonsTest, PlayToPauseTurnsWithAnOvershoot) {
    auto play = std::make_shared<QXPlayPauseButton>(44);
    host_.contentView().addSubview(play);
    EXPECT_EQ(play->accessibilityLabel, "menu.play");
    EXPECT_EQ(play->iconContainer().bounds(), (Rect{0, 0, 16, 19}));
    play->showsPause = true;
    // The flag by itself moves nothing; applyShape compares nothing on screen until it is called,
    // and true asks for the animated change.
    play->applyShape(true);
    const auto spin = std::dynamic_pointer_cast<const KeyframeAnimation>(play->iconContainer().animationForKey("spin"));
    ASSERT_TRUE(spin);
    ASSERT_EQ(spin->values.size(), 3u);
    EXPECT_DOUBLE_EQ(numberOf(spin->values[0]), 0);
    // The turn goes 8 percent too far and comes back: a quarter turn of 90 degrees swings to 97.2
    // and settles at 90, here in the negative direction.
    EXPECT_DOUBLE_EQ(numberOf(spin->values[1]), -kPi / 2 * 1.08);
    EXPECT_DOUBLE_EQ(numberOf(spin->values[2]), -kPi / 2);
    EXPECT_TRUE(play->leftHalf().animationForKey("morph"));
    // The path is already the pause shape while the morph still runs, so the end of the animation
    // leaves nothing to put right.
    EXPECT_EQ(play->leftHalf().path(), playPauseShapeGeometry(QXPlayPauseButton::Shape::pause).left);
    advance(0.3);
    // Pause rests at minus a quarter turn; the rotation does not return to 0 until play is shown
    // again.
    EXPECT_NEAR(play->currentRotation(), -kPi / 2, 1e-9);

    play->showsPause = false;
    play->applyShape(true);
    const auto back = std::dynamic_pointer_cast<const KeyframeAnimation>(play->iconContainer().animationForKey("spin"));
    ASSERT_TRUE(back);
    // The way back runs from minus a quarter turn to 0, so the 8 percent lie beyond 0: 7.2 degrees
    // on the positive side.
    EXPECT_NEAR(numberOf(back->values[1]), kPi / 2 * 0.08, 1e-12) << "overshoots past 0 on the way back";
}

TEST_F(IconButtonsTest, TurboPhasesRecolourMorphAndSpring) {
    auto play = std::make_shared<QXPlayPauseButton>(44);
    host_.contentView().addSubview(play);
    Layer& c = play->iconContainer();

    play->playTurboCoil(QXTurboPhase::charging, 0.25);
    EXPECT_TRUE(c.animationForKey("turboCoil"));
    EXPECT_TRUE(c.animationForKey("turboTremble"));
    EXPECT_EQ(play->leftHalf().model().fillColor, OptionalColor(ControlBarPalette::turboOrange()));
    // Compared as pointers: a coil that was restarted with equal values would be a different
    // object and fail the check.
    const auto coil = c.animationForKey("turboCoil");
    play->playTurboCoil(QXTurboPhase::charging, 2.0);
    EXPECT_EQ(c.animationForKey("turboCoil"), coil) << "the same phase does nothing, even with another duration";

    // Released early: back from the coil with velocity.
    play->playTurboCoil(QXTurboPhase::idle, 0.25);
    auto spring = std::dynamic_pointer_cast<const SpringAnimation>(c.animationForKey("turboSpring"));
    ASSERT_TRUE(spring);
    // The phase that is left sets the spring: from charging it starts at 0.7 with velocity 8, from
    // active at 1.12 with none.
    EXPECT_DOUBLE_EQ(numberOf(*spring->fromValue), 0.7);
    EXPECT_DOUBLE_EQ(spring->initialVelocity, 8);
    EXPECT_FALSE(c.animationForKey("turboCoil"));
    // The stored colour is back at the icon tint at once, and this fade of 0.15 s covers the
    // change.
    const auto fill = play->leftHalf().animationForKey("fillColor");
    ASSERT_TRUE(fill);
    EXPECT_DOUBLE_EQ(fill->duration, 0.15);
    EXPECT_EQ(play->leftHalf().model().fillColor, OptionalColor(ControlBarPalette::iconTint()));

    // Active is entered by way of charging, as a second coil after the early release above.
    play->playTurboCoil(QXTurboPhase::charging, 0.25);
    play->playTurboCoil(QXTurboPhase::active, 0.25);
    EXPECT_EQ(play->currentShape(), QXPlayPauseButton::Shape::turbo);
    EXPECT_TRUE(c.animationForKey("turboWhip"));
    // Hovering while active stores the hover colour but keeps showing orange.
    MouseEvent e;
    // Called on the button directly, not through the host, so the event's empty position plays no
    // part.
    play->mouseEntered(e);
    // The hover colour is kept apart from the shown one. If hovering wrote straight to the fill,
    // it would wipe out the orange while turbo is active.
    EXPECT_EQ(play->baseColor(), ControlBarPalette::primaryText());
    EXPECT_EQ(play->leftHalf().model().fillColor, OptionalColor(ControlBarPalette::turboOrange()));
    play->mouseExited(e);
    EXPECT_EQ(play->baseColor(), ControlBarPalette::iconTint());

    play->playTurboCoil(QXTurboPhase::idle, 0.25);
    spring = std::dynamic_pointer_cast<const SpringAnimation>(c.animationForKey("turboSpring"));
    ASSERT_TRUE(spring);
    EXPECT_DOUBLE_EQ(numberOf(*spring->fromValue), 1.12) << "from active: from 1.12";
    EXPECT_DOUBLE_EQ(spring->initialVelocity, 0);
    // Leaving turbo returns to the shape that showsPause asks for, which was never set here, so it
    // is play.
    EXPECT_EQ(play->currentShape(), QXPlayPauseButton::Shape::play);
}

TEST_F(IconButtonsTest, ReducedMotionStillRecoloursAndMorphsButAddsNoMotion) {
    // A setting shared by all tests; the fixture's destructor turns it off again.
    InterfaceSettings::setReduceMotion(true);
    auto play = std::make_shared<QXPlayPauseButton>(44);
    host_.contentView().addSubview(play);
    Layer& c = play->iconContainer();
    play->playTurboCoil(QXTurboPhase::charging, 0.25);
    play->playTurboCoil(QXTurboPhase::active, 0.25);
    EXPECT_EQ(play->leftHalf().model().fillColor, OptionalColor(ControlBarPalette::turboOrange()));
    EXPECT_EQ(play->leftHalf().path(), playPauseShapeGeometry(QXPlayPauseButton::Shape::turbo).left);
    // Colour and shape tell the user the state, so they still change. These four keys are pure
    // movement and must stay absent.
    for (const char* key : {"turboCoil", "turboTremble", "turboSpring", "turboWhip"}) EXPECT_FALSE(c.animationForKey(key)) << key;
    play->playTurboCoil(QXTurboPhase::idle, 0.25);
    EXPECT_FALSE(c.animationForKey("turboSpring"));
}

TEST_F(IconButtonsTest, ButtonsArePressableByAccessibility) {
    int presses = 0;
    auto play = std::make_shared<QXPlayPauseButton>(44);
    auto back = std::make_shared<QXSpinIconButton>("gobackward.5", "Back", 17, 32);
    auto mute = std::make_shared<QXIconButton>("speaker.wave.2.fill", 17, 32);
    back->setFrame({50, 0, 32, 32});
    mute->setFrame({90, 0, 32, 32});
    // The cast to the common base lets one loop wire up all three kinds.
    for (const std::shared_ptr<Button>& b : {std::static_pointer_cast<Button>(play), std::static_pointer_cast<Button>(back),
                                             std::static_pointer_cast<Button>(mute)}) {
        b->onAction = [&](Button&) { ++presses; };
        host_.contentView().addSubview(b);
    }
    // These are plain pointers; the buttons stay alive because the content view holds them.
    const auto views = host_.accessibleViews();
    ASSERT_EQ(views.size(), 3u);
    for (View* v : views) {
        EXPECT_EQ(v->accessibilityRole, AccessibilityRole::button);
        // The press reaches onAction without any mouse event or position.
        v->accessibilityPerformPress();
    }
    EXPECT_EQ(presses, 3);
}

}  // namespace
