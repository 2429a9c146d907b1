// The interpolation status texts: the coverage shown in steps of 5, the
// status step's pace and its way from buffering to active, and the policy
// codes that have a text of their own.
#include "output/FrameBudgetSubmitPolicy.hpp"
#include "output/InterpolationStatusTexts.hpp"

#include "brimlo/testing/HostBundle.hpp"

#include <gtest/gtest.h>

namespace {

using namespace qx;

// Coverage goes to the nearest multiple of five, with halves going up: 87 % gives 85, 88 % gives
// 90, and 6 of 240 is 2.5 %, which gives 5. An empty window must give 0 instead of dividing by
// zero.
TEST(InterpolationStatus, CoverageShownInStepsOfFive) {
    struct Case {
        std::size_t covered, window;
        long shown;
    } cases[] = {{87, 100, 85}, {88, 100, 90}, {0, 0, 0}, {240, 240, 100}, {1, 240, 0}, {6, 240, 5}};
    for (const Case& c : cases) EXPECT_EQ(coveragePercentShown(c.covered, c.window), c.shown) << c.covered;
    EXPECT_EQ(ringFillPercent(0, 0), 0);
    // 52 / 105 is about 49.5 %, so cutting off the fraction would give 49.
    EXPECT_EQ(ringFillPercent(52, 105), 50);
}

// Shared starting inputs; each test sets the flags it varies. With a capacity of 120, a ring of 30
// reads as 25 %.
InterpolationStatusInputs filling(std::int64_t nowUs, std::size_t ringSize) {
    InterpolationStatusInputs in;
    in.nowUs = nowUs;
    in.lastSubmitTaken = true;
    in.ringSize = ringSize;
    in.ringCapacity = 120;
    in.covered = 87;
    in.coverageWindow = 100;
    in.engineWidth = 1920;
    in.engineHeight = 1080;
    in.bufferSeconds = 4.36;
    in.sessions = 3;
    return in;
}

TEST(InterpolationStatus, BufferingAdvancesAtMostOnceASecond) {
    brimlo::testing::useEnglishHostBundle();
    // Both variables carry state from one call to the next, so the steps below depend on their
    // order.
    std::int64_t last = 0;
    bool filled = false;
    // A call that yields nothing must not restart the one-second wait: 11'000'000 is only 1 µs
    // after the refused call, but a full second after the last text.
    struct Step {
        std::int64_t nowUs;
        std::size_t ring;
        const char* expected;  // null: nothing this time
    } steps[] = {
        {10'000'000, 30, "Motion smoothing is filling its look-ahead: 25%"},
        {10'500'000, 60, nullptr},
        {10'999'999, 60, nullptr},
        {11'000'000, 60, "Motion smoothing is filling its look-ahead: 50%"},
        {12'000'001, 108, "Motion smoothing on: 1920 × 1080, 85% of frames smoothed, 4.4 s ahead, 3 sessions"},
        {13'000'002, 10, "Motion smoothing on: 1920 × 1080, 85% of frames smoothed, 4.4 s ahead, 3 sessions"},
    };
    for (const Step& s : steps) {
        InterpolationStatusInputs in = filling(s.nowUs, s.ring);
        // The last step has 10 frames and leaves this flag false, so only the remembered fill can
        // keep its status active.
        in.ringNearlyFull = s.ring >= 108;
        const auto status = interpolationStatusStep(in, last, filled);
        if (!s.expected) {
            EXPECT_FALSE(status) << s.nowUs;
            continue;
        }
        ASSERT_TRUE(status) << s.nowUs;
        EXPECT_EQ(status->text, s.expected);
        const bool active = std::string(s.expected).rfind("Motion smoothing on", 0) == 0;
        EXPECT_EQ(status->active, active);
        EXPECT_EQ(status->code, active ? 0 : 17);
    }
    EXPECT_TRUE(filled) << "never buffering again after the ring filled once";
}

TEST(InterpolationStatus, WhatEndsBuffering) {
    brimlo::testing::useEnglishHostBundle();
    // A pause or an ended chain ends buffering only with frames in the ring, and a frame not taken
    // suppresses the status even then.
    struct Case {
        const char* name;
        bool paused, chainEnded, taken;
        std::size_t ring;
        int code;  // -1: nothing
    } cases[] = {
        {"paused with frames held: straight to active", true, false, true, 5, 0},
        {"paused with an empty ring", true, false, true, 0, 17},
        {"a broken pair chain", false, true, true, 5, 0},
        {"still filling", false, false, true, 5, 17},
        {"the last frame was not taken", true, false, false, 5, -1},
    };
    for (const Case& c : cases) {
        // Fresh state for each case: a remembered fill would make later cases active, and the
        // repeated time of 5 s would hold their status back.
        std::int64_t last = 0;
        bool filled = false;
        InterpolationStatusInputs in = filling(5'000'000, c.ring);
        in.paused = c.paused;
        in.chainEnded = c.chainEnded;
        in.lastSubmitTaken = c.taken;
        const auto status = interpolationStatusStep(in, last, filled);
        EXPECT_EQ(status ? status->code : -1, c.code) << c.name;
    }
}

TEST(InterpolationStatus, PolicyTextsOnlyForThePolicyCodes) {
    brimlo::testing::useEnglishHostBundle();
    for (const FrameBudgetPolicyCode code :
         {kPolicyOff, kPolicyUnavailable, kPolicyDynamicHDR, kPolicyInterlaced, kPolicyFastPlayback, kPolicyPixelFormat,
          kPolicyMissingIOSurface, kPolicyScanUnknown, kPolicyChromaSiting, kPolicyResolutionLimit}) {
        const auto text = QXFrameGeneratorLocalizedPolicyStatus(code);
        // Stops here on a missing text, because the next check dereferences it.
        ASSERT_TRUE(text) << code;
        EXPECT_EQ(text->rfind("memc.", 0), std::string::npos) << "a key, not a text: " << *text;
    }
    // The int conversions give the braced list one element type. 17 and 0 are the status step's
    // own buffering and active codes, so they have no policy text.
    for (const int code : {int{kPolicyDisplayCadence}, 17, int{kPolicyMemory}, 0, 22, -1, 99}) {
        EXPECT_FALSE(QXFrameGeneratorLocalizedPolicyStatus(code)) << code;
    }
}

}  // namespace
