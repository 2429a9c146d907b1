// The composition-offset planner: the full check over sample tables made by
// hand (an I P B B stream), and the planner over copies of a B-frame fixture
// whose ctts, stsc or track layout was damaged.
#include "repair/CompositionOffsetRepair.hpp"

#include "CttsFixture.hpp"
#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using qxresil::CttsRun;
using qxtest::cttsBox;
using qxtest::planCttsOver;

std::size_t offsetField(const Bytes& file, std::size_t entry) { return qxtest::cttsOffsetField(file, entry); }

constexpr std::uint32_t kD = 512;

// An I P B B stream of `groups` groups after the first picture: decode delta
// d; offsets d, then 3d, 0, 0 per group (the two B pictures share a run).
struct Stream {
    std::vector<std::uint32_t> deltas;
    std::vector<CttsRun> runs;
};

Stream ipbb(int groups) {
    Stream s;
    s.runs.push_back({1, kD});
    for (int g = 0; g < groups; ++g) {
        s.runs.push_back({1, 3 * kD});
        s.runs.push_back({2, 0});
    }
    s.deltas.assign(1 + 3 * static_cast<std::size_t>(groups), kD);
    return s;
}

TEST(CompositionOffsetRepair, FullCheckFindsOnlyAUniqueSupportedCandidate) {
    struct Case {
        const char* what;
        std::vector<std::size_t> damagedRuns;  // each gets bit 20 flipped
        bool oneBFrameGroupAt3 = false;        // run 3 becomes a one-B group's P (2d), run 4 a single B
        bool found;
    };
    const Case cases[] = {
        {"intact", {}, false, false},
        {"one early P run damaged", {3}, false, true},
        // Two far-apart damaged runs: each has a passing candidate, so none is unique.
        {"two passing candidates", {3, 61}, false, false},
        {"damage in five runs", {3, 31, 61, 91, 121}, false, false},
        {"a value no other run stores", {3}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Stream s = ipbb(80);
        if (c.oneBFrameGroupAt3) {
            s.runs[3] = {1, 2 * kD};
            s.runs[4] = {1, 0};
            s.deltas.pop_back();
        }
        for (const std::size_t r : c.damagedRuns) s.runs[r].offset ^= 1U << 20;
        qxresil::CttsRunRepair repair;
        EXPECT_EQ(qxresil::findCttsRunRepair(s.deltas, s.runs, false, repair, nullptr), c.found);
        if (!c.found) continue;
        EXPECT_EQ(repair.runIndex, 3);
        EXPECT_EQ(repair.storedOffset, 3 * kD + (1U << 20));
        EXPECT_EQ(repair.repairedOffset, 3 * kD);
        EXPECT_EQ(repair.runFirstSample, 4);  // 1 + 1 + 2
        EXPECT_EQ(repair.runLastSample, 4);
        EXPECT_EQ(repair.firstAnomalousSample, 4);
        EXPECT_EQ(repair.lastAnomalousSample, 4);
    }
}

TEST(CompositionOffsetRepair, ScreensAndPreconditions) {
    // The spread of an intact stream fits 17 deltas: the pre-screen passes.
    const Stream s = ipbb(10);
    EXPECT_TRUE(qxresil::cttsSpreadFitsWindow(s.deltas, 2 * kD));
    EXPECT_FALSE(qxresil::cttsSpreadFitsWindow(s.deltas, 17 * kD + 1));
    EXPECT_TRUE(qxresil::cttsSpreadFitsWindow(std::vector<std::uint32_t>(17, 1), 1000));  // under 18 samples
    EXPECT_TRUE(qxresil::cttsSpreadFitsWindow(s.deltas, 0));

    // Runs that do not add up to the sample count are refused.
    Stream bad = ipbb(10);
    bad.runs[3].offset ^= 1U << 20;
    bad.runs.back().count = 5;
    qxresil::CttsRunRepair repair;
    EXPECT_FALSE(qxresil::findCttsRunRepair(bad.deltas, bad.runs, false, repair, nullptr));
    // An abort test that answers true ends the check without a result.
    Stream damaged = ipbb(10);
    damaged.runs[3].offset ^= 1U << 20;
    const qxresil::AbortTest abort = [] { return true; };
    EXPECT_FALSE(qxresil::findCttsRunRepair(damaged.deltas, damaged.runs, false, repair, &abort));
    EXPECT_TRUE(qxresil::findCttsRunRepair(damaged.deltas, damaged.runs, false, repair, nullptr));
}

std::uint32_t be32At(const Bytes& b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
           static_cast<std::uint32_t>(b[at + 2]) << 8 | b[at + 3];
}

void put32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

class CompositionOffsetPlanner : public ::testing::Test {
protected:
    void SetUp() override {
        intact = brimlo::testing::readFile(brimlo::testing::fixturePath("h264_aac.mp4"));
        ASSERT_NE(cttsBox(intact), 0u);
        // Entry 1 is the first P picture's run, offset 2048 (the fixture is
        // coded I P B B with runs of 1024, 2048 and 512).
        ASSERT_EQ(be32At(intact, offsetField(intact, 1)), 2048u);
        damaged = qxtest::cttsDamagedCopy(intact);
    }
    Bytes intact, damaged;
};

TEST_F(CompositionOffsetPlanner, RepairsTheDamagedRunWithTheTablesForItsTrial) {
    const qxresil::Mp4CttsPlan clean = planCttsOver(intact);
    EXPECT_FALSE(clean.found);
    EXPECT_EQ(clean.verdict, qxresil::kCttsCoarsePass);

    const qxresil::Mp4CttsPlan plan = planCttsOver(damaged);
    ASSERT_TRUE(plan.found);
    EXPECT_EQ(plan.verdict, qxresil::kCttsExamined);
    EXPECT_EQ(plan.runIndex, 1);
    EXPECT_EQ(plan.storedOffset, 2048u + (1u << 20));
    EXPECT_EQ(plan.repairedOffset, 2048u);
    EXPECT_EQ(plan.patchOffset, static_cast<std::int64_t>(offsetField(damaged, 1)));
    EXPECT_EQ(plan.runFirstSample, 2);
    EXPECT_EQ(plan.runLastSample, 2);
    EXPECT_FALSE(plan.signedOffsets);
    EXPECT_EQ(plan.mediaTimescale, 12800u);
    ASSERT_EQ(plan.sampleLocations.size(), 50u);
    ASSERT_EQ(plan.decodeTimes.size(), 50u);
    EXPECT_EQ(plan.decodeTimes[49], 49 * 512);
    // The repaired times are the intact file's: 50 distinct values.
    std::vector<std::int64_t> times = plan.repairedCompositionTimes;
    std::sort(times.begin(), times.end());
    EXPECT_EQ(std::adjacent_find(times.begin(), times.end()), times.end());
    EXPECT_EQ(plan.storedCompositionTimes[2], 2 * 512 + 2048 + (1 << 20));
    EXPECT_EQ(plan.repairedCompositionTimes[2], 2 * 512 + 2048);
    // Samples lie back to back from the first chunk on; stss lists 1 and 26.
    EXPECT_EQ(plan.sampleLocations[0].offset, 48);
    EXPECT_EQ(plan.sampleLocations[1].offset, 48 + plan.sampleLocations[0].size);
    ASSERT_EQ(plan.syncFlags.size(), 50u);
    EXPECT_EQ(std::count(plan.syncFlags.begin(), plan.syncFlags.end(), 1), 2);
    EXPECT_EQ(plan.syncFlags[0], 1);
    EXPECT_EQ(plan.syncFlags[25], 1);
    EXPECT_EQ(plan.evidence, "ctts run#1 offset 1050624 → 2048（样本 3–3，解码序重排深度超出 DPB 上限，"
                             "候选值在其他 run 已有支持且唯一）");
}

TEST_F(CompositionOffsetPlanner, LayoutsItDoesNotHandle) {
    struct Case {
        const char* what;
        const char* from;
        const char* to;
    };
    const Case cases[] = {
        {"a second video track", "soun", "vide"},
        {"a fragmented file", "free", "moof"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes file = damaged;
        const auto at = std::search(file.begin(), file.end(), c.from, c.from + 4);
        ASSERT_NE(at, file.end());
        std::memcpy(&*at, c.to, 4);
        const qxresil::Mp4CttsPlan plan = planCttsOver(file);
        EXPECT_FALSE(plan.found);
        EXPECT_EQ(plan.verdict, qxresil::kCttsNotApplicable);
    }
}

TEST_F(CompositionOffsetPlanner, SignedOffsetsPrintAsStoredValues) {
    // Version 1 with every offset moved down by 1024: the B runs store -512.
    Bytes file = intact;
    const std::size_t box = cttsBox(file);
    file[box + 8] = 1;
    const std::uint32_t count = be32At(file, box + 12);
    for (std::uint32_t e = 0; e < count; ++e)
        put32(file, offsetField(file, e), be32At(file, offsetField(file, e)) - 1024);
    ASSERT_EQ(be32At(file, offsetField(file, 2)), 0xFFFFFE00u);
    EXPECT_FALSE(planCttsOver(file).found);
    file[offsetField(file, 2)] ^= 0x80;  // bit 31: -512 becomes about 2^31
    const qxresil::Mp4CttsPlan plan = planCttsOver(file);
    ASSERT_TRUE(plan.found);
    EXPECT_TRUE(plan.signedOffsets);
    EXPECT_EQ(plan.repairedOffset, 0xFFFFFE00u);
    EXPECT_EQ(plan.repairedCompositionTimes[3], 3 * 512 - 512);
    EXPECT_NE(plan.evidence.find("offset 2147483136 → 4294966784"), std::string::npos) << plan.evidence;
}

TEST_F(CompositionOffsetPlanner, SamplesPerChunkNearTheLimitStopsAtTheSampleCount) {
    Bytes file = damaged;
    const auto stsc = std::search(file.begin(), file.end(), "stsc", "stsc" + 4);
    ASSERT_NE(stsc, file.end());
    const auto payload = static_cast<std::size_t>(stsc - file.begin()) + 4;
    put32(file, payload + 8 + 4, 0xFFFFFFF0u);  // samples_per_chunk of the first entry
    const qxresil::Mp4CttsPlan plan = planCttsOver(file);
    ASSERT_TRUE(plan.found);
    ASSERT_EQ(plan.sampleLocations.size(), 50u);
    EXPECT_EQ(plan.sampleLocations[49].offset, plan.sampleLocations[48].offset + plan.sampleLocations[48].size);
}

}  // namespace
