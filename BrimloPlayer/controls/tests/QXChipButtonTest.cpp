// Chips: plain and attributed titles with their compact variants, the width
// they ask for, the readout over the title, the press look, and the lamp
// driver's pulse, rest and display link.
#include "ControlsTestSupport.hpp"
#include "controls/ControlBarPalette.hpp"
#include "controls/QXChipButton.hpp"

using namespace platform::ui;

namespace {

// Every character 10 points wide, whatever the font: widths become exact.
class TenPointMeasurer final : public TextMeasurer {
public:
    // The length counts characters, not bytes: a digit followed by the multiplication sign
    // measures 20, although that sign takes two bytes in UTF-8. The height 13 is the ascender 10
    // less the descender -3.
    Size measure(const AttributedString& text) const override { return {10.0 * static_cast<double>(text.length()), 13}; }
    double ascender(const Font&) const override { return 10; }
    double descender(const Font&) const override { return -3; }
};

class QXChipButtonTest : public ControlsTest {
protected:
    // The measurer is global, and the chips are built later in the test bodies, so each title is
    // measured with it.
    QXChipButtonTest() { installTextMeasurer(std::make_shared<TenPointMeasurer>()); }
    // Takes the measurer out again, so that the invented widths do not reach tests of other
    // fixtures.
    ~QXChipButtonTest() override { installTextMeasurer(nullptr); }

    // Puts the chip in the host before giving it a lamp. It covers x from 10 and y from 10 to 30,
    // which is why the mouse tests use points such as (20, 20) and (30, 20). The host holds a
    // second reference, so dropping the returned one does not destroy the chip.
    std::shared_ptr<QXChipButton> lampChip(QXChipLampModel::Kind kind, double width = 116) {
        auto chip = std::make_shared<QXChipButton>(width);
        chip->setFrame({10, 10, width, 20});
        host_.contentView().addSubview(chip);
        chip->attachLamp(kind);
        return chip;
    }
    static AttributedString text(const std::string& s) { return AttributedString(s, QXChipButton::titleFont(), Color::white()); }
    // Gives the shift shown at the present time, so it equals the start of a roll only if no time
    // has passed since the readout was set.
    static double rollStart(const QXRollingDigitLabel& label, std::size_t slot) {
        return numberOf(label.digitSlots()[slot].active().presentationValue("transform.translation.y"));
    }
    MouseEvent at(Point p) const {
        MouseEvent e;
        e.locationInHost = p;
        return e;
    }
};

TEST_F(QXChipButtonTest, ChipLooksAndPlainTitles) {
    QXChipButton chip(48);
    EXPECT_EQ(chip.frame(), (Rect{0, 0, 48, 20}));
    EXPECT_EQ(chip.layer().backgroundColor(), OptionalColor(ControlBarPalette::chipFill()));
    EXPECT_EQ(chip.layer().cornerRadius(), 5);
    // The title keeps 8 points clear on each side: 48 - 16 = 32.
    EXPECT_EQ(chip.titleRect(), (Rect{8, 0, 32, 20}));

    chip.setTitle("1\u00d7", Color::white());
    EXPECT_EQ(chip.measuredTextWidth(), 20);
    // Same text, another colour: recoloured, width kept.
    const Color grey = ControlBarPalette::secondaryText();
    chip.setTitle("1\u00d7", grey);
    EXPECT_EQ(chip.attributedTitle().runs().front().color, OptionalColor(grey));
    EXPECT_EQ(chip.measuredTextWidth(), 20);
    chip.setTitle("1.25\u00d7", grey);
    EXPECT_EQ(chip.measuredTextWidth(), 50);
}

TEST_F(QXChipButtonTest, AttributedTitlesFollowTheirKeyAndTheWidth) {
    QXChipButton chip(116);  // title rect 100 wide
    chip.setAttributedTitles(text("Motion 120 fps"), "k1", text("120 fps"));
    EXPECT_EQ(chip.usingCompactAttributedTitle(), std::optional<bool>(true)) << "140 points do not fit in 100";
    EXPECT_EQ(chip.attributedTitle().plainText(), "120 fps");
    EXPECT_EQ(chip.measuredTextWidth(), 70);
    // The attributed runs carry their own colours, so the plain text colour is clear meanwhile.
    EXPECT_EQ(chip.textColor(), Color::clear());

    // The key stands for the content: a caller that changes the strings must change the key too,
    // or the old title stays.
    chip.setAttributedTitles(text("Other"), "k1", text("O"));
    EXPECT_EQ(chip.attributedTitle().plainText(), "120 fps") << "the same key changes nothing, whatever the strings";

    chip.setFrame({0, 0, 160, 20});
    // The title rect is now 160 - 16 = 144 wide, enough for the 140 points of the full title.
    chip.refreshTitleVariant();
    EXPECT_EQ(chip.attributedTitle().plainText(), "Motion 120 fps") << "wider: the full title";
    const AttributedString shown = chip.attributedTitle();
    // A second call with the same width must leave the title as it is.
    chip.refreshTitleVariant();
    EXPECT_EQ(chip.attributedTitle(), shown);

    chip.setAttributedTitles(text("Motion 60 fps"), "k2");
    EXPECT_EQ(chip.attributedTitle().plainText(), "Motion 60 fps") << "a new key re-chooses; without a compact the full serves";
    // The full title has 13 characters, and its width of 130 also fills the compact place.
    EXPECT_EQ(chip.attributedTitleVariants()->compactWidth, 130);

    // Back to plain: any colour counts as a change.
    chip.setTitle("k2", Color::white());
    EXPECT_EQ(chip.attributedTitle().plainText(), "k2");
    EXPECT_FALSE(chip.attributedTitleVariants());
}

TEST_F(QXChipButtonTest, FittingWidth) {
    struct Case {
        std::string full;
        std::string compact;
        double expected;
    };
    // The full title asks when it fits in the maximum less 16 of padding, otherwise the compact
    // one does. The asking width plus 16 is then held between the preferred width and the maximum.
    // The 30 character title needs 300, so its compact form asks: 40 + 16 = 56, raised to 116.
    const Case cases[] = {
        {"12345", "1", 116},                 // 50 + 16 < preferred
        {std::string(18, 'x'), "x", 196},    // 180 fits in the 224 of a 240 chip
        {std::string(23, 'x'), std::string(23, 'x'), 240},  // 230 + 16 exceeds the maximum
        {std::string(30, 'x'), "xxxx", 116}, // too wide: the compact one asks
    };
    for (const Case& c : cases) {
        // A new chip for each case, so no earlier key or title can influence the result.
        QXChipButton chip(116);
        chip.setAttributedTitles(text(c.full), c.full, text(c.compact));
        EXPECT_EQ(chip.fittingWidth(116, 240), c.expected) << c.full;
    }
    QXChipButton plain(48);
    plain.setTitle("2\u00d7", Color::white());
    // Two characters need 20 + 16 = 36, which is below the preferred 48.
    EXPECT_EQ(plain.fittingWidth(48, 240), 48);
}

TEST_F(QXChipButtonTest, ReadoutRollsByItsNumberAndHidesWhenMisplaced) {
    auto chip = std::make_shared<QXChipButton>(116);
    host_.contentView().addSubview(chip);
    chip->setTitle("24 fps", Color::white());
    // The range is a start and a length in characters of the title, here the two digits. The label
    // is laid over exactly those.
    chip->setReadout(std::string("24"), {0, 2}, Color::white(), true);
    QXRollingDigitLabel* label = chip->readoutLabel();
    ASSERT_TRUE(label);
    EXPECT_FALSE(label->digitSlots()[0].active().animationForKey("roll")) << "the first readout does not roll";
    EXPECT_FALSE(label->isHidden());
    // The title "24 fps" is 60 points, centred in the 100-point title rect.
    EXPECT_EQ(label->frame(), (Rect{8 + 20, 10 - 6.5, 20, 13}));

    struct Step {
        std::string text;
        double startY;  // of the first changed slot: below (−5) rolls up, above (+5) down
        std::size_t slot;
    };
    // The direction follows the numbers: 24 to 30 rises, 30 to 24 and 24 to 1.5 fall, and 1.5 to x
    // falls because x counts as 0.
    const Step steps[] = {{"30", -5, 1}, {"24", 5, 1}, {"1.5", 5, 2}, {"x", 5, 0}};
    for (const Step& s : steps) {
        // Lets the last roll finish, so the one found below belongs to this step.
        advance(1);
        // The title goes in before the readout, because the readout is checked against the
        // characters the title has at that range.
        chip->setTitle(s.text + " fps", Color::white());
        chip->setReadout(s.text, {0, utf8Length(s.text)}, Color::white(), true);
        ASSERT_TRUE(label->digitSlots()[s.slot].active().animationForKey("roll")) << s.text;
        EXPECT_NEAR(rollStart(*label, s.slot), s.startY, 1e-9) << s.text << ": a text that is no number counts as 0";
    }

    chip->setTitle("x fps", Color::white());
    // The title has 5 characters and the range would end at 6.
    chip->setReadout(std::string("x"), {4, 2}, Color::white(), false);
    EXPECT_TRUE(label->isHidden()) << "a range past the end of the title";
    // Position 2 holds an f, not the x of the readout, so the label would cover the wrong
    // character.
    chip->setReadout(std::string("x"), {2, 1}, Color::white(), false);
    EXPECT_TRUE(label->isHidden()) << "a range over other characters";
    // A matching range brings the same label back; being hidden is not lasting.
    chip->setReadout(std::string("x"), {0, 1}, Color::white(), false);
    EXPECT_FALSE(label->isHidden());
    chip->setReadout(std::nullopt, {0, 1}, Color::white(), false);
    EXPECT_TRUE(label->isHidden());
    EXPECT_EQ(chip->readoutRange().location, QXChipButton::kNotFound);
}

TEST_F(QXChipButtonTest, PressShadesAndShrinksOnlyLampChips) {
    auto rate = std::make_shared<QXChipButton>(48);
    rate->setFrame({200, 10, 48, 20});
    host_.contentView().addSubview(rate);
    host_.mouseDown(at({210, 20}));
    EXPECT_FALSE(rate->pressShade()) << "the rate chip has no lamp: no shade";
    EXPECT_TRUE(rate->layer().transform().isIdentity());
    // Releases the first chip, so that the next press starts afresh on the other one.
    host_.mouseUp(at({210, 20}));

    auto motion = lampChip(QXChipLampModel::Kind::orbit);
    host_.mouseDown(at({20, 20}));
    ASSERT_TRUE(motion->pressShade());
    EXPECT_DOUBLE_EQ(motion->pressShade()->opacity(), 0.14);
    EXPECT_DOUBLE_EQ(motion->layer().transform().scaleX, 0.96);
    // About the centre: the middle of the chip stays put.
    const Point mid = motion->layer().transform().matrix().map({58, 10});
    EXPECT_NEAR(mid.x, 58, 1e-9);
    EXPECT_NEAR(mid.y, 10, 1e-9);
    host_.mouseUp(at({20, 20}));
    EXPECT_TRUE(motion->layer().transform().isIdentity());

    InterfaceSettings::setReduceMotion(true);
    host_.mouseDown(at({20, 20}));
    // The shade still fades, since it is a change of tone and not of size.
    EXPECT_TRUE(motion->pressShade()->animationForKey("opacity"));
    EXPECT_TRUE(motion->layer().transform().isIdentity()) << "reduced motion: the shade only";
    host_.mouseUp(at({20, 20}));
}

TEST_F(QXChipButtonTest, TurningAnOrbitLampOnPulsesOnlyWhenSeenAndNotHovered) {
    auto chip = lampChip(QXChipLampModel::Kind::orbit);
    QXChipLampDriver& lamp = *chip->lamp();
    EXPECT_EQ(lamp.layer().bounds(), (Rect{0, 0, 34, 34}));

    // Off to on, seen, not hovered and animated: together these are what starts a pulse.
    lamp.apply(true, true, ControlBarPalette::turboOrange(), true, true);
    EXPECT_NEAR(lamp.model().pulseUntil, now() + 0.8, 1e-9);
    EXPECT_TRUE(lamp.isLinkRunning());
    // Advancing time does not move the lamp by itself. The link set up by the fixture fires in
    // frame(), and that tick makes the driver compute its new state.
    advance(0.3);
    frame();
    EXPECT_GT(lamp.layer().state.radius, 0.5) << "swells during the pulse";
    // Now 0.9 s after the start, past the pulse's 0.8.
    advance(0.6);
    frame();
    EXPECT_FALSE(lamp.model().hasPulse());
    // The swelling dies away after the pulse has ended, so the radius needs this extra time to
    // reach 0. Only then may the link pause.
    advance(0.5);
    frame();
    EXPECT_EQ(lamp.layer().state.radius, 0);
    EXPECT_FALSE(lamp.isLinkRunning()) << "at rest: the link is paused";

    // Off, then on again while hovered: no pulse.
    lamp.apply(false, true, std::nullopt, true, true);
    // Written to the model directly, so the hover holds without a pointer over the chip.
    lamp.model().isHovered = true;
    lamp.apply(true, true, std::nullopt, true, true);
    EXPECT_FALSE(lamp.model().hasPulse());

    // Hidden: no pulse, the lamp jumps to its look.
    lamp.model().isHovered = false;
    lamp.apply(false, true, std::nullopt, true, true);
    // On and animated as before, but not seen: the fourth argument alone suppresses the pulse.
    lamp.apply(true, true, std::nullopt, false, true);
    EXPECT_FALSE(lamp.model().hasPulse());
    EXPECT_TRUE(lamp.layer().isHidden());
    EXPECT_EQ(lamp.model().smoothness.duration, 0) << "settled";
    EXPECT_FALSE(lamp.isLinkRunning());
}

TEST_F(QXChipButtonTest, ColoursCrossFadeAndUnknownColoursGiveTheDefault) {
    auto chip = lampChip(QXChipLampModel::Kind::moon, 48);
    QXChipLampDriver& lamp = *chip->lamp();
    lamp.apply(true, true, Color::rgb(0, 1, 0), true, true);
    EXPECT_DOUBLE_EQ(lamp.colorMix().duration, 0.3);
    advance(0.15);
    frame();
    const Color mid = lamp.layer().ballColor;
    // The target has no red at all, so a value between these limits halfway through the 0.3 s
    // shows a mix. The limits are wide because the easing need not give exactly half.
    EXPECT_GT(mid.red, 0.2);
    EXPECT_LT(mid.red, 0.8);
    lamp.apply(true, true, std::nullopt, true, false);
    // Without a colour the lamp goes to white at 0.32 alpha.
    EXPECT_EQ(lamp.colorTo(), (std::vector<double>{1, 1, 1, 0.32}));
    EXPECT_EQ(lamp.colorMix().duration, 0) << "not animated: the colour jumps";

    lamp.apply(true, false, std::nullopt, true, true);
    EXPECT_FALSE(lamp.layer().enabledLook) << "a disabled moon draws its disabled look";
}

TEST_F(QXChipButtonTest, HoverDropsWhenTheApplicationIsInactiveAndHidingRests) {
    auto chip = lampChip(QXChipLampModel::Kind::orbit);
    QXChipLampDriver& lamp = *chip->lamp();
    // The lamp is off and at rest, so the link and the growing ball seen next come from the hover.
    lamp.apply(false, true, std::nullopt, true, false);
    host_.mouseMoved(at({30, 20}));
    EXPECT_TRUE(lamp.model().isHovered);
    EXPECT_TRUE(lamp.isLinkRunning());
    advance(0.1);
    frame();
    EXPECT_GT(lamp.layer().state.radius, 0);

    host_.setApplicationActive(false);  // the stand-in host sends the exit...
    lamp.model().isHovered = true;      // ...a desktop that does not is caught by the next step
    lamp.model().update(true, false, now());
    // A step is needed here: the driver notices the inactive application in a tick of its link,
    // not at the moment it changes.
    advance(0.016);
    frame();
    EXPECT_FALSE(lamp.model().isHovered);
    EXPECT_EQ(lamp.model().radius.duration, 0) << "dropped without a transition";
    host_.setApplicationActive(true);

    // The pointer leaves first, so that the second move is a new entry and starts the link again.
    host_.mouseMoved(at({300, 80}));
    host_.mouseMoved(at({30, 20}));
    EXPECT_TRUE(lamp.isLinkRunning());
    chip->setHidden(true);
    EXPECT_FALSE(lamp.isLinkRunning()) << "hiding the chip pauses the link";
    EXPECT_FALSE(lamp.model().isHovered);
    chip->setHidden(false);
    // The hover was dropped on hiding, so the lamp has nothing to animate when the chip comes
    // back.
    EXPECT_FALSE(lamp.isLinkRunning()) << "showing it again starts nothing until the next change";

    // Hovers once more, so the link has a reason to run before the chip is taken out.
    host_.mouseMoved(at({300, 80}));
    host_.mouseMoved(at({30, 20}));
    chip->removeFromSuperview();
    EXPECT_FALSE(lamp.isLinkRunning()) << "leaving the window rests the lamp";
}

TEST_F(QXChipButtonTest, LampDriverGoneInvalidatesItsLink) {
    auto chip = lampChip(QXChipLampModel::Kind::orbit);
    chip->lamp()->apply(true, true, std::nullopt, true, true);
    ASSERT_FALSE(links_.empty());
    // This copy, like the one in the fixture's list, keeps the link alive after the driver is
    // gone, so that it can still be fired.
    auto link = links_.back();
    // The content view also owns the chip; unless it lets go first, the reset below would destroy
    // nothing.
    chip->removeFromSuperview();
    chip.reset();  // the chip and its driver go
    // A link that has been invalidated reports false and no longer calls back, so no tick can
    // reach the destroyed driver.
    EXPECT_FALSE(link->fire(scheduler_.nowMicros())) << "invalidated";
}

}  // namespace
