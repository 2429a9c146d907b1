// Animations on the virtual clock: presentation values mid-flight, keyed
// replacement, additive sums, fill modes, begin times, repeats, springs,
// keyframes, groups and transaction completions.
#include "platform/VirtualClock.hpp"
#include "platform/ui/LayerTree.hpp"
#include "platform/ui/ViewHost.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numbers>

using namespace platform::ui;
using namespace std::chrono_literals;

namespace {

// Animation values are read straight from the clock, while removals and completion callbacks are
// checked after a frame. A test therefore moves time with advance() and then calls frame() when it
// needs the bookkeeping done. Member order matters: layer_ is built from tree_, so tree_ has to be
// declared before it.
class AnimationTest : public ::testing::Test {
protected:
    // The clock counts microseconds, so a test starts at 100 s. The member initialisers run before
    // this body, so the tree and the layer exist before the virtual clock is installed.
    AnimationTest() : clock_(100'000'000) { clock_.installAsUptimeClock(); }

    // Moves time without running a frame. Coarser durations convert without loss, so 400ms arrives
    // as 400'000.
    void advance(std::chrono::microseconds by) { clock_.advance(by); }
    // A frame at the current time, as the display link would run it.
    FrameResult frame() { return tree_.prepareFrame(currentMediaTime()); }
    // Samples the value shown at the current clock time; no frame has to run first.
    double opacityNow() const { return numberOf(layer_->presentationValue("opacity")); }

    platform::VirtualClock clock_;
    LayerTree tree_{Layer::make()};
    // With implicit animations off, setters on this layer add nothing, so the tests see just the
    // animations they add themselves.
    std::shared_ptr<Layer> layer_ = [this] {
        auto l = Layer::make();
        l->setImplicitAnimationsEnabled(false);
        l->setFrame({10, 10, 40, 20});
        tree_.root().addSublayer(l);
        return l;
    }();
};

// Sets no begin time and no timing function, so the fade starts when it is added and runs
// linearly: from 0 to 1 over 1 s it shows 0.4 after 400 ms.
BasicAnimation fade(double from, double to, double duration) {
    BasicAnimation a("opacity");
    a.fromValue = from;
    a.toValue = to;
    a.duration = duration;
    return a;
}

TEST_F(AnimationTest, PresentationFollowsTheClockAndTheModelReturnsWhenItEnds) {
    // The model value differs from both ends of the fade, so a reading of 0.25 can't be mistaken
    // for the animation's own output.
    layer_->setOpacity(0.25);
    layer_->addAnimation(fade(0, 1, 1.0), "fade");
    EXPECT_DOUBLE_EQ(opacityNow(), 0.0);
    advance(400ms);
    EXPECT_NEAR(opacityNow(), 0.4, 1e-9);
    EXPECT_DOUBLE_EQ(layer_->opacity(), 0.25) << "the model is untouched";
    // 400 ms and 700 ms make 1.1 s, which is past the 1 s duration.
    advance(700ms);
    EXPECT_DOUBLE_EQ(opacityNow(), 0.25) << "past its end an unfilled animation shows the model";
    frame();
    EXPECT_FALSE(layer_->hasAnimations()) << "removed on completion at the next frame";
}

TEST_F(AnimationTest, KeyedAnimationReplacesTheRunningOneAndStartsFromItsPresentedValue) {
    // Starts at -1 so that a callback that never ran is told apart from one that reported
    // unfinished (0) or finished (1).
    int stoppedFinished = -1;
    BasicAnimation first = fade(0, 1, 1.0);
    first.onStop = [&](bool finished) { stoppedFinished = finished ? 1 : 0; };
    layer_->addAnimation(first, "opacity");
    advance(500ms);
    ASSERT_NEAR(opacityNow(), 0.5, 1e-9);

    // No start value: it starts where the replaced animation is now.
    BasicAnimation second("opacity");
    // With 0.5 taken over as the start, half of the second run gives 0.5 + (0 - 0.5) * 0.5 = 0.25.
    second.toValue = 0.0;
    second.duration = 1.0;
    layer_->addAnimation(second, "opacity");
    EXPECT_NEAR(opacityNow(), 0.5, 1e-9) << "no jump on replacement";
    advance(500ms);
    EXPECT_NEAR(opacityNow(), 0.25, 1e-9);
    EXPECT_EQ(layer_->animationKeys(), std::vector<std::string>{"opacity"});
    frame();
    EXPECT_EQ(stoppedFinished, 0) << "the replaced animation stops unfinished";
}

TEST_F(AnimationTest, UnkeyedAdditiveAnimationsSum) {
    layer_->setTransform(Transform::makeRotation(0.5));
    // Starting at 0 means the turn adds nothing when it begins. A whole turn of 2π ends at the
    // same visible angle, so dropping back to the model afterwards shows no jump.
    auto turn = [](double by) {
        BasicAnimation a("transform.rotation.z");
        a.additive = true;
        a.fromValue = 0.0;
        a.toValue = by;
        a.duration = 1.0;
        return a;
    };
    // Without a key the second turn can't displace this one, and both contribute to the angle.
    layer_->addAnimation(turn(2 * std::numbers::pi));
    advance(250ms);
    layer_->addAnimation(turn(2 * std::numbers::pi));
    advance(250ms);
    // model 0.5 + first at half way (π) + second at a quarter (π/2)
    const auto t = std::get<Transform>(layer_->presentationValue("transform"));
    EXPECT_NEAR(t.rotation, 0.5 + std::numbers::pi + std::numbers::pi / 2, 1e-9);
    // Animations added without a key are not listed, even while they run.
    EXPECT_EQ(layer_->animationKeys().size(), 0u);
    // The turns are now at 1.5 s and 1.25 s, both past their 1 s duration, which leaves the
    // model's 0.5.
    advance(1s);
    EXPECT_NEAR(std::get<Transform>(layer_->presentationValue("transform")).rotation, 0.5, 1e-12);
}

TEST_F(AnimationTest, FillModesBeginTimesRepeatsAndAutoreverse) {
    // Each case plays a linear fade from 0.2 to 0.6 over 1 s. A repeat of 0 plays once. Two cycles
    // sampled at 1.5 s are half way through the second: 0.2 + 0.4 * 0.5 = 0.4. Autoreversed at
    // 1.25 s, the fade is a quarter of the way back, so 0.2 + 0.4 * 0.75 = 0.5. With 1.5 repeats
    // the forward fill holds the value at the cut, again 0.4.
    struct Case {
        const char* name;
        double beginDelay;
        FillMode fill;
        double repeat;
        bool autoreverse;
        double at;        // seconds after adding
        double expected;  // presented opacity (model 0.9)
    };
    const Case cases[] = {
        {"before a future begin, no fill: the model", 1.0, FillMode::removed, 0, false, 0.5, 0.9},
        {"before a future begin, backwards: the start", 1.0, FillMode::backwards, 0, false, 0.5, 0.2},
        {"after the end, forwards: the end", 0, FillMode::forwards, 0, false, 3.0, 0.6},
        {"after the end, no fill: the model", 0, FillMode::removed, 0, false, 3.0, 0.9},
        {"second cycle of two", 0, FillMode::removed, 2, false, 1.5, 0.4},
        {"autoreverse on its way back", 0, FillMode::removed, 0, true, 1.25, 0.5},
        {"a half repeat ends mid-cycle", 0, FillMode::forwards, 1.5, false, 5.0, 0.4},
    };
    for (const Case& c : cases) {
        // A fresh layer for each case keeps an earlier case's animation and fill from showing
        // through.
        auto l = Layer::make();
        l->setImplicitAnimationsEnabled(false);
        l->setOpacity(0.9);
        BasicAnimation a = fade(0.2, 0.6, 1.0);
        // A begin time is a point on the media clock, not a delay, so the current time is added.
        // Cases without a delay leave it unset and start at once.
        if (c.beginDelay > 0) a.beginTime = currentMediaTime() + c.beginDelay;
        a.fillMode = c.fill;
        // With removal switched off, the fill mode alone decides what shows after the end.
        a.removedOnCompletion = false;
        a.repeatCount = c.repeat;
        a.autoreverses = c.autoreverse;
        l->addAnimation(a, "k");
        // Asks for the state at a later time directly, so the clock stands still and the cases
        // don't affect one another.
        const double value = std::get<double>(l->presentationAt(currentMediaTime() + c.at).get(LayerProperty::opacity));
        EXPECT_NEAR(value, c.expected, 1e-9) << c.name;
    }
}

TEST_F(AnimationTest, SpringOvershootsAndSettlesAtItsTarget) {
    SpringAnimation spring("transform.scale");
    spring.fromValue = 0.7;
    spring.toValue = 1.0;
    // Critical damping for this mass and stiffness is 2 * sqrt(260), about 32.2. A damping of 8 is
    // far below it, so the spring swings past its target.
    spring.mass = 1;
    spring.stiffness = 260;
    spring.damping = 8;
    spring.initialVelocity = 14;
    const double settle = spring.settlingDuration();
    EXPECT_GT(settle, 0.5);
    EXPECT_LT(settle, 3.0);
    // The duration is set to the settling time so that the animation isn't cut off while the
    // spring still moves.
    spring.duration = settle;
    layer_->addAnimation(spring, "turboSpring");
    double peak = 0;
    // Samples the first 600 ms in 10 ms steps to catch the highest scale; the clock arithmetic
    // after the loop relies on that total.
    for (int i = 0; i < 60; ++i) {
        advance(10ms);
        peak = std::max(peak, std::get<Transform>(layer_->presentationValue("transform")).scaleX);
    }
    EXPECT_GT(peak, 1.05) << "a lightly damped spring overshoots";
    EXPECT_NEAR(spring.fractionAt(settle), 1.0, 0.0011);
    // The loop has used 600 ms of the run, so taking off that and another 20 ms puts the clock 20
    // ms before the settling time.
    clock_.set(clock_.nowMicros() + static_cast<std::int64_t>(settle * 1e6) - 600'000 - 20'000);
    // The tolerance is one hundredth of the 0.3 travelled between 0.7 and 1.0.
    EXPECT_NEAR(std::get<Transform>(layer_->presentationValue("transform")).scaleX, 1.0, 0.3 * 0.01);
    // Steps from 20 ms before the end to 20 ms after it, so the next frame finds the animation
    // finished.
    advance(40ms);
    frame();
    EXPECT_FALSE(layer_->hasAnimations()) << "the spring ends at its settling duration";
    // An overdamped spring never passes its target.
    SpringAnimation heavy = spring;
    // 80 is well above the critical 32.2. The starting velocity is cleared too, because a fast
    // enough start can carry even an overdamped spring across its target once.
    heavy.damping = 80;
    heavy.initialVelocity = 0;
    for (double t = 0; t < heavy.settlingDuration(); t += 0.01) EXPECT_LE(heavy.fractionAt(t), 1.0 + 1e-12);
    EXPECT_NEAR(heavy.fractionAt(heavy.settlingDuration()), 1.0, 0.0011);
}

TEST_F(AnimationTest, KeyframesWithKeyTimesTimingFunctionsAndDiscreteSteps) {
    KeyframeAnimation k("transform.rotation.z");
    k.values = {0.0, 1.08, 1.0};
    k.keyTimes = {0, 0.72, 1};
    k.duration = 1.0;
    layer_->addAnimation(k, "spin");
    // 0.36 is half of the first segment, which ends at 0.72, so the angle is 1.08 / 2 = 0.54. At
    // 0.86 the second segment is at (0.86 - 0.72) / 0.28 = 0.5, half way from 1.08 to 1.0.
    advance(360ms);
    EXPECT_NEAR(std::get<Transform>(layer_->presentationValue("transform")).rotation, 0.54, 1e-9);
    advance(500ms);  // 0.86: half way through the second segment
    EXPECT_NEAR(std::get<Transform>(layer_->presentationValue("transform")).rotation, 1.04, 1e-9);

    KeyframeAnimation d("opacity");
    // Without key times, three discrete values share the time equally: 0.2 falls in the first
    // third and 0.6 in the second. The value is held rather than blended, so the easing curve
    // leaves these samples unchanged.
    d.values = {0.0, 1.0, 0.5};
    d.calculationMode = CalculationMode::discrete;
    d.duration = 0.9;
    d.timingFunctions = {TimingFunction::easeIn()};
    EXPECT_DOUBLE_EQ(numberOf(d.valueAt(0.2)), 0.0);
    EXPECT_DOUBLE_EQ(numberOf(d.valueAt(0.6)), 1.0);
    KeyframeAnimation eased = k;
    // One function for each segment, applied to progress within that segment: 0.36 gives easeOut
    // the input 0.5, not 0.36.
    eased.timingFunctions = {TimingFunction::easeOut(), TimingFunction::easeInEaseOut()};
    EXPECT_NEAR(numberOf(eased.valueAt(0.36)), 1.08 * TimingFunction::easeOut()(0.5), 1e-9);
}

TEST_F(AnimationTest, GroupRunsItsChildrenOnItsOwnTime) {
    AnimationGroup g;
    g.duration = 0.5;
    // This child sets no duration and runs over the group's 0.5 s, so at 125 ms it is a quarter
    // done.
    auto scale = std::make_shared<BasicAnimation>("transform.scale");
    scale->fromValue = 0.55;
    scale->toValue = 2.1;
    auto width = std::make_shared<BasicAnimation>("lineWidth");
    width->fromValue = 3.0;
    width->toValue = 0.5;
    // Inside a group the begin time counts from the group's start. The width therefore runs from
    // 0.25 s to 0.5 s and is half done at 375 ms: 3.0 - 2.5 * 0.5 = 1.75.
    width->beginTime = 0.25;
    width->duration = 0.25;
    g.animations = {scale, width};
    layer_->addAnimation(g, "shock");
    // If the layer shared this object, the scale at 125 ms would be about 25.4 instead of 0.9375.
    scale->toValue = 100.0;  // the layer holds its own copy
    advance(125ms);
    LayerState s = layer_->presentation();
    EXPECT_NEAR(s.transform.scaleX, 0.55 + (2.1 - 0.55) * 0.25, 1e-9);
    EXPECT_DOUBLE_EQ(s.lineWidth, 1.0) << "the delayed child has not begun";
    advance(250ms);
    EXPECT_NEAR(layer_->presentation().lineWidth, 3.0 - 2.5 * 0.5, 1e-9);
    // At 575 ms the group is over, and with no fill the scale returns to the model's 1.0.
    advance(200ms);
    EXPECT_DOUBLE_EQ(layer_->presentation().transform.scaleX, 1.0);
}

TEST_F(AnimationTest, TimingFunctionsMatchTheirCurves) {
    EXPECT_DOUBLE_EQ(TimingFunction::linear()(0.3), 0.3);
    EXPECT_NEAR(TimingFunction::easeInEaseOut()(0.5), 0.5, 1e-6);
    EXPECT_LT(TimingFunction::easeIn()(0.3), 0.3);
    EXPECT_GT(TimingFunction::easeOut()(0.3), 0.3);
    // The first control point is high and close to the start, so the curve rises steeply: a fifth
    // of the time covers more than 0.6 of the way.
    const TimingFunction snappy(0.2, 0.9, 0.25, 1.0);
    EXPECT_GT(snappy(0.2), 0.6);
    EXPECT_DOUBLE_EQ(snappy(0), 0);
    EXPECT_DOUBLE_EQ(snappy(1), 1);
    double previous = 0;
    // The bound lies slightly above 1 so that rounding in the repeated additions of 0.05 doesn't
    // drop the last sample.
    for (double x = 0; x <= 1.0001; x += 0.05) {
        EXPECT_GE(snappy(x), previous) << "monotonic at " << x;
        previous = snappy(x);
    }
}

TEST_F(AnimationTest, TransactionCompletionWaitsForEveryAnimationAndCountsReplacement) {
    int completions = 0;
    Transaction::begin();
    Transaction::setCompletionBlock([&] { ++completions; });
    layer_->addAnimation(fade(0, 1, 1.0), "a");
    layer_->addAnimation(fade(0, 1, 2.0), "b");
    Transaction::commit();
    // At 1.1 s "a" has ended and "b", lasting 2 s, has not.
    advance(1100ms);
    frame();
    EXPECT_EQ(completions, 0) << "one of the two still runs";
    // Replacing the second outside the transaction ends it for the transaction.
    layer_->addAnimation(fade(1, 0, 5.0), "b");
    frame();
    EXPECT_EQ(completions, 1);
    // Runs past the replacement's 5 s, so its own end would show up as a second completion if it
    // were counted.
    advance(6s);
    frame();
    EXPECT_EQ(completions, 1) << "the replacement belongs to no transaction";
}

TEST_F(AnimationTest, NestedTransactionsAndEmptyOnesComplete) {
    std::vector<std::string> order;
    Transaction::begin();
    Transaction::setCompletionBlock([&] { order.push_back("outer"); });
    Transaction::begin();
    Transaction::setCompletionBlock([&] { order.push_back("inner"); });
    layer_->addAnimation(fade(0, 1, 0.5), "inner");
    Transaction::commit();
    layer_->addAnimation(fade(0, 1, 1.0), "outer");
    Transaction::commit();
    {
        // The scope opens a transaction and commits it at the closing brace. Having no animations
        // to wait for, it completes at the next frame.
        TransactionScope empty(true);
        Transaction::setCompletionBlock([&] { order.push_back("empty"); });
    }
    EXPECT_TRUE(order.empty()) << "completions never run inside commit";
    frame();
    EXPECT_EQ(order, std::vector<std::string>{"empty"});
    // 600 ms passes the inner fade's 0.5 s but not the outer's 1 s; the further 500 ms brings the
    // outer one to its end.
    advance(600ms);
    frame();
    advance(500ms);
    frame();
    EXPECT_EQ(order, (std::vector<std::string>{"empty", "inner", "outer"}));
}

TEST_F(AnimationTest, ImplicitAnimationsFollowActionsAndTransactions) {
    auto standalone = Layer::make();
    tree_.root().addSublayer(standalone);
    // A frame runs with the layer in the tree before the change, so there is a displayed state to
    // animate from.
    frame();
    standalone->setOpacity(0.0);
    EXPECT_TRUE(standalone->animationForKey("opacity")) << "a tree layer animates a change";
    advance(125ms);
    // The model is already 0, so a value above 0 can come only from the running animation.
    EXPECT_GT(numberOf(standalone->presentationValue("opacity")), 0.0);
    {
        TransactionScope quiet(true);
        standalone->setPosition({5, 5});
    }
    EXPECT_FALSE(standalone->animationForKey("position")) << "disabled actions";
    // Unlike the scope above, which covers changes made inside it, this switches off the action
    // for one key on the layer itself.
    standalone->disableActions({"bounds"});
    standalone->setBounds({0, 0, 9, 9});
    EXPECT_FALSE(standalone->animationForKey("bounds")) << "null action";
    layer_->setOpacity(0.3);
    EXPECT_FALSE(layer_->hasAnimations()) << "implicit animations switched off";
}

TEST_F(AnimationTest, AnimationWithoutValuesRunsFromThePreviouslyPresentedValue) {
    // This frame presents scale 1.0 before the model moves to 1.4. The animation names neither
    // end, so it runs between those two and shows 1.2 at half of its 0.1 s.
    frame();
    layer_->setTransform(Transform::makeScale(1.4));
    BasicAnimation scale("transform");
    scale.duration = 0.1;
    layer_->addAnimation(scale, "scale");
    EXPECT_DOUBLE_EQ(std::get<Transform>(layer_->presentationValue("transform")).scaleX, 1.0);
    advance(50ms);
    EXPECT_NEAR(std::get<Transform>(layer_->presentationValue("transform")).scaleX, 1.2, 1e-9);
}

}  // namespace

namespace {

TEST_F(AnimationTest, AFadeOvertakenByAnotherCompletesWithTheNewModelValue) {
    // The control bar's hide: fade out, and on completion hide only if still transparent.
    auto bar = std::make_shared<View>();
    tree_.root().addSublayer(bar->layerPtr());
    frame();
    // A list records both how often the completion ran and the alpha it saw each time.
    std::vector<double> alphaAtCompletion;
    bar->animateAlphaValue(0, 0.22, [&] { alphaAtCompletion.push_back(bar->alphaValue()); });
    advance(100ms);
    frame();
    const double midway = numberOf(bar->layer().presentationValue("opacity"));
    EXPECT_GT(midway, 0.1);
    EXPECT_LT(midway, 0.9);
    bar->animateAlphaValue(1, 0.14);  // show wins
    EXPECT_NEAR(numberOf(bar->layer().presentationValue("opacity")), midway, 1e-9) << "the show starts where the fade was";
    // The completion reads the model alpha, which the show has already set to 1, and not the
    // partly faded value on screen. That is how a hide can tell it was overtaken.
    frame();
    EXPECT_EQ(alphaAtCompletion, std::vector<double>{1.0}) << "the replaced fade completes, and finds the bar shown";
    // 200 ms is longer than the show's 0.14 s, so the rendered opacity has reached the model.
    advance(200ms);
    frame();
    EXPECT_DOUBLE_EQ(bar->layer().renderState().opacity, 1.0);
}

TEST(InterfaceSettingsTest, OffAndDarkByDefaultAndObserved) {
    EXPECT_FALSE(InterfaceSettings::reduceMotion());
    EXPECT_FALSE(InterfaceSettings::increaseContrast());
    EXPECT_EQ(InterfaceSettings::appearance(), Appearance::dark);
    ViewHost host;
    // Counts appearance callbacks only, to show that a change of the motion setting doesn't reach
    // the view as one.
    struct Watcher : View {
        int changes = 0;
        void viewDidChangeEffectiveAppearance() override { ++changes; }
    };
    auto w = std::make_shared<Watcher>();
    host.contentView().addSubview(w);
    int notified = 0;
    const auto token = InterfaceSettings::addObserver([&] { ++notified; });
    InterfaceSettings::setReduceMotion(true);
    // Setting the same value again must not notify, so the three calls make two notifications.
    InterfaceSettings::setReduceMotion(true);
    InterfaceSettings::setAppearance(Appearance::light);
    EXPECT_EQ(notified, 2) << "only real changes";
    EXPECT_EQ(w->effectiveAppearance(), Appearance::light);
    EXPECT_EQ(w->changes, 1);
    // The settings are static and outlive this test, so the defaults are put back for whichever
    // test runs next.
    InterfaceSettings::setReduceMotion(false);
    InterfaceSettings::setAppearance(Appearance::dark);
    // The observer refers to a local counter, so it has to be gone before the function returns.
    InterfaceSettings::removeObserver(token);
}

}  // namespace
