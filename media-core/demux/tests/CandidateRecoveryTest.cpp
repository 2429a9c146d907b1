// The open-phase candidate recovery: planners propose patches, the open is
// retried with them laid over every read, at most three times.
#include "DemuxDriver.hpp"

#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/error.h>
}

#include <atomic>

namespace {

using brimlo::testing::ScratchDir;

const std::vector<std::uint8_t> kEbmlMagic{0x1A, 0x45, 0xDF, 0xA3};

// A Matroska copy whose EBML signature is destroyed: libavformat cannot open it.
std::string brokenSignature(const ScratchDir& dir) {
    const auto path = dir.copyOf("h264_flac.mkv");
    // Only the scratch copy is damaged. The four zeroed bytes are the ones kEbmlMagic holds, so a
    // patch of kEbmlMagic at offset 0 restores the signature exactly.
    brimlo::testing::patchFile(path, 0, {0x00, 0x00, 0x00, 0x00});
    return path.string();
}

// Builds a plan with a single patch. The kind and evidence given here are the strings the tests
// look for later in the recovery event's text and in openRecoveryKind().
qxresil::RecoveryPlan plan(std::int64_t offset, std::vector<std::uint8_t> bytes, const char* kind,
                           const char* evidence) {
    qxresil::RecoveryPlan p;
    p.patches.push_back(qxresil::Patch{offset, std::move(bytes)});
    p.kind = kind;
    p.evidence = evidence;
    return p;
}

TEST(CandidateRecovery, APlannedPatchOpensTheFileAndIsReported) {
    ScratchDir dir;
    const auto path = brokenSignature(dir);
    const auto before = brimlo::testing::readFile(path);
    qxtest::DemuxDriver driver;
    driver.demuxer().addOpenRecoveryPlanner([](auto&, auto&, auto&, auto) {
        return plan(0, kEbmlMagic, "mkv-sig", "EBML 头被抹掉");
    });
    const auto outcome = driver.open(path);
    ASSERT_EQ(outcome.result, 0);
    EXPECT_NE(outcome.formatName.find("matroska"), std::string::npos);
    ASSERT_EQ(outcome.events.size(), 1u);
    EXPECT_EQ(outcome.events[0].text, "打开阶段候选恢复 mkv-sig：EBML 头被抹掉");
    EXPECT_EQ(outcome.events[0].fromUs, -1);
    EXPECT_EQ(driver.demuxer().openRecoveryKind(), "mkv-sig");
    // Reading on after the open shows that the patched input also yields packets, not just a
    // recognised format.
    EXPECT_GT(driver.readAll().packets, 0);
    EXPECT_EQ(brimlo::testing::readFile(path), before);  // patches are never written back
}

TEST(CandidateRecovery, SecondRetryJoinsKindsAndEvidence) {
    ScratchDir dir;
    const auto path = brokenSignature(dir);
    int calls = 0;
    qxtest::DemuxDriver driver;
    driver.demuxer().addOpenRecoveryPlanner([&](auto&, const qxresil::PatchList& tried, auto&, auto) {
        ++calls;
        // First a harmless guess, then the real fix on top of it.
        if (tried.empty()) return plan(0, {0x00}, "first", "a");
        // By now tried holds the one-byte patch from the first call, which changed nothing because
        // byte 0 was already 0x00. This patch overlaps it at offset 0, so the open succeeds only
        // if the later patch wins there.
        return plan(0, kEbmlMagic, "second", "b");
    });
    const auto outcome = driver.open(path);
    ASSERT_EQ(outcome.result, 0);
    EXPECT_EQ(calls, 2);
    ASSERT_EQ(outcome.events.size(), 1u);
    EXPECT_EQ(outcome.events[0].text, "打开阶段候选恢复 first+second：a → b");
    // Both patches stay in the list, in spite of their overlap at offset 0.
    EXPECT_EQ(driver.demuxer().openPatches().size(), 2u);
}

TEST(CandidateRecovery, NoNewPatchEndsTheLoopWithTheFirstError) {
    ScratchDir dir;
    const auto path = brokenSignature(dir);
    // A driver without a planner supplies the expected error, so the test does not depend on which
    // code libavformat returns for this file.
    qxtest::DemuxDriver plain;
    const int firstError = plain.open(path).result;
    ASSERT_LT(firstError, 0);

    int calls = 0;
    qxtest::DemuxDriver driver;
    driver.demuxer().addOpenRecoveryPlanner([&](auto&, auto&, auto&, auto) {
        ++calls;
        // The first call's patch is new and gets a retry, which fails because the signature is
        // still zeroed. The second call repeats the patch, so the loop stops before its limit of
        // three.
        return plan(100, {0x00}, "same", "again");
    });
    const auto outcome = driver.open(path);
    EXPECT_EQ(outcome.result, firstError);
    EXPECT_EQ(calls, 2);  // the second plan offers nothing new
    EXPECT_TRUE(outcome.events.empty());
    // The patch that was tried is dropped again once the open has failed for good.
    EXPECT_TRUE(driver.demuxer().openPatches().empty());
}

TEST(CandidateRecovery, ThreeFailedRetriesEndTheLoop) {
    ScratchDir dir;
    const auto path = brokenSignature(dir);
    int calls = 0;
    qxtest::DemuxDriver driver;
    driver.demuxer().addOpenRecoveryPlanner([&](auto&, auto&, auto&, auto) {
        ++calls;
        // calls is already incremented here, so the offsets are 1001, 1002 and 1003. Each plan is
        // new, which leaves the retry limit as the only thing that can stop the loop.
        return plan(1000 + calls, {0x00}, "useless", "x");
    });
    const auto outcome = driver.open(path);
    EXPECT_LT(outcome.result, 0);
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE(outcome.events.empty());
}

TEST(CandidateRecovery, PlannersReadTheStoredBytes) {
    ScratchDir dir;
    const auto path = brokenSignature(dir);
    std::vector<std::uint8_t> head(8);
    std::int64_t seenSize = 0;
    qxtest::DemuxDriver driver;
    driver.demuxer().addOpenRecoveryPlanner(
        [&](auto&, auto&, const qx::PositionalReader& reader, std::int64_t size) {
            seenSize = size;
            reader(0, head.data(), head.size());
            return qxresil::RecoveryPlan{};
        });
    driver.open(path);
    EXPECT_EQ(seenSize, static_cast<std::int64_t>(std::filesystem::file_size(path)));
    EXPECT_EQ(head[0], 0x00);  // as stored, without patches
    // head starts out as zeros, so the check of head[0] would pass even if the reader delivered
    // nothing. Byte 4 is the first one past the zeroed signature and must match the untouched
    // fixture.
    EXPECT_EQ(head[4], brimlo::testing::readFile(brimlo::testing::fixturePath("h264_flac.mkv"))[4]);
}

TEST(CandidateRecovery, AbortDuringTheLoopEndsTheOpenWithExit) {
    ScratchDir dir;
    const auto path = brokenSignature(dir);
    qxtest::DemuxDriver driver;
    driver.demuxer().addOpenRecoveryPlanner([&](auto&, auto&, auto&, auto) {
        driver.abort();  // stands in for a stop arriving from another thread
        // This patch would make the file open, so the exit code below shows that the abort takes
        // precedence over a plan that works.
        return plan(0, kEbmlMagic, "mkv-sig", "x");
    });
    const auto outcome = driver.open(path);
    EXPECT_EQ(outcome.result, AVERROR_EXIT);
    EXPECT_EQ(driver.demuxer().formatContext(), nullptr);
    EXPECT_TRUE(outcome.events.empty());
}

}  // namespace
