// The host widget: frames only while something changes, repaints limited to
// what moved, presses on empty areas passed to the widget below, and the
// views' accessibility through Qt.
#include "platform/VirtualClock.hpp"
#include "platform/ui/Controls.hpp"
#include "platform/ui/qt/UiHostWidget.hpp"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QMouseEvent>
#include <QTest>
#include <QToolTip>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

using namespace platform::ui;
using namespace platform::ui::qt;
using namespace std::chrono_literals;

namespace {

// Parent of the host widget. It counts the presses that reach it, and accepting them stops Qt from
// passing them further up.
struct Below : QWidget {
    int presses = 0;
    void mousePressEvent(QMouseEvent* e) override {
        ++presses;
        e->accept();
    }
};

class UiHostWidgetTest : public ::testing::Test {
protected:
    // Builds the scene in dependency order: the virtual clock is installed before the host and its
    // layers exist, so animation times and tick() read the same clock.
    UiHostWidgetTest() : clock_(2'000'000) {
        clock_.installAsUptimeClock();
        below_.resize(300, 100);
        host_ = new UiHostWidget(
            [this](platform::DisplayLink::Callback cb) {
                // The host gets a link that is fired by hand. The fixture keeps a second reference
                // to it, so tick() decides when a frame happens.
                link_ = std::make_shared<platform::ManualDisplayLink>(60, std::move(cb));
                return link_;
            },
            &below_);
        host_->resize(300, 100);
        below_.show();
        button_ = std::make_shared<Button>();
        // The y axis points up here: y from 10 to 42 in a host 100 high is 58 to 90 in Qt's
        // coordinates, which count from the top.
        button_->setFrame({10, 10, 32, 32});
        button_->accessibilityLabel = "Play";
        button_->setSymbol("play.fill", 17);
        button_->onAction = [this](Button&) { ++clicks_; };
        host_->contentView().addSubview(button_);
        // Draws the first frame, so that each test starts from an idle host.
        tick();
    }
    // One display-link tick at the current virtual time.
    bool tick() { return link_->fire(clock_.nowMicros()); }

    platform::VirtualClock clock_;
    Below below_;
    // Not deleted here: below_ is its Qt parent and destroys it. below_ is declared after clock_,
    // so the host goes while the clock still exists.
    UiHostWidget* host_ = nullptr;
    std::shared_ptr<platform::ManualDisplayLink> link_;
    std::shared_ptr<Button> button_;
    int clicks_ = 0;
};

TEST_F(UiHostWidgetTest, TheLinkRunsOnlyWhileTheTreeChanges) {
    EXPECT_FALSE(host_->isTicking()) << "idle after the first frame";
    EXPECT_FALSE(tick()) << "a paused link does not tick";
    BasicAnimation spin("transform.rotation.z");
    // Additive from 0 to about one full turn: the icon ends where it began, and its model
    // transform is left alone.
    spin.additive = true;
    spin.fromValue = 0.0;
    spin.toValue = 6.283;
    spin.duration = 0.35;
    button_->imageLayer().addAnimation(spin);
    EXPECT_TRUE(host_->isTicking());
    clock_.advance(100ms);
    EXPECT_TRUE(tick());
    EXPECT_GT(host_->stats().lastRepaintArea, 0);
    // The button covers 32 by 32 = 1024 and the whole host 300 by 100 = 30000, so a bound of 1600
    // leaves some margin and still fails on a full repaint.
    EXPECT_LT(host_->stats().lastRepaintArea, 40.0 * 40.0) << "only the icon's area repaints";
    // 100 ms + 400 ms is past the 350 ms duration, so the next tick ends the animation and leaves
    // nothing to draw frames for.
    clock_.advance(400ms);
    tick();
    EXPECT_FALSE(host_->isTicking()) << "paused once the spin ended";
}

TEST_F(UiHostWidgetTest, AViewAskingForLayoutWakesTheLink) {
    struct Thickening : View {
        int layouts = 0;
        void layout() override { ++layouts; }
    };
    auto view = std::make_shared<Thickening>();
    host_->contentView().addSubview(view);
    // Takes care of the layout and drawing caused by adding the view, so that the count read below
    // is a settled baseline.
    tick();
    ASSERT_FALSE(host_->isTicking());
    const int before = view->layouts;
    view->setNeedsLayout();  // no layer changes with it
    EXPECT_TRUE(host_->isTicking());
    clock_.advance(16ms);
    // The request itself does not call layout(); the tick does, and exactly once.
    tick();
    EXPECT_EQ(view->layouts, before + 1) << "laid out at the next frame";
}

TEST_F(UiHostWidgetTest, RepaintsOfThePictureBelowCopyTheCacheWithoutRedrawingTheTree) {
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&below_));
    // Fills the cache before the counters are read. repaint() paints before it returns, so the
    // counters can be compared straight after each call.
    below_.repaint();
    const auto treePaints = host_->stats().treePaints;
    const auto paints = host_->stats().paints;
    for (int i = 0; i < 3; ++i) below_.repaint();  // a video frame each
    EXPECT_EQ(host_->stats().paints, paints + 3);
    EXPECT_EQ(host_->stats().treePaints, treePaints);
    const QImage shown = host_->grab().toImage();
    // The pixel is the button's centre. An alpha above 200 out of 255 means the symbol was painted
    // there.
    EXPECT_GT(shown.pixelColor(26, 74).alpha(), 200) << "the cached play symbol is still drawn";
}

TEST_F(UiHostWidgetTest, PressesOnEmptyAreasReachTheWidgetBelow) {
    // x = 200 is well right of the button, which spans 10 to 42, so no view takes the press.
    QTest::mouseClick(host_, Qt::LeftButton, {}, QPoint(200, 50));
    EXPECT_EQ(below_.presses, 1);
    EXPECT_EQ(clicks_, 0);
    // The button's centre: (26, 26) up from the bottom-left is Qt's (26, 74).
    QTest::mouseClick(host_, Qt::LeftButton, {}, QPoint(26, 74));
    EXPECT_EQ(clicks_, 1);
    // Still 1 from the first click: a press the button handles is not passed to the widget below
    // as well.
    EXPECT_EQ(below_.presses, 1);
}

TEST_F(UiHostWidgetTest, ViewsAreAccessibleThroughQt) {
    // Qt keeps ownership of the interfaces it returns, so the test must not delete them.
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(host_);
    ASSERT_NE(iface, nullptr);
    ASSERT_EQ(iface->childCount(), 1);
    QAccessibleInterface* child = iface->child(0);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(child->text(QAccessible::Name), "Play");
    EXPECT_EQ(child->role(), QAccessible::Button);
    // rect() is in screen coordinates and depends on where the window lies, so only its size is
    // compared.
    EXPECT_EQ(child->rect().size(), QSize(32, 32));
    auto* action = child->actionInterface();
    ASSERT_NE(action, nullptr);
    // Pressing through accessibility ends in the same onAction as a mouse click.
    action->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(clicks_, 1);
    // The interface obtained earlier is asked again, so the child count has to follow the views as
    // they are now.
    button_->setHidden(true);
    EXPECT_EQ(iface->childCount(), 0);
}

// This Qt has no announcement event: a view's announcement goes to the
// host's sink with its text and priority, and nowhere once the view has left.
TEST_F(UiHostWidgetTest, AnnouncementsGoToTheSinkWithTheirPriority) {
    // Keeps the announcements in the order they arrive, so the comparison below checks order as
    // well as text and priority.
    struct Recorder : AnnouncementSink {
        std::vector<std::pair<std::string, int>> heard;
        void announce(const std::string& text, int priority) override { heard.emplace_back(text, priority); }
    };
    const auto sink = std::make_shared<Recorder>();
    host_->setAnnouncementSink(sink);
    button_->postAccessibilityAnnouncement("Hold to boost", 90);
    button_->postAccessibilityAnnouncement("Volume 40%", 50);
    EXPECT_EQ(sink->heard, (std::vector<std::pair<std::string, int>>{{"Hold to boost", 90}, {"Volume 40%", 50}}));
    button_->removeFromSuperview();
    button_->postAccessibilityAnnouncement("gone", 90);
    EXPECT_EQ(sink->heard.size(), 2u);
}

TEST_F(UiHostWidgetTest, SlidersStepThroughQtActions) {
    // A minimal adjustable view. Its accessibilityRange is first filled by step(), so the test
    // reads the numbers after performing actions.
    struct Slider : View {
        int value = 50;
        Slider() {
            accessibilityElement = true;
            accessibilityRole = AccessibilityRole::slider;
        }
        void accessibilityPerformIncrement() override { step(5); }
        void accessibilityPerformDecrement() override { step(-5); }
        void step(int by) {
            value += by;
            accessibilityRange = AccessibilityRange{static_cast<double>(value), 0, 100, 5};
        }
    };
    // Hides the fixture's button so that the slider is the single child, at index 0.
    button_->setHidden(true);
    auto slider = std::make_shared<Slider>();
    slider->setFrame({100, 10, 80, 28});
    host_->contentView().addSubview(slider);
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(host_);
    ASSERT_EQ(iface->childCount(), 1);
    QAccessibleInterface* child = iface->child(0);
    EXPECT_EQ(child->role(), QAccessible::Slider);
    auto* action = child->actionInterface();
    ASSERT_NE(action, nullptr);
    // A slider offers the two step actions in this order, and no press action.
    EXPECT_EQ(action->actionNames(), (QStringList{QAccessibleActionInterface::increaseAction(), QAccessibleActionInterface::decreaseAction()}));
    action->doAction(QAccessibleActionInterface::increaseAction());
    action->doAction(QAccessibleActionInterface::increaseAction());
    action->doAction(QAccessibleActionInterface::decreaseAction());
    // 50 + 5 + 5 - 5 = 55.
    EXPECT_EQ(slider->value, 55);
    QAccessibleValueInterface* numbers = child->valueInterface();
    ASSERT_NE(numbers, nullptr);
    EXPECT_EQ(numbers->currentValue().toDouble(), 55);
    EXPECT_EQ(numbers->maximumValue().toDouble(), 100);
    EXPECT_EQ(numbers->minimumStepSize().toDouble(), 5);
}

}  // namespace

namespace {

// Logs pointer events as text, so that one comparison covers their kind, order and position.
struct Hover : View {
    std::vector<std::string> events;
    void updateTrackingAreas() override {
        for (const auto& a : trackingAreas()) removeTrackingArea(a.get());
        addTrackingArea(std::make_shared<TrackingArea>(Rect{}, 0x283, this));
    }
    void mouseEntered(const MouseEvent&) override { events.push_back("entered"); }
    void mouseExited(const MouseEvent&) override { events.push_back("exited"); }
    void mouseMoved(const MouseEvent& e) override {
        // Converts to the view's own coordinates. The cast to int below drops any fraction to keep
        // the log text simple.
        const Point p = e.locationIn(*this);
        events.push_back("moved " + std::to_string(static_cast<int>(p.x)) + "," + std::to_string(static_cast<int>(p.y)));
    }
};

TEST_F(UiHostWidgetTest, QtPointerMovesDriveTrackingAreasAndTooltips) {
    auto hover = std::make_shared<Hover>();
    hover->setFrame({100, 20, 100, 40});
    hover->toolTip = "Seek";
    host_->contentView().addSubview(hover);
    QTest::mouseMove(host_, QPoint(150, 60));  // (150, 40) up from the bottom: inside
    QTest::mouseMove(host_, QPoint(160, 60));
    QTest::mouseMove(host_, QPoint(250, 60));
    // Host (150, 60) from the top is (150, 40) from the bottom; less the view's origin (100, 20)
    // that gives 50,20. The first move logs both an entry and a move, while x = 250 is beyond the
    // right edge at 200 and logs just the exit.
    EXPECT_EQ(hover->events, (std::vector<std::string>{"entered", "moved 50,20", "moved 60,20", "exited"}));
    EXPECT_EQ(host_->viewHost().toolTipAt({150, 40}), "Seek");
}

// The host widget spans every control; a tip shown for one control goes as
// soon as the pointer moves onto another part of the host.
TEST_F(UiHostWidgetTest, ATooltipGoesWhenThePointerLeavesItsControl) {
    button_->toolTip = "Play";
    const QPoint overButton(26, 100 - 26);  // the button's middle, from the top
    // Sends the tooltip request directly instead of waiting for Qt's hover delay. The event needs
    // the position both in the widget and on the screen.
    QHelpEvent help(QEvent::ToolTip, overButton, host_->mapToGlobal(overButton));
    QCoreApplication::sendEvent(host_, &help);
    ASSERT_TRUE(QToolTip::isVisible());
    EXPECT_EQ(QToolTip::text(), "Play");

    QTest::mouseMove(host_, QPoint(200, 50));  // over the host, far from the button
    // Qt hides a tooltip after a short delay, so this polls for up to 100 x 20 ms = 2 s and stops
    // as soon as it is gone.
    for (int i = 0; i < 100 && QToolTip::isVisible(); ++i) QTest::qWait(20);
    EXPECT_FALSE(QToolTip::isVisible());
}

}  // namespace
