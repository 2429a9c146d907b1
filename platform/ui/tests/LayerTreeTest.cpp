// What a frame repaints: nothing for an idle tree, only the moving layer's
// area for an animation, both old and new places for a move.
#include "platform/VirtualClock.hpp"
#include "platform/ui/LayerTree.hpp"

#include <gtest/gtest.h>

#include <chrono>

using namespace platform::ui;
using namespace std::chrono_literals;

namespace {

// Gives the bounding box of the damage. It starts from an empty rectangle, which must not stretch
// the result towards the origin; an empty list gives an empty box.
Rect unionOf(const std::vector<Rect>& rects) {
    Rect all;
    for (const Rect& r : rects) all = all.united(r);
    return all;
}

// Ten 20-point squares stand 60 apart in a row, so the 40-point gaps keep one layer's damage clear
// of its neighbours. Square i starts at x = 10 + 60 * i, from which the tests work out the
// expected rectangles.
class LayerTreeTest : public ::testing::Test {
protected:
    LayerTreeTest() : clock_(5'000'000) {
        clock_.installAsUptimeClock();
        tree_.root().setImplicitAnimationsEnabled(false);
        // With the anchor in the corner, the root's position is its origin. The squares keep a
        // centred anchor.
        tree_.root().setAnchorPoint({0, 0});
        tree_.root().setFrame({0, 0, 640, 40});
        for (int i = 0; i < 10; ++i) {
            auto l = Layer::make();
            l->setImplicitAnimationsEnabled(false);
            l->setBackgroundColor(Color::white(1, 0.5));
            l->setFrame({10.0 + i * 60, 10, 20, 20});
            tree_.root().addSublayer(l);
            layers_.push_back(l);
        }
    }
    FrameResult frame() { return tree_.prepareFrame(currentMediaTime()); }

    platform::VirtualClock clock_;
    LayerTree tree_{Layer::make()};
    std::vector<std::shared_ptr<Layer>> layers_;
};

TEST_F(LayerTreeTest, AnIdleTreeNeedsNoFrameAndRepaintsNothing) {
    int wakes = 0;
    // Installed after the fixture has built the tree, so changes made during setup are not
    // counted.
    tree_.onNeedsFrame = [&] { ++wakes; };
    const FrameResult first = frame();
    EXPECT_FALSE(first.damage.empty());
    EXPECT_FALSE(first.needsAnotherFrame);
    EXPECT_FALSE(tree_.needsFrame());
    const auto walked = tree_.stats().layersWalked;
    const FrameResult idle = frame();
    EXPECT_TRUE(idle.damage.empty());
    EXPECT_EQ(tree_.stats().layersWalked, walked) << "an idle frame walks nothing";
    layers_[3]->setOpacity(0.5);
    EXPECT_EQ(wakes, 1) << "a change wakes the host once";
    // A frame is already due at this point, so a second change needs no further wake.
    layers_[3]->setOpacity(0.4);
    EXPECT_EQ(wakes, 1);
    const FrameResult changed = frame();
    ASSERT_FALSE(changed.damage.empty());
    // Layer 3 starts at 10 + 3 * 60 = 190. Damage reaches one point beyond the layer on each side,
    // which gives 189, 9 and a size of 22.
    EXPECT_EQ(unionOf(changed.damage), Rect(189, 9, 22, 22));
}

TEST_F(LayerTreeTest, AnAnimationRepaintsOnlyItsLayersArea) {
    // Uses up the damage of the first full paint, which would otherwise be part of the first
    // measured frame.
    frame();
    BasicAnimation pulse("opacity");
    pulse.fromValue = 0.2;
    pulse.toValue = 1.0;
    pulse.duration = 1.0;
    pulse.repeatCount = kRepeatForever;
    layers_[5]->addAnimation(pulse, "pulse");
    for (int i = 0; i < 5; ++i) {
        // About one frame at 60 Hz.
        clock_.advance(16667us);
        const FrameResult f = frame();
        EXPECT_TRUE(f.needsAnotherFrame);
        EXPECT_EQ(unionOf(f.damage), Rect(309, 9, 22, 22)) << "frame " << i;
    }
    layers_[5]->removeAnimation("pulse");
    frame();
    EXPECT_FALSE(tree_.needsFrame());
}

TEST_F(LayerTreeTest, AMoveRepaintsOldAndNewPlacesAndChildrenFollowTheirParent) {
    auto child = Layer::make();
    child->setImplicitAnimationsEnabled(false);
    child->setBackgroundColor(Color::black());
    child->setFrame({0, 0, 5, 5});
    layers_[0]->addSublayer(child);
    frame();
    // The position is the layer's centre, so the 20-point square now covers 310 to 330 across and
    // 10 to 30 down.
    layers_[0]->setPosition({320, 20});
    const FrameResult f = frame();
    const Rect all = unionOf(f.damage);
    EXPECT_TRUE(all.intersects(Rect(10, 10, 20, 20))) << "the old place";
    EXPECT_TRUE(all.intersects(Rect(310, 10, 20, 20))) << "the new place";
    bool childNew = false;
    for (const Rect& r : f.damage) childNew = childNew || r.intersects(Rect(311, 11, 3, 3));
    EXPECT_TRUE(childNew);
    // The fixture still holds the layer, so the damage comes from detaching it, not from
    // destroying it.
    layers_[9]->removeFromSuperlayer();
    EXPECT_EQ(unionOf(frame().damage), Rect(549, 9, 22, 22)) << "a removed layer's area";
}

TEST_F(LayerTreeTest, FinishedFillingAnimationsStopTheTicks) {
    frame();
    BasicAnimation hold("opacity");
    hold.fromValue = 1.0;
    hold.toValue = 0.0;
    hold.duration = 0.1;
    hold.fillMode = FillMode::forwards;
    // The animation stays on the layer after its end and the fill keeps opacity at 0. A tree that
    // asked for frames whenever a layer has animations would never go idle here.
    hold.removedOnCompletion = false;
    layers_[1]->addAnimation(hold, "hide");
    clock_.advance(200ms);
    frame();
    EXPECT_FALSE(tree_.needsFrame()) << "a filled end does not tick";
    EXPECT_DOUBLE_EQ(layers_[1]->renderState().opacity, 0.0);
    EXPECT_TRUE(frame().damage.empty());
}

}  // namespace
