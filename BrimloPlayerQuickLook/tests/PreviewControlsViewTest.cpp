// The preview's control bar: what position reports show, the slider's drag
// against those reports, the buttons' intents and where the bar sits.
#include "PreviewControlsView.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using platform::ui::MouseEvent;

// The event carries host coordinates, so x, given in the view's own coordinates, is converted with
// a null target. The vertical middle keeps the point on the view's centre line whatever its
// height.
MouseEvent eventAt(platform::ui::View& view, double x) {
    MouseEvent e;
    e.locationInHost = view.convertPointToView({x, view.bounds().midY()}, nullptr);
    return e;
}

TEST(PreviewControlsView, StartsAtZeroWithADisabledSliderAndThePlaySymbol) {
    auto bar = PreviewControlsView::make();
    EXPECT_EQ(bar->positionLabel().text(), "0:00");
    EXPECT_EQ(bar->durationLabel().text(), "0:00");
    EXPECT_FALSE(bar->slider().isEnabled());
    // With no duration known yet the range still runs to 1 rather than 0, as it does after a
    // report without a usable duration.
    EXPECT_EQ(bar->slider().maxValue(), 1);
    EXPECT_EQ(bar->playButton().symbolName(), "play.fill");
    EXPECT_EQ(bar->backButton().symbolName(), "gobackward.10");
    EXPECT_EQ(bar->forwardButton().symbolName(), "goforward.10");
    EXPECT_EQ(bar->layer().cornerRadius(), 12);
    bar->setPlaying(true);
    EXPECT_EQ(bar->playButton().symbolName(), "pause.fill");
    bar->setPlaying(false);
    EXPECT_EQ(bar->playButton().symbolName(), "play.fill");
}

TEST(PreviewControlsView, PositionReports) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        double position, duration;
        bool settled;
        const char* positionText;
        const char* durationText;
        bool sliderEnabled;
        double sliderMax, sliderValue;
    };
    // 3725 s is 1 h, 2 min and 5 s, hence 1:02:05, while 65.4 s is shown as 1:05 and the slider
    // keeps the fraction. A duration of 0, below 0 or NaN counts as none: its label says 0:00 and
    // the slider stays off, though a settled position still reaches the position label.
    const std::vector<Case> cases = {
        {"a settled report", 65.4, 3725, true, "1:05", "1:02:05", true, 3725, 65.4},
        {"an unsettled report moves only the duration", 65.4, 120, false, "0:00", "2:00", true, 120, 0},
        {"no duration keeps the slider off", 3, 0, true, "0:03", "0:00", false, 1, 0},
        {"a negative duration", 3, -5, true, "0:03", "0:00", false, 1, 0},
        {"a duration that is no number", 3, nan, true, "0:03", "0:00", false, 1, 0},
    };
    for (const Case& c : cases) {
        // Each case needs a new bar, because a maximum once set survives later reports without a
        // duration.
        auto bar = PreviewControlsView::make();
        bar->update(c.position, c.duration, c.settled);
        EXPECT_EQ(bar->positionLabel().text(), c.positionText) << c.what;
        EXPECT_EQ(bar->durationLabel().text(), c.durationText) << c.what;
        EXPECT_EQ(bar->slider().isEnabled(), c.sliderEnabled) << c.what;
        EXPECT_DOUBLE_EQ(bar->slider().maxValue(), c.sliderMax) << c.what;
        EXPECT_DOUBLE_EQ(bar->slider().value(), c.sliderValue) << c.what;
    }
    // A later report without a duration keeps the earlier maximum and the slider on.
    auto bar = PreviewControlsView::make();
    bar->update(1, 100, true);
    bar->update(2, 0, true);
    EXPECT_TRUE(bar->slider().isEnabled());
    EXPECT_DOUBLE_EQ(bar->slider().maxValue(), 100);
}

TEST(PreviewControlsView, TheSliderDragOwnsKnobAndLabelUntilReleased) {
    auto bar = PreviewControlsView::make();
    // The size lays the bar out, which gives the slider the width that the positions below are
    // computed from.
    bar->setContainerSize({1000, 600});
    // With a duration of 100 s a fraction of the track reads directly as seconds: 0.5 is 50, 0.75
    // is 75.
    bar->update(10, 100, true);
    std::vector<std::pair<double, bool>> seeks;  // target, dragging at the time
    // The flag is read inside the callback, since its value after mouseUp would no longer tell
    // what a receiver saw with the last seek.
    bar->onSeekTo = [&](double x) { seeks.emplace_back(x, bar->sliderDragging()); };
    FirstMouseSlider& slider = bar->slider();
    // The knob's centre travels only from half a knob's width inside the left edge to the same
    // distance inside the right, so a value v lies at left + usable * v / 100.
    const double left = FirstMouseSlider::kKnobDiameter / 2;
    const double usable = slider.bounds().width() - FirstMouseSlider::kKnobDiameter;

    slider.mouseDown(eventAt(slider, left + usable * 0.5));
    EXPECT_TRUE(bar->sliderDragging());
    ASSERT_EQ(seeks.size(), 1u);
    EXPECT_NEAR(seeks[0].first, 50, 0.5);
    EXPECT_TRUE(seeks[0].second) << "dragging is set before the first value is sent";
    EXPECT_EQ(bar->positionLabel().text(), "0:50");

    // Reports while the knob is held change neither the knob nor the label.
    bar->update(11, 100, true);
    EXPECT_NEAR(slider.value(), 50, 0.5);
    EXPECT_EQ(bar->positionLabel().text(), "0:50");

    // The drag and the release each send a value of their own, which with the press makes three
    // seeks.
    slider.mouseDragged(eventAt(slider, left + usable * 0.75));
    slider.mouseUp(eventAt(slider, left + usable * 0.8));
    EXPECT_FALSE(bar->sliderDragging());
    ASSERT_EQ(seeks.size(), 3u);
    EXPECT_NEAR(seeks[1].first, 75, 0.5);
    EXPECT_NEAR(seeks[2].first, 80, 0.5);
    EXPECT_TRUE(seeks[2].second) << "the last value goes out before dragging ends";
    // Once the knob is released a settled report moves the label again: 81 s is 1:21.
    bar->update(81, 100, true);
    EXPECT_EQ(bar->positionLabel().text(), "1:21");
}

TEST(PreviewControlsView, ButtonsReportIntentsAndEmptyClosuresDoNothing) {
    auto bar = PreviewControlsView::make();
    bar->playButton().performClick();  // no closures: nothing happens
    bar->backButton().performClick();
    int toggles = 0;
    std::vector<double> offsets;
    bar->onTogglePlay = [&] { ++toggles; };
    bar->onSeekBy = [&](double d) { offsets.push_back(d); };
    bar->playButton().performClick();
    bar->backButton().performClick();
    bar->forwardButton().performClick();
    EXPECT_EQ(toggles, 1);
    // Back seeks by -10 s and forward by 10 s; the clicks made before the closures were set are
    // not delivered later.
    EXPECT_EQ(offsets, (std::vector<double>{-10, 10}));
    // A disabled slider ignores presses.
    bar->slider().mouseDown(eventAt(bar->slider(), 5));
    EXPECT_FALSE(bar->sliderDragging());
}

TEST(PreviewControlsView, SitsCentredAboveTheBottomWithinTheSideMargins) {
    auto bar = PreviewControlsView::make();
    const auto fitting = bar->fittingSize();
    EXPECT_GE(fitting.height, PreviewControlsView::kMinHeight);
    bar->setContainerSize({1200, 700});
    EXPECT_DOUBLE_EQ(bar->frame().width(), fitting.width);
    EXPECT_NEAR(bar->frame().midX(), 600, 0.5);
    // y grows upwards from the container's bottom edge, so minY is the gap below the bar.
    EXPECT_DOUBLE_EQ(bar->frame().minY(), 16);
    EXPECT_GE(bar->slider().frame().width(), PreviewControlsView::kMinSliderWidth);
    // Row order and spacing: play, back, forward, position, slider, duration.
    const std::vector<platform::ui::View*> row = {&bar->playButton(),    &bar->backButton(), &bar->forwardButton(),
                                                  &bar->positionLabel(), &bar->slider(),     &bar->durationLabel()};
    EXPECT_DOUBLE_EQ(row.front()->frame().minX(), PreviewControlsView::kInsetLeft);
    // Each gap is a view's left edge less the right edge of the one before it, so this checks the
    // order as well as the spacing.
    for (std::size_t i = 1; i < row.size(); ++i)
        EXPECT_DOUBLE_EQ(row[i]->frame().minX() - row[i - 1]->frame().maxX(), PreviewControlsView::kSpacing) << i;
    EXPECT_DOUBLE_EQ(bar->frame().width() - row.back()->frame().maxX(), PreviewControlsView::kInsetRight);
    EXPECT_GE(bar->playButton().frame().width(), 36);
    EXPECT_GE(bar->playButton().frame().height(), 36);

    // A narrow container keeps 16 points on either side.
    bar->setContainerSize({400, 300});
    EXPECT_DOUBLE_EQ(bar->frame().minX(), 16);
    // The right edge is 400 - 16 = 384, which leaves the bar 368 points wide.
    EXPECT_DOUBLE_EQ(bar->frame().maxX(), 384);
}

}  // namespace
