// Views: hit testing and point conversion through nested transformed views,
// tracking areas, the mouse grab and buttons.
#include "platform/ui/Controls.hpp"
#include "platform/ui/ViewHost.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace platform::ui;

namespace {

// Logs each event as text, so a test can compare a whole sequence at once. Positions are in the
// view's own coordinates, which checks the conversion along with the delivery.
struct Recorder : View {
    std::vector<std::string> events;
    void mouseDown(const MouseEvent& e) override { events.push_back("down " + at(e)); }
    void mouseDragged(const MouseEvent& e) override { events.push_back("drag " + at(e)); }
    void mouseUp(const MouseEvent& e) override { events.push_back("up " + at(e)); }
    void mouseEntered(const MouseEvent&) override { events.push_back("entered"); }
    void mouseExited(const MouseEvent&) override { events.push_back("exited"); }
    void mouseMoved(const MouseEvent& e) override { events.push_back("moved " + at(e)); }
    // Rounds to whole points so that tiny conversion errors don't change the text. Inside this
    // struct it hides the free function of the same name.
    std::string at(const MouseEvent& e) const {
        const Point p = e.locationIn(*this);
        return std::to_string(static_cast<int>(std::lround(p.x))) + "," + std::to_string(static_cast<int>(std::lround(p.y)));
    }
};

// Builds an event from a point in host coordinates; the other fields keep their defaults.
MouseEvent at(double x, double y) {
    MouseEvent e;
    e.locationInHost = {x, y};
    return e;
}

TEST(ViewTest, HitTestingFollowsNestedTransformedViews) {
    ViewHost host;
    host.setSize({400, 200});
    auto outer = std::make_shared<View>();
    outer->setFrame({100, 50, 200, 100});
    host.contentView().addSubview(outer);
    // Rotated a quarter turn about its origin, then the inner view scaled by 2.
    auto rotated = std::make_shared<View>();
    rotated->setFrame({100, 0, 50, 80});
    rotated->layer().setTransform(Transform::makeRotation(std::numbers::pi / 2));
    outer->addSubview(rotated);
    auto inner = std::make_shared<View>();
    inner->identifier = "inner";
    inner->setFrame({10, 10, 10, 10});
    inner->layer().setTransform(Transform::makeScale(2));
    rotated->addSubview(inner);

    // Take the first point, (185, 65): in outer it is (85, 15), which is (15, 15) in rotated and
    // so within inner's 10 to 30. The fourth, (115, 70), becomes y = 85 in rotated, beyond its
    // height of 80. The fifth, (205, 70), becomes y = -5, before its edge.
    struct Case { Point p; const View* expected; const char* name; };
    // rotated's (x, y) lands at outer (100 - y, x); inner covers rotated's (10...30, 10...30).
    const Case cases[] = {
        {{100 + 100 - 15, 50 + 15}, inner.get(), "inside the scaled inner view"},
        {{100 + 100 - 28, 50 + 28}, inner.get(), "in the scaled part beyond the inner view's frame size"},
        {{100 + 100 - 5, 50 + 40}, rotated.get(), "the rotated view outside inner"},
        {{100 + 15, 50 + 20}, outer.get(), "beyond the rotated view's height"},
        {{100 + 100 + 5, 50 + 20}, outer.get(), "where the unrotated frame would be"},
        {{20, 20}, nullptr, "the bare content view lets presses through"},
        {{500, 20}, nullptr, "outside the host"},
    };
    for (const Case& c : cases) EXPECT_EQ(host.hitTest(c.p), c.expected) << c.name;

    // A null view stands for host coordinates. The point is (15, 15) in rotated; taking off
    // inner's origin of 10 and halving for the scale leaves 2.5 on both axes.
    const Point local = inner->convertPointFromView({100 + 100 - 15, 50 + 15}, nullptr);
    EXPECT_NEAR(local.x, 2.5, 1e-9);
    EXPECT_NEAR(local.y, 2.5, 1e-9);
    const Point back = inner->convertPointToView(local, nullptr);
    EXPECT_NEAR(back.x, 185, 1e-9);
    EXPECT_NEAR(back.y, 65, 1e-9);

    // The same point now falls through to rotated, the parent lying beneath inner.
    inner->setHidden(true);
    EXPECT_EQ(host.hitTest({185, 65}), rotated.get()) << "hidden views are not hit";
}

TEST(ViewTest, TrackingAreasEnterMoveAndExit) {
    ViewHost host;
    host.setSize({300, 100});
    auto a = std::make_shared<Recorder>();
    a->setFrame({10, 10, 50, 50});
    // The rectangle is left empty because inVisibleRect makes the area follow the visible part of
    // the view.
    a->addTrackingArea(std::make_shared<TrackingArea>(Rect{}, tracking::mouseEnteredAndExited | tracking::mouseMoved |
                                                                   tracking::activeAlways | tracking::inVisibleRect, a.get()));
    auto b = std::make_shared<Recorder>();
    b->setFrame({100, 10, 50, 50});
    // Covers only the view's first 10 by 10 points, from (100, 10) to (110, 20) in the host. It
    // doesn't ask for moves, so b logs entries and exits alone.
    b->addTrackingArea(std::make_shared<TrackingArea>(Rect{0, 0, 10, 10},
                                                      tracking::mouseEnteredAndExited | tracking::activeInActiveApp, b.get()));
    host.contentView().addSubview(a);
    host.contentView().addSubview(b);

    // The first move inside yields both an entry and a move.
    host.mouseMoved(at(20, 20));
    host.mouseMoved(at(30, 20));
    host.mouseMoved(at(105, 15));
    host.mouseMoved(at(125, 15));  // inside b's view but outside its area
    EXPECT_EQ(a->events, (std::vector<std::string>{"entered", "moved 10,10", "moved 20,10", "exited"}));
    EXPECT_EQ(b->events, (std::vector<std::string>{"entered", "exited"}));

    host.mouseMoved(at(105, 15));
    // The pointer rests inside b's area, so the exit comes from the deactivation and not from a
    // move.
    host.setApplicationActive(false);
    EXPECT_EQ(b->events.back(), "exited") << "an area of the active application is left when it deactivates";
    host.setApplicationActive(true);
    host.mouseMoved(at(20, 20));
    // The pointer leaves the host while over a, which has to produce an exit although no further
    // move arrives.
    host.mouseLeft();
    EXPECT_EQ(a->events.back(), "exited");
}

TEST(ViewTest, ThePressedViewKeepsTheMouseUntilRelease) {
    ViewHost host;
    host.setSize({300, 100});
    auto r = std::make_shared<Recorder>();
    r->setFrame({10, 10, 50, 50});
    host.contentView().addSubview(r);
    EXPECT_TRUE(host.mouseDown(at(20, 20)));
    // Far outside the view, yet still sent to it because it took the press. Coordinates stay
    // relative to the view: 200 - 10 and 90 - 10.
    EXPECT_TRUE(host.mouseDragged(at(200, 90)));
    EXPECT_TRUE(host.mouseUp(at(250, 95)));
    EXPECT_EQ(r->events, (std::vector<std::string>{"down 10,10", "drag 190,80", "up 240,85"}));
    EXPECT_FALSE(host.mouseDragged(at(20, 20))) << "no grab after the release";
}

// Runs the normal hit test first so that subviews keep their hits, and turns only a hit on the
// view itself into null.
struct PassThrough : View {
    View* hitTest(Point p) override {
        View* hit = View::hitTest(p);
        return hit == this ? nullptr : hit;
    }
};

TEST(ViewTest, AViewCanLetPressesOnItsEmptyAreaThrough) {
    ViewHost host;
    host.setSize({300, 100});
    auto bar = std::make_shared<PassThrough>();
    bar->setFrame({0, 0, 300, 100});
    auto button = std::make_shared<Button>();
    button->setFrame({10, 10, 32, 32});
    bar->addSubview(button);
    host.contentView().addSubview(bar);
    EXPECT_EQ(host.hitTest({20, 20}), button.get());
    EXPECT_EQ(host.hitTest({200, 50}), nullptr);
    // The bar covers the whole host, so false shows that the press was refused rather than taken
    // by the bar.
    EXPECT_FALSE(host.mouseDown(at(200, 50)));
}

TEST(ViewTest, ButtonActsOnAReleaseInsideOnly) {
    ViewHost host;
    host.setSize({300, 100});
    auto button = std::make_shared<Button>();
    button->setFrame({10, 10, 32, 32});
    host.contentView().addSubview(button);
    int clicks = 0;
    button->onAction = [&](Button&) { ++clicks; };

    host.mouseDown(at(20, 20));
    EXPECT_TRUE(button->isHighlighted());
    // The button ends at x = 42, so this drag leaves it. The highlight goes, and releasing there
    // counts no click.
    host.mouseDragged(at(100, 20));
    EXPECT_FALSE(button->isHighlighted()) << "dragged out";
    host.mouseUp(at(100, 20));
    EXPECT_EQ(clicks, 0);

    host.mouseDown(at(20, 20));
    host.mouseDragged(at(100, 20));
    // Coming back inside before the release arms the button again, so what counts is where the
    // mouse is let go.
    host.mouseDragged(at(25, 25));
    host.mouseUp(at(25, 25));
    EXPECT_EQ(clicks, 1) << "back inside before the release";

    button->setEnabled(false);
    host.mouseDown(at(20, 20));
    host.mouseUp(at(20, 20));
    // The accessibility press is a second route to the action and must respect the disabled state
    // as well.
    button->accessibilityPerformPress();
    EXPECT_EQ(clicks, 1) << "a disabled button takes the click and does nothing";
}

TEST(ViewTest, EverySymbolTheControlsNameIsDrawn) {
    for (const std::string& name : symbolNames()) {
        const auto s = symbolNamed(name, 17);
        ASSERT_TRUE(s) << name;
        // A curve lies within the box of its control points, so if this box fits, the drawn shape
        // fits too.
        const Rect box = s->fill.controlBox().united(s->stroke.controlBox());
        EXPECT_FALSE(box.isEmpty()) << name;
        // The negative inset allows one unit of overhang on each side. Intersecting leaves the box
        // unchanged exactly when it lies inside that area.
        EXPECT_TRUE(Rect({0, 0}, s->size).insetBy(-1, -1).intersected(box) == box) << name << " stays in its box";
    }
    EXPECT_FALSE(symbolNamed("no.such.symbol", 17));
    auto b = std::make_shared<Button>();
    // An unknown name is reported by the return value and leaves the image layer without a path.
    EXPECT_FALSE(b->setSymbol("no.such.symbol", 17));
    EXPECT_FALSE(b->imageLayer().path());
}

TEST(ViewTest, AccessibleViewsAndTooltipsComeFromTheTree) {
    ViewHost host;
    host.setSize({300, 100});
    auto group = std::make_shared<View>();
    group->setFrame({0, 0, 300, 100});
    group->toolTip = "group tip";
    auto button = std::make_shared<Button>();
    button->setFrame({10, 10, 32, 32});
    button->accessibilityLabel = "Play";
    auto label = std::make_shared<Label>();
    label->setFrame({100, 10, 60, 20});
    label->setText("0:00");
    group->addSubview(button);
    group->addSubview(label);
    host.contentView().addSubview(group);
    EXPECT_EQ(host.toolTipAt({20, 20}), "group tip") << "inherited from the nearest view with one";
    button->toolTip = "own tip";
    EXPECT_EQ(host.toolTipAt({20, 20}), "own tip");
    // The plain group isn't listed; its button and label are, in the order they were added.
    const auto views = host.accessibleViews();
    ASSERT_EQ(views.size(), 2u);
    EXPECT_EQ(views[0]->accessibilityRole, AccessibilityRole::button);
    EXPECT_EQ(views[1]->accessibilityValue, "0:00");
    // Hiding takes the label out of the accessible views as well.
    label->setHidden(true);
    EXPECT_EQ(host.accessibleViews().size(), 1u);
}

}  // namespace

namespace {

// A view that rebuilds its tracking area from inside its own handlers, as
// controls do when an entry changes their layout.
struct Rebuilder : View {
    int entered = 0, exited = 0;
    void updateTrackingAreas() override {
        // Walks a copy of the list, since removing an area changes the list itself. The copy also
        // keeps each area alive until its turn is over.
        for (const auto& a : std::vector(trackingAreas())) removeTrackingArea(a.get());
        addTrackingArea(std::make_shared<TrackingArea>(Rect{}, 0x283, this));
    }
    void mouseEntered(const MouseEvent&) override {
        ++entered;
        // Widening by a point guarantees a real size change, so the area is replaced while its own
        // entry is being delivered.
        setFrameSize({frame().width() + 1, frame().height()});  // replaces the area
    }
    void mouseExited(const MouseEvent&) override { ++exited; }
};

TEST(ViewTest, HandlersMayReplaceTheirTrackingAreas) {
    ViewHost host;
    host.setSize({300, 100});
    auto v = std::make_shared<Rebuilder>();
    v->setFrame({10, 10, 50, 50});
    host.contentView().addSubview(v);
    host.mouseMoved(at(20, 20));
    EXPECT_EQ(v->entered, 1);
    // If the new area started out as not entered, this move would enter it again, widen the view
    // and rebuild once more, and so on with each move.
    host.mouseMoved(at(25, 20));
    EXPECT_EQ(v->entered, 1) << "the rebuilt area starts inside: no second entry";
    // The exit has to reach the rebuilt area, although the entry was delivered to the one it
    // replaced.
    host.mouseMoved(at(200, 20));
    EXPECT_EQ(v->exited, 1);
}

}  // namespace
