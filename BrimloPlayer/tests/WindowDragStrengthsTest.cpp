// The window drag effect on a fake window and a manual display link: what it
// sends the engine, when, and when its link runs.
#include "player/WindowDragStrengths.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// One call of the effect's apply callback, kept in call order in DragEffectRig::outputs.
struct Output {
    float blur;
    float color;
    DragEffectPoint anchor;
};

// The environment's callbacks read these fields at each call, so a test changes one between two
// refreshes and the effect meets it at its next query. The defaults describe a press that can
// drag.
struct FakeWindow {
    bool exists = true;
    DragEffectPoint origin{100, 100};
    bool fullScreen = false;
    bool buttonHeld = true;
    double scale = 2;
};

// Joins the effect to the fake window and to a link fired by hand, and records what it applies.
// The callbacks hold this, so a rig has to stay where it was built for as long as the effect may
// call them.
class DragEffectRig {
public:
    DragEffectRig() {
        WindowDragStrengths::Environment env;
        env.windowOrigin = [this]() -> std::optional<DragEffectPoint> {
            if (!window.exists) return std::nullopt;
            return window.origin;
        };
        env.fullScreen = [this] { return window.fullScreen; };
        env.leftButtonHeld = [this] { return window.buttonHeld; };
        env.scale = [this] { return window.scale; };
        env.makeLink = [this](platform::DisplayLink::Callback tick) -> std::shared_ptr<platform::DisplayLink> {
            ++linksMade;
            auto made = std::make_shared<platform::ManualDisplayLink>(60.0, std::move(tick));
            // Only a weak reference stays here, so the rig does not keep the link alive, and
            // refresh finds none once its owners have let it go.
            link = made;
            return made;
        };
        effect = WindowDragStrengths::create(std::move(env));
        effect->apply = [this](float blur, float color, DragEffectPoint anchor) {
            outputs.push_back({blur, color, anchor});
        };
    }

    // One refresh at `seconds`, through the link while it runs.
    void refresh(double seconds) {
        // The clock moves on even when no link runs, so run covers its full time after the effect
        // has stopped.
        now = seconds;
        auto running = link.lock();
        if (!running || !effect->linkRunning()) return;
        // The link is given microseconds, one 60 Hz period after the refresh: a refresh at 10 s
        // fires with 10016667.
        running->fire(static_cast<std::int64_t>(std::llround(seconds * 1e6)) + 16667);
    }
    // Refreshes at 60 Hz for `seconds`.
    void run(double seconds) {
        // Rounded, because a product just below a whole number would otherwise lose a refresh:
        // 0.05 s has to give 3.
        const int ticks = static_cast<int>(std::lround(seconds * 60));
        for (int i = 0; i < ticks; ++i) refresh(now + 1.0 / 60);
    }

    FakeWindow window;
    std::shared_ptr<WindowDragStrengths> effect;
    std::weak_ptr<platform::ManualDisplayLink> link;
    // Tells a refused press, which leaves it at 0, from a second press that reuses the link, which
    // leaves it at 1.
    int linksMade = 0;
    std::vector<Output> outputs;
    double now = 10;
};

}  // namespace

TEST(WindowDragStrengths, APressWithoutMovingTheWindowSendsNothingAndTheLinkStopsAtTheRelease) {
    DragEffectRig rig;
    ASSERT_TRUE(rig.effect->begin(1, {40, 30}));
    EXPECT_TRUE(rig.effect->linkRunning());
    // 30 refreshes with the origin unchanged: holding the button is enough to keep the link going,
    // but not to produce output.
    rig.run(0.5);
    EXPECT_TRUE(rig.effect->linkRunning()) << "the press is still held";
    rig.window.buttonHeld = false;
    rig.run(0.1);
    EXPECT_FALSE(rig.effect->linkRunning());
    EXPECT_TRUE(rig.outputs.empty());
}

TEST(WindowDragStrengths, ADragRisesWithinAFrameBudgetHoldsAndEasesOutWithOneZeroAtTheEnd) {
    DragEffectRig rig;
    ASSERT_TRUE(rig.effect->begin(1, {40, 30}));
    // A refresh with the window still in place comes first, so the movement falls between two
    // frames.
    rig.refresh(rig.now + 1.0 / 60);
    rig.window.origin = {130, 90};  // the window manager moved it
    rig.run(0.05);
    ASSERT_FALSE(rig.outputs.empty());
    EXPECT_FLOAT_EQ(rig.outputs.back().blur, 1.0f) << "full strength 0.05 s after the first movement";
    EXPECT_FLOAT_EQ(rig.outputs.back().color, 1.0f);
    // The press at (40, 30) times the scale of 2; the window's own move by (30, -10) does not
    // enter into it.
    EXPECT_EQ(rig.outputs.back().anchor, (DragEffectPoint{80, 60})) << "the press in the picture's pixels";
    // Also the index of the first output after the release. It is at least 1 here, so the loop
    // below can look at the output before it.
    const std::size_t risen = rig.outputs.size();
    rig.window.origin = {300, 200};
    rig.run(1.0);
    EXPECT_EQ(rig.outputs.size(), risen) << "a held effect sends nothing new";

    rig.window.buttonHeld = false;
    const double released = rig.now;
    // Twice the 0.25 s the blur needs to fade, so the link has time to stop.
    rig.run(0.5);
    EXPECT_FALSE(rig.effect->linkRunning());
    const Output& last = rig.outputs.back();
    EXPECT_EQ(last.blur, 0.0f);
    EXPECT_EQ(last.color, 0.0f);
    int zeros = 0;
    // Zero means not gone yet. The times are counted from outputs, not read from a clock: each
    // output after the release stands for one refresh of 1/60 s.
    double colorGoneAt = 0, blurGoneAt = 0;
    double t = released;
    for (std::size_t i = risen; i < rig.outputs.size(); ++i) {
        t += 1.0 / 60;
        const Output& o = rig.outputs[i];
        EXPECT_LE(o.blur, rig.outputs[i - 1].blur);
        EXPECT_LE(o.color, rig.outputs[i - 1].color);
        if (o.color == 0 && colorGoneAt == 0) colorGoneAt = t - released;
        if (o.blur == 0 && blurGoneAt == 0) blurGoneAt = t - released;
        if (o.blur == 0 && o.color == 0) ++zeros;
    }
    // The color is gone about three refreshes before the blur. Those outputs still carry blur and
    // are not counted, so the single zero is the closing one.
    EXPECT_EQ(zeros, 1);
    // The tolerance is one and a half refreshes, since a strength can only reach zero on a
    // refresh.
    EXPECT_NEAR(colorGoneAt, 0.2, 1.5 / 60);
    EXPECT_NEAR(blurGoneAt, 0.25, 1.5 / 60);
}

TEST(WindowDragStrengths, PressesThatCannotDragStartNothing) {
    struct Case {
        const char* name;
        int clickCount;
        bool fullScreen;
        bool window;
    };
    // Each case breaks one condition and leaves the others good, so a refusal can be traced to it.
    // No link may be made either, since nothing would be left to stop it.
    for (const Case& c : {Case{"double click", 2, false, true}, Case{"full screen", 1, true, true},
                          Case{"no window", 1, false, false}}) {
        DragEffectRig rig;
        rig.window.fullScreen = c.fullScreen;
        rig.window.exists = c.window;
        EXPECT_FALSE(rig.effect->begin(c.clickCount, {10, 10})) << c.name;
        EXPECT_EQ(rig.linksMade, 0) << c.name;
    }
}

TEST(WindowDragStrengths, AHitchMovesTheStrengthsByOneCappedStepAndFullScreenFadesTheDragOut) {
    DragEffectRig rig;
    ASSERT_TRUE(rig.effect->begin(1, {0, 0}));
    rig.refresh(rig.now + 1.0 / 60);
    // A single point of movement is enough to count as a drag.
    rig.window.origin = {101, 100};
    rig.refresh(rig.now + 0.5);  // a frame that came half a second late
    ASSERT_EQ(rig.outputs.size(), 1u);
    EXPECT_FLOAT_EQ(rig.outputs[0].blur, 1.0f) << "one capped step of 0.05 s is a full rise";

    // The button is still held in the fake window, so it is full screen alone that ends the
    // tracking.
    rig.window.fullScreen = true;
    rig.run(0.5);
    EXPECT_FALSE(rig.effect->tracking());
    EXPECT_FALSE(rig.effect->linkRunning());
    EXPECT_EQ(rig.outputs.back().blur, 0.0f);
}

TEST(WindowDragStrengths, TheWindowGoingAwayStopsTheEffectWithItsZero) {
    DragEffectRig rig;
    ASSERT_TRUE(rig.effect->begin(1, {5, 5}));
    rig.refresh(rig.now + 1.0 / 60);
    rig.window.origin = {0, 0};
    rig.run(0.1);
    ASSERT_GT(rig.outputs.back().blur, 0.0f);
    rig.window.exists = false;
    // Three refreshes, far fewer than a fade of 0.25 s needs: with the window gone the strengths
    // drop to zero without easing out.
    rig.run(0.05);
    EXPECT_FALSE(rig.effect->linkRunning());
    EXPECT_EQ(rig.outputs.back().blur, 0.0f);
    // The closing zero still carries the anchor of the press, (5, 5) times the scale of 2.
    EXPECT_EQ(rig.outputs.back().anchor, (DragEffectPoint{10, 10}));
}

TEST(WindowDragStrengths, APressWhileFadingTracksAgainFromTheCurrentStrengths) {
    DragEffectRig rig;
    ASSERT_TRUE(rig.effect->begin(1, {5, 5}));
    rig.refresh(rig.now + 1.0 / 60);
    rig.window.origin = {0, 0};
    rig.run(0.1);
    rig.window.buttonHeld = false;
    // Six refreshes into a fade of 0.25 s, so the blur lies between zero and full strength and the
    // link still runs.
    rig.run(0.1);
    const float fading = rig.outputs.back().blur;
    ASSERT_GT(fading, 0.0f);
    rig.window.buttonHeld = true;
    ASSERT_TRUE(rig.effect->begin(1, {5, 5}));
    EXPECT_EQ(rig.linksMade, 1) << "the running link goes on";
    rig.window.origin = {20, 0};
    // One refresh after the new movement the blur is already above its last fading value, so the
    // rise goes on from there.
    rig.refresh(rig.now + 1.0 / 60);
    EXPECT_GT(rig.outputs.back().blur, fading);
}

// An unset, empty or other text such as off leaves the effect on; of the values tried, just the
// text 0 turns it off.
TEST(WindowDragStrengths, TheSwitchIsOffOnlyForZero) {
    EXPECT_TRUE(WindowDragStrengths::enabledFrom(std::nullopt));
    EXPECT_TRUE(WindowDragStrengths::enabledFrom(std::string("1")));
    EXPECT_TRUE(WindowDragStrengths::enabledFrom(std::string("")));
    EXPECT_TRUE(WindowDragStrengths::enabledFrom(std::string("off")));
    EXPECT_FALSE(WindowDragStrengths::enabledFrom(std::string("0")));
}

TEST(WindowDragStrengths, TheAutomationSettingParsesTwoOrFourNumbers) {
    struct Case {
        std::optional<std::string> value;
        std::optional<DragEffectTestSetting> expected;
    };
    // Empty and unreadable pieces between the commas are dropped before counting, so the row with
    // x still gives the two numbers 0.25 and 0.75. Two numbers set the point and leave both
    // strengths at 1, four set the strengths too. Any other count here, three numbers or none as
    // in on, gives the default setting, while an unset or empty value gives no setting.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {std::string(""), std::nullopt},
        {std::string("0.25,0.75"), DragEffectTestSetting{{0.25, 0.75}, 1, 1}},
        {std::string("0.5,0.5,0.3,0"), DragEffectTestSetting{{0.5, 0.5}, 0.3f, 0}},
        {std::string("0.1,0.2,0.3"), DragEffectTestSetting{}},
        {std::string(",0.25,,x,0.75,"), DragEffectTestSetting{{0.25, 0.75}, 1, 1}},
        {std::string("on"), DragEffectTestSetting{}},
    };
    for (const Case& c : cases) EXPECT_EQ(dragEffectTestSettingFrom(c.value), c.expected) << c.value.value_or("(none)");
}
