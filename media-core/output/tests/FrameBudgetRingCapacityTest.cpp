// The look-ahead ring sized from memory, frame size and sessions: the worked
// machines as one table, the memory pressure levels, a machine too small for
// even one session (the budget is negative there, never a wrapped huge one),
// session admissibility and the thermal caps.
#include "output/FrameBudgetRingCapacity.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace qx;

// Unsigned 64-bit, because sizes such as 64 GiB do not fit in 32 bits.
constexpr std::uint64_t kGiB = 1ull << 30;
constexpr std::uint64_t kMiB = 1ull << 20;

RingCapacityInputs inputs(std::uint64_t memory, int w, int h, bool eightBit, double fps, unsigned sessions,
                          std::uint8_t pressure = kBudgetPressureNormal) {
    RingCapacityInputs in;
    in.physicalMemory = memory;
    in.width = w;
    in.height = h;
    // 4:2:0 takes 1.5 samples per pixel: w x h x 3/2 bytes with one-byte samples and w x h x 3
    // with two-byte ones. That is 3,110,400 bytes for 8-bit 1080p and 24,883,200 for 10-bit 4K.
    // Widening comes before the product, and the multiplication by 3 before the division, so
    // nothing is lost.
    in.bytesPerFrame = static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) * 3 / (eightBit ? 2 : 1);
    in.videoFps = fps;
    in.desiredSessions = sessions;
    in.pressure = pressure;
    return in;
}

TEST(FrameBudgetRingCapacity, WorkedMachines) {
    struct Case {
        const char* name;
        RingCapacityInputs in;
        bool fits;
        double look;  // look-ahead under the pressure, to 0.01 s
        // The look-ahead times the frame rate, rounded up: 4.36 s x 23.976 is about 104.5, so 105
        // frames, and 2.01 s x 24 is about 48.2, so 49.
        std::uint64_t ring;
        // Zero means that memory sets no cap. It is 1 under critical pressure and also where a
        // second session would leave too little look-ahead, as with 4K on 16 GiB.
        std::uint32_t memoryCap;
        double requiredGB;  // to 0.01 GiB; negative: not checked
    } cases[] = {
        {"1080p 23.976 fps, 8 GiB, 3 sessions", inputs(8 * kGiB, 1920, 1080, true, 23.976, 3), true, 4.36, 105, 0,
         0.80},
        {"the same under warning pressure", inputs(8 * kGiB, 1920, 1080, true, 23.976, 3, kBudgetPressureWarning), true,
         2.62, 63, 0, 0.80},
        {"the same under critical pressure", inputs(8 * kGiB, 1920, 1080, true, 23.976, 3, kBudgetPressureCritical),
         true, 1.0, 24, 1, -1},
        {"4K 10-bit 24 fps, 16 GiB: one session leaves 2.01 s", inputs(16 * kGiB, 3840, 2160, false, 24.0, 3), true,
         2.01, 49, 1, -1},
        {"the same under critical pressure", inputs(16 * kGiB, 3840, 2160, false, 24.0, 3, kBudgetPressureCritical),
         true, 1.0, 24, 1, -1},
        {"1080p 24 fps, 64 GiB: the full 5 s", inputs(64 * kGiB, 1920, 1080, true, 24.0, 3), true, 5.0, 120, 0, -1},
        {"512 MiB: not one session fits", inputs(512 * kMiB, 1920, 1080, true, 24.0, 3), false, 1.0, 24, 1, 0.80},
        {"unknown frame rate counts 24", inputs(64 * kGiB, 1920, 1080, true, 0.0, 3), true, 5.0, 120, 0, -1},
    };
    for (const Case& c : cases) {
        // Warning pressure shortens the look-ahead to 0.6 of its normal length, 4.36 s to 2.62 s;
        // critical pressure brings it down to 1 s. A machine where nothing fits still reports 1 s
        // and 24 frames, so callers have to look at `fits`.
        const RingCapacity r = computeRingCapacity(c.in);
        EXPECT_EQ(r.fits, c.fits) << c.name;
        EXPECT_NEAR(r.bufferSeconds, c.look, 0.005) << c.name;
        EXPECT_EQ(r.ringCapacity, c.ring) << c.name;
        EXPECT_EQ(r.memoryCap, c.memoryCap) << c.name;
        if (c.requiredGB >= 0) {
            EXPECT_NEAR(r.requiredGB, c.requiredGB, 0.005) << c.name;
        }
    }
    // The base capacity keeps the look-ahead memory allows, whatever the pressure.
    EXPECT_EQ(
        computeRingCapacity(inputs(8 * kGiB, 1920, 1080, true, 23.976, 3, kBudgetPressureWarning)).ringCapacityBase,
        105u);
}

TEST(FrameBudgetRingCapacity, BudgetIsSignedOnSmallMachines) {
    // The figures fit a quarter of the memory, at most 12 GiB, less 300 MiB: 2,147,483,648 -
    // 314,572,800 = 1,832,910,848. At 64 GiB the 12 GiB limit applies instead of the quarter, 16
    // GiB.
    EXPECT_EQ(frameBudgetMemoryBytes(8 * kGiB), 1'832'910'848);
    EXPECT_EQ(frameBudgetMemoryBytes(64 * kGiB), 12'884'901'888 - 314'572'800);
    // A quarter of 1 GiB is smaller than the 300 MiB taken off, leaving -46,137,344. In unsigned
    // arithmetic this would wrap to a huge budget and admit sessions.
    EXPECT_EQ(frameBudgetMemoryBytes(1 * kGiB), 268'435'456 - 314'572'800);
    EXPECT_LT(frameBudgetMemoryBytes(0), 0);
    // Below about 1.2 GiB even a tiny frame gets no session.
    const RingCapacity tiny = computeRingCapacity(inputs(1 * kGiB, 64, 64, true, 24.0, 1));
    // A 64 x 64 frame is just 6,144 bytes, so the refusal comes from the negative budget and not
    // from the size of the frames.
    EXPECT_FALSE(tiny.fits);
    EXPECT_FALSE(budgetMemoryAllowsSessions(inputs(1 * kGiB, 64, 64, true, 24.0, 1), 1, 1.0));
}

TEST(FrameBudgetRingCapacity, SessionAdmissibility) {
    // Three machines, each with the look-ahead computed for it, so that most cases ask about
    // sessions at the length the ring would really have.
    const RingCapacityInputs roomy = inputs(64 * kGiB, 1920, 1080, true, 24.0, 3);
    const double look = computeRingCapacity(roomy).bufferSeconds;
    const RingCapacityInputs critical = inputs(64 * kGiB, 1920, 1080, true, 24.0, 3, kBudgetPressureCritical);
    const double criticalLook = computeRingCapacity(critical).bufferSeconds;
    const RingCapacityInputs tight = inputs(16 * kGiB, 3840, 2160, false, 24.0, 3);
    const double tightLook = computeRingCapacity(tight).bufferSeconds;
    struct Case {
        const char* name;
        // Refers to the inputs declared above, which outlive the table.
        const RingCapacityInputs& in;
        double look;
        unsigned count;
        // Zero stands for no cap in both fields; otherwise the lower one decides.
        std::uint32_t thermalCap, memoryCap;
        bool admissible;
    } cases[] = {
        {"none", roomy, look, 0, 0, 0, true},
        {"eight", roomy, look, 8, 0, 0, true},
        {"nine are never admissible", roomy, look, 9, 0, 0, false},
        {"a thermal cap of 2 refuses 3", roomy, look, 3, 2, 0, false},
        {"a thermal cap of 2 allows 2", roomy, look, 2, 2, 0, true},
        {"the lower cap counts", roomy, look, 2, 3, 1, false},
        {"critical pressure allows one", critical, criticalLook, 1, 0, 0, true},
        {"critical pressure refuses two", critical, criticalLook, 2, 0, 0, false},
        {"two 4K sessions leave under 1 s", tight, tightLook, 2, 0, 0, false},
        {"one 4K session fits", tight, tightLook, 1, 0, 0, true},
        {"a held look-ahead longer than allowed", tight, 3.0, 1, 0, 0, false},
    };
    for (const Case& c : cases) {
        // The look-ahead passed in is what gets checked, not a newly computed one: 4K on 16 GiB
        // allows 2.01 s, so holding 3.0 s is refused even for a single session.
        EXPECT_EQ(budgetSessionsAdmissible(c.in, c.count, c.look, c.thermalCap, c.memoryCap), c.admissible) << c.name;
    }
}

TEST(FrameBudgetRingCapacity, CapsOfTheThermalStates) {
    using platform::ThermalState;
    // Zero means uncapped here, so the cap does not simply shrink from state to state: nominal and
    // fair give 0, serious 2, critical 1.
    EXPECT_EQ(budgetThermalSessionCap(ThermalState::nominal), 0u);
    EXPECT_EQ(budgetThermalSessionCap(ThermalState::fair), 0u);
    EXPECT_EQ(budgetThermalSessionCap(ThermalState::serious), 2u);
    EXPECT_EQ(budgetThermalSessionCap(ThermalState::critical), 1u);
    EXPECT_EQ(budgetHardSessionCap(0, 0), 0u);
    // A plain minimum would return 0 here and lift the cap, so a zero on either side has to be
    // ignored; the smaller value counts when both are set.
    EXPECT_EQ(budgetHardSessionCap(2, 0), 2u);
    EXPECT_EQ(budgetHardSessionCap(0, 3), 3u);
    EXPECT_EQ(budgetHardSessionCap(2, 1), 1u);
}

}  // namespace
