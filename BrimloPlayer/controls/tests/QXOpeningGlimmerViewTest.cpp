// The opening glimmer: sweeps exactly while in a host, restarts on a new one,
// and lets clicks through.
#include "ControlsTestSupport.hpp"
#include "controls/QXOpeningGlimmerView.hpp"

using namespace platform::ui;

namespace {

class QXOpeningGlimmerViewTest : public ControlsTest {};

TEST_F(QXOpeningGlimmerViewTest, SweepsOnlyWhileHosted) {
    auto glimmer = std::make_shared<QXOpeningGlimmerView>(Rect{130, 48, 140, 4});
    EXPECT_FALSE(glimmer->sweep().animationForKey("glimmer")) << "never added to a window: no animation";
    EXPECT_EQ(glimmer->sweep().frame(), (Rect{0, 0, 140, 4}));
    EXPECT_EQ(glimmer->track().cornerRadius(), 2);

    host_.contentView().addSubview(glimmer);
    const auto sweep = glimmer->sweep().animationForKey("glimmer");
    ASSERT_TRUE(sweep);
    EXPECT_EQ(sweep->repeatCount, kRepeatForever);
    EXPECT_DOUBLE_EQ(sweep->duration, 1.1);
    // Read at the current virtual time from whichever host the view is in, so the same lambda
    // serves both hosts below.
    const auto locations = [&] { return std::get<NumberList>(glimmer->sweep().presentationValue("locations")); };
    EXPECT_NEAR(locations()[0], -0.6, 1e-9) << "enters from the left";
    // Half of the 1.1 s sweep, when the second stop has to be at 0.5.
    advance(0.55);
    EXPECT_NEAR(locations()[1], 0.5, 1e-9) << "the highlight crosses the middle halfway";

    glimmer->removeFromSuperview();
    EXPECT_FALSE(glimmer->sweep().animationForKey("glimmer"));

    // The view comes here 0.55 s into its first sweep. Finding the first stop at -0.6 again shows
    // that adding it starts a new animation instead of going on with the old one.
    ViewHost other;
    other.setSize({300, 100});
    other.contentView().addSubview(glimmer);
    EXPECT_NEAR(locations()[0], -0.6, 1e-9) << "a new window restarts the sweep from the left";
}

TEST_F(QXOpeningGlimmerViewTest, ClicksReachTheViewUnderneath) {
    auto below = std::make_shared<View>();
    below->setFrame({100, 30, 200, 40});
    host_.contentView().addSubview(below);
    auto glimmer = std::make_shared<QXOpeningGlimmerView>(Rect{130, 48, 140, 4});
    host_.contentView().addSubview(glimmer);
    // The point lies in both views: the glimmer covers x 130 to 270 and y 48 to 52 and, added
    // last, is on top.
    EXPECT_EQ(host_.hitTest({200, 50}), below.get());
}

}  // namespace
