// Rolling digits: which characters roll, in which direction and order, and
// where the slots sit.
#include "ControlsTestSupport.hpp"
#include "controls/QXRollingDigitLabel.hpp"

using namespace platform::ui;

namespace {

class QXRollingDigitLabelTest : public ControlsTest {
protected:
    QXRollingDigitLabelTest() : label_(QXRollingDigitLabel::make()) {
        // With implicit animations off, a plain change of opacity, colour or frame adds no
        // animation of its own, so the checks for empty animation keys speak of rolls alone.
        label_->setImplicitAnimationsEnabled(false);
        label_->setAnchorPoint({0, 0});
        label_->setFrame({0, 0, 60, 11});
        host_.contentView().layer().addSublayer(label_);
    }
    double charWidth() { return label_->textWidth("0"); }
    // Reads the presentation value, which follows a running roll as virtual time advances.
    static double translationY(const Layer& l) { return numberOf(l.presentationValue("transform.translation.y")); }
    static std::string shown(const QXRollingDigitLabel::Slot& s) {
        return s.character ? utf8String(*s.character) : std::string("-");
    }
    // One character for each slot in order, with - for an empty one, so the result also shows how
    // many slots there are: "99" reads 99--.
    std::string shownText() const {
        std::string out;
        for (const auto& s : label_->digitSlots()) out += shown(s);
        return out;
    }

    std::shared_ptr<QXRollingDigitLabel> label_;
    const Color white_ = Color::white();
};

TEST_F(QXRollingDigitLabelTest, RisingPastAHundredRollsEveryPositionRightmostFirst) {
    label_->setText("99", white_, true, false);
    // Compared position by position from the left, 9 becomes 1, 9 becomes 0 and the empty third
    // slot gets a 0, so all three roll.
    label_->setText("100", white_, true, true);
    EXPECT_EQ(shownText(), "100-");
    const auto& slots = label_->digitSlots();
    const double t0 = now();
    // Slot 2 starts at once, slot 1 25 ms later, slot 0 50 ms later.
    const double delays[] = {0.05, 0.025, 0};
    for (int j = 0; j < 3; ++j) {
        const auto roll = slots[j].active().animationForKey("roll");
        ASSERT_TRUE(roll) << j;
        if (delays[j] > 0) {
            EXPECT_NEAR(roll->beginTime, t0 + delays[j], 1e-9) << j;
        } else {
            EXPECT_EQ(roll->beginTime, 0) << "no delay: begins when added";
        }
        // Slots 0 and 1 are still waiting out their delay here, yet must already show the start of
        // their roll. The backwards fill holds them at -5 and opacity 0; without it the new digit
        // would be seen in its final place until the roll begins.
        EXPECT_EQ(roll->fillMode, FillMode::backwards);
        EXPECT_DOUBLE_EQ(roll->duration, QXRollingDigitLabel::kRollDuration);
        EXPECT_NEAR(translationY(slots[j].active()), -5, 1e-9) << "each incoming digit starts 5 points below, rising";
        EXPECT_NEAR(opacityNow(slots[j].active()), 0, 1e-9);
        EXPECT_NEAR(opacityNow(slots[j].inactive()), 1, 1e-9) << "the outgoing one is still seen";
    }
    // The longest delay plus one roll. Slot 0 starts last, so by then the other two have ended as
    // well.
    advance(0.05 + QXRollingDigitLabel::kRollDuration);
    EXPECT_NEAR(translationY(slots[0].active()), 0, 1e-9);
    EXPECT_NEAR(opacityNow(slots[0].active()), 1, 1e-9);
    EXPECT_NEAR(opacityNow(slots[0].inactive()), 0, 1e-9);

    // Centred: three digits in 60 points.
    const double w = charWidth();
    // The left margin is half of what the three characters leave free. With characters 6 points
    // wide it would be (60 - 18) / 2 = 21, and slot 2 would begin at 21 + 12 = 33.
    EXPECT_NEAR(slots[0].a->frame().minX(), (60 - 3 * w) / 2, 1e-9);
    EXPECT_NEAR(slots[2].b->frame().minX(), (60 - 3 * w) / 2 + 2 * w, 1e-9);
}

TEST_F(QXRollingDigitLabelTest, FallingBelowAHundredRollsDownAndDropsTheThirdSlot) {
    label_->setText("100", white_, true, false);
    // Slots 0 and 1 go from 1 and 0 to 9 and roll. Slot 2 gets no new character, so both of its
    // layers have to be hidden, whichever was active.
    label_->setText("99", white_, false, true);
    EXPECT_EQ(shownText(), "99--");
    const auto& slots = label_->digitSlots();
    for (int j = 0; j < 2; ++j) EXPECT_NEAR(translationY(slots[j].active()), 5, 1e-9) << "down: starts 5 points above";
    EXPECT_EQ(slots[2].a->opacity(), 0);
    EXPECT_EQ(slots[2].b->opacity(), 0);
    EXPECT_TRUE(slots[2].a->animationKeys().empty()) << "the dropped slot goes without animation";
    EXPECT_TRUE(slots[2].b->animationKeys().empty());
}

TEST_F(QXRollingDigitLabelTest, OnlyChangedCharactersRoll) {
    label_->setText("100%", white_, true, false);
    label_->setText("101%", white_, true, true);
    const auto& slots = label_->digitSlots();
    EXPECT_FALSE(slots[0].active().animationForKey("roll"));
    EXPECT_FALSE(slots[1].active().animationForKey("roll"));
    EXPECT_TRUE(slots[2].active().animationForKey("roll")) << "only 0 → 1 rolls";
    EXPECT_FALSE(slots[3].active().animationForKey("roll"));

    // The same text again: nothing rolls, the colour changes.
    advance(1);
    frame();  // the ended rolls are removed
    const Color red = Color::rgb(1, 0, 0);
    label_->setText("101%", red, true, true);
    for (const auto& s : slots) {
        EXPECT_TRUE(s.active().animationKeys().empty());
        EXPECT_EQ(s.active().model().foregroundColor, OptionalColor(red));
    }
    label_->setTextColor(white_);
    EXPECT_EQ(slots[3].active().model().foregroundColor, OptionalColor(white_));
}

TEST_F(QXRollingDigitLabelTest, EmptyPreviousTextAndOverlongText) {
    label_->setText("42", white_, true, true);
    EXPECT_TRUE(label_->digitSlots()[0].active().animationForKey("roll")) << "every position counts as changed";
    EXPECT_TRUE(label_->digitSlots()[1].active().animationForKey("roll"));

    // There are four slots, so 5 and 6 are not shown, yet the margin counts all six characters.
    // The visible four therefore sit left of the middle.
    label_->setText("123456", white_, true, false);
    EXPECT_EQ(shownText(), "1234");
    const double w = charWidth();
    EXPECT_NEAR(label_->digitSlots()[0].a->frame().minX(), (60 - 6 * w) / 2, 1e-9) << "centred as if the whole text were there";
}

TEST_F(QXRollingDigitLabelTest, RelayoutRecentresAndIgnoresEmptyText) {
    label_->relayout();
    EXPECT_EQ(label_->digitSlots()[0].a->frame(), Rect{}) << "nothing laid out for an empty text";
    label_->setText("7", white_, true, false);
    label_->setFrame({0, 0, 20, 11});
    // The label is now 20 points wide instead of 60, so the margin must come from the new width,
    // with the text unchanged.
    label_->relayout();
    const double w = charWidth();
    EXPECT_NEAR(label_->digitSlots()[0].active().frame().minX(), (20 - w) / 2, 1e-9);
    EXPECT_EQ(label_->digitSlots()[0].active().frame().height(), 11);
}

}  // namespace
