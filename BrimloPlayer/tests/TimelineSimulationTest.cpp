// QX_UI_TLSIM: its parse table and the pointer events of its sweeps.
#include "player/TimelineSimulation.hpp"

#include <gtest/gtest.h>

using Mode = TimelineSimulationConfig::Mode;
using Pointer = TimelineSimulation::Pointer;

// Without automation, without a value or with fewer than three fields, as in scrub:16, there is no
// configuration at all.
TEST(TimelineSimulation, TheSettingParsesWithItsLimitsAndDefaults) {
    struct Case {
        bool automation;
        std::optional<std::string> value;
        std::optional<TimelineSimulationConfig> expected;
    };
    // The last number is the ticks of one sweep, the seconds times 1000 over the interval: 2 at 16
    // gives 125. It is kept between 2 and 10000000, so 0.5 at 500 gives 2 instead of 1. Smaller
    // inputs are raised to an interval of 4 and a length of 0.5. Empty fields are skipped,
    // unreadable numbers take the defaults 16, 8, 0.05 and 0.95, an unknown mode becomes hover,
    // and ratios outside 0 to 1 are kept.
    const Case cases[] = {
        {true, std::string("scrub:16:2:0.2:0.8"), TimelineSimulationConfig{Mode::scrub, 16, 2, 0.2, 0.8, 125}},
        {false, std::string("scrub:16:2:0.2:0.8"), std::nullopt},
        {true, std::nullopt, std::nullopt},
        {true, std::string(""), std::nullopt},
        {true, std::string("scrub:16"), std::nullopt},
        {true, std::string("scrub::16::2"), TimelineSimulationConfig{Mode::scrub, 16, 2, 0.05, 0.95, 125}},
        {true, std::string("mixed:1:0.1"), TimelineSimulationConfig{Mode::mixed, 4, 0.5, 0.05, 0.95, 125}},
        {true, std::string("hover:x:y:a:b"), TimelineSimulationConfig{Mode::hover, 16, 8, 0.05, 0.95, 500}},
        {true, std::string("other:500:0.5"), TimelineSimulationConfig{Mode::hover, 500, 0.5, 0.05, 0.95, 2}},
        {true, std::string("scrub:16:8:-0.5:1.5"), TimelineSimulationConfig{Mode::scrub, 16, 8, -0.5, 1.5, 500}},
        {true, std::string("scrub:4:1e300"), TimelineSimulationConfig{Mode::scrub, 4, 1e300, 0.05, 0.95, 10000000}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(timelineSimulationFrom(c.automation, c.value), c.expected) << c.value.value_or("(none)");
}

TEST(TimelineSimulation, ScrubSweepsPressDragAndReleaseInAlternatingDirections) {
    TimelineSimulation sim(*timelineSimulationFrom(true, std::string("scrub:16:2:0.2:0.8")));
    auto first = sim.nextTick();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0], (TimelineSimulation::Step{Pointer::entered, 0.2}));
    EXPECT_EQ(first[1], (TimelineSimulation::Step{Pointer::down, 0.2}));
    // These 123 drags, with the press tick before and the release tick after, make up the 125
    // ticks of the sweep.
    for (int k = 1; k < 124; ++k) {
        auto steps = sim.nextTick();
        ASSERT_EQ(steps.size(), 1u);
        EXPECT_EQ(steps[0].pointer, Pointer::dragged);
    }
    auto last = sim.nextTick();
    ASSERT_EQ(last.size(), 1u);
    EXPECT_EQ(last[0].pointer, Pointer::up);
    EXPECT_NEAR(last[0].ratio, 0.8, 1e-12);
    EXPECT_EQ(sim.pass(), 1);
    auto back = sim.nextTick();
    ASSERT_EQ(back.size(), 1u) << "entered only once";
    EXPECT_EQ(back[0].pointer, Pointer::down);
    EXPECT_NEAR(back[0].ratio, 0.8, 1e-12) << "the odd sweep runs back";
}

TEST(TimelineSimulation, MixedAlternatesHoverAndDragAndTwoTicksPressAndRelease) {
    // 0.5 at 500 gives the minimum of two ticks a sweep, so four ticks cover one hover sweep and
    // one drag sweep. The first tick adds the entering, hence five events.
    TimelineSimulation mixed(*timelineSimulationFrom(true, std::string("mixed:500:0.5")));
    std::vector<Pointer> kinds;
    for (int i = 0; i < 4; ++i)
        for (const auto& step : mixed.nextTick()) kinds.push_back(step.pointer);
    EXPECT_EQ(kinds, (std::vector<Pointer>{Pointer::entered, Pointer::moved, Pointer::moved, Pointer::down, Pointer::up}));

    // A sweep has about 31 ticks here, so 100 ticks reach into later sweeps, where the mixed mode
    // would press.
    TimelineSimulation hover(*timelineSimulationFrom(true, std::string("hover:16:0.5")));
    for (int i = 0; i < 100; ++i)
        for (const auto& step : hover.nextTick())
            EXPECT_TRUE(step.pointer == Pointer::moved || step.pointer == Pointer::entered);
}
