// The palette's rate text and heat ramp, and the shared drawing routines.
#include "ControlsTestSupport.hpp"
#include "controls/ControlBarDrawing.hpp"
#include "controls/ControlBarPalette.hpp"

#include <cmath>
#include <limits>

using namespace platform::ui;

namespace {

// Checks the palette's pure functions by direct calls: the rate text and the heat colours, the
// latter compared channel by channel with a tolerance. The one routine that animates,
// setStateOpacity, runs on a layer inside the fixture's host, because its fades are followed in
// virtual time. The last test takes the component and polygon helpers at their empty and ordinary
// inputs.
TEST(ControlBarPaletteTest, RateTextUsesNoMoreDecimalsThanNeeded) {
    struct Case {
        double rate;
        const char* text;
    };
    // At most two decimals are kept: 1.333 gives 1.33, while 0.5 shows one and 2 shows none. NaN
    // and infinity give the text of rate 1.
    const Case cases[] = {
        {1, "1\u00d7"},     {2, "2\u00d7"},       {5, "5\u00d7"},      {0.5, "0.5\u00d7"},
        {0.25, "0.25\u00d7"}, {1.25, "1.25\u00d7"}, {1.5, "1.5\u00d7"},  {1.333, "1.33\u00d7"},
        {std::numeric_limits<double>::quiet_NaN(), "1\u00d7"}, {HUGE_VAL, "1\u00d7"},
    };
    for (const Case& c : cases) EXPECT_EQ(rateText(c.rate), c.text) << c.rate;
    EXPECT_EQ(kPlaybackRateList.front(), 0.25);
    EXPECT_EQ(kPlaybackRateList.back(), 5.0);
}

// The checks do not stop at the first failure, so one run reports each channel that is off. A NaN
// channel fails too, since no distance to it is within the tolerance.
void expectColor(const Color& got, const Color& want, const char* name, double tolerance = 1e-6) {
    EXPECT_NEAR(got.red, want.red, tolerance) << name;
    EXPECT_NEAR(got.green, want.green, tolerance) << name;
    EXPECT_NEAR(got.blue, want.blue, tolerance) << name;
    EXPECT_NEAR(got.alpha, want.alpha, tolerance) << name;
}

TEST(ControlBarPaletteTest, HeatRampRunsFromWhiteToDeepOrange) {
    expectColor(heatColor(0), Color::white(), "0 is white");
    expectColor(heatColor(-3), Color::white(), "below 0 is white");
    expectColor(heatColor(std::numeric_limits<double>::quiet_NaN()), Color::white(), "NaN is white");
    expectColor(heatColor(0.75), ControlBarPalette::turboOrange(), "stop 3 is the turbo orange");
    expectColor(heatColor(1), heatColor(0.9999), "1 is the colour at 0.9999");
    expectColor(heatColor(7), heatColor(0.9999), "above 1 too");
    // The input 1 is held just below the end of the ramp, so the colour falls slightly short of
    // stop 4 and needs the wider tolerance.
    expectColor(heatColor(1), Color::rgb(1, 148.0 / 255, 64.0 / 255), "nearly stop 4", 2e-3);
    // Blended in linear light: halfway between stops 3 and 4 is brighter than the plain average.
    const Color mid = heatColor(0.875);
    // The plain average of the two greens is 165 of 255, about 0.647.
    EXPECT_GT(mid.green, (182.0 + 148.0) / 2 / 255);

    const auto flat = heatGradient(0.45, 0.45, 1);
    ASSERT_EQ(flat.size(), 5u);
    for (const Color& c : flat) expectColor(c, flat.front(), "equal colours");
    // Five colours spread over 0 to 1 lie at 0, 0.25, 0.5, 0.75 and 1; the last argument becomes
    // their alpha.
    const auto ramp = heatGradient(0, 1, 0.28);
    expectColor(ramp[0], Color::white(1, 0.28), "from white");
    expectColor(ramp[3], ControlBarPalette::turboOrange().withAlpha(0.28), "k = 3 at 0.75");
}

class DrawingTest : public ControlsTest {};

TEST_F(DrawingTest, StateOpacityFadesOnlyRealChanges) {
    auto layer = Layer::make();
    host_.contentView().layer().addSublayer(layer);
    // With implicit animations off, the fade found below is setStateOpacity's own and not one
    // started by setOpacity.
    layer->setImplicitAnimationsEnabled(false);
    layer->setOpacity(0.5);

    setStateOpacity(*layer, true, 1);
    ASSERT_TRUE(layer->animationForKey("stateOpacity"));
    EXPECT_DOUBLE_EQ(layer->animationForKey("stateOpacity")->duration, 0.17) << "rising";
    // The layer's own value is at the target at once; only the presented value, read by
    // opacityNow, is still on its way.
    EXPECT_EQ(layer->opacity(), 1);
    advance(0.05);
    const double midway = opacityNow(*layer);
    EXPECT_GT(midway, 0.5);
    EXPECT_LT(midway, 1);

    setStateOpacity(*layer, true, 0);
    ASSERT_TRUE(layer->animationForKey("stateOpacity"));
    EXPECT_DOUBLE_EQ(layer->animationForKey("stateOpacity")->duration, 0.12) << "falling";

    // A change of 0.0004 sets the value and stops the running fade.
    layer->removeAllAnimations();
    {
        TransactionScope quiet(true);
        layer->setOpacity(0.5);
    }
    // A hold of 10 seconds cannot run out here, as no time passes, so its disappearance has to
    // come from setStateOpacity.
    BasicAnimation hold("opacity");
    hold.fromValue = 0.5;
    hold.toValue = 0.5;
    hold.duration = 10;
    layer->addAnimation(hold, "stateOpacity");
    setStateOpacity(*layer, true, 0.5004);
    EXPECT_FALSE(layer->animationForKey("stateOpacity"));
    EXPECT_DOUBLE_EQ(layer->opacity(), 0.5004);

    InterfaceSettings::setReduceMotion(true);
    setStateOpacity(*layer, true, 0);
    EXPECT_FALSE(layer->animationForKey("stateOpacity")) << "no fade with reduced motion";
    EXPECT_EQ(layer->opacity(), 0);
}

TEST(ControlBarDrawingTest, ComponentsAndPolygons) {
    EXPECT_FALSE(rgbaComponents(std::nullopt));
    const auto c = rgbaComponents(Color::rgb(0.1, 0.2, 0.3, 0.4));
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)[3], 0.4);

    const Path p = closedPolygonPath({{0, 0}, {0, 19}, {16, 9.5}});
    // Three points make one move, two lines and a close. An empty list must give an empty path,
    // not a lone close.
    ASSERT_EQ(p.elements().size(), 4u);
    EXPECT_EQ(p.elements()[0].op, Path::Op::move);
    EXPECT_EQ(p.elements()[2].op, Path::Op::line);
    EXPECT_EQ(p.elements()[3].op, Path::Op::close);
    EXPECT_TRUE(closedPolygonPath({}).isEmpty());
}

}  // namespace
