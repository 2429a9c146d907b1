// The open-time recovery chain on damaged copies of the fixtures: the
// correction of a container taken for a raw stream, the repair of an MP4
// that opens without a playable track on top of an open-failure round's
// patches, the reopen-with-fallback of the open-time checks, and a stop that
// arrives while a planner works. The planners here stand in for the
// container repairs: each proposes the bytes the damage destroyed.
#include "DemuxDriver.hpp"

#include "brimlo/testing/Fixtures.hpp"
#include "io/RecoveryRegistry.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/error.h>
}

#include <chrono>
#include <cstring>
#include <thread>

namespace {

using brimlo::testing::ScratchDir;

class RegistryScope {
public:
    RegistryScope() : saved_(qx::recoveryRegistry()) {}
    ~RegistryScope() { qx::installRecoveryRegistry(*saved_); }

private:
    std::shared_ptr<const qx::RecoveryRegistry> saved_;
};

std::vector<std::size_t> find(const std::vector<std::uint8_t>& data, const char* text) {
    std::vector<std::size_t> at;
    const std::size_t n = std::strlen(text);
    for (std::size_t i = 0; i + n <= data.size(); ++i)
        if (std::memcmp(data.data() + i, text, n) == 0) at.push_back(i);
    return at;
}

qxresil::Patch patchOf(std::int64_t offset, const char* text) {
    return {offset, std::vector<std::uint8_t>(text, text + std::strlen(text))};
}

// An AVI whose RIFF signature is gone: libavformat takes it for raw MPEG-4 video.
std::string misdetectedAvi(const ScratchDir& dir) {
    const auto path = dir.copyOf("mpeg4_mp3.avi");
    brimlo::testing::patchFile(path, 0, {0, 0, 0, 0});
    return path.string();
}

// A signature planner as the container repairs have one: "AVI " at byte 8
// without "RIFF" at 0 is an AVI whose signature was destroyed.
qxresil::RecoveryPlan riffSignature(const qx::PositionalReader& reader, std::int64_t, const std::function<bool()>&) {
    std::uint8_t head[12] = {};
    qxresil::RecoveryPlan plan;
    if (reader(0, head, sizeof head) != 12 || std::memcmp(head + 8, "AVI ", 4) != 0 ||
        std::memcmp(head, "RIFF", 4) == 0)
        return plan;
    plan.patches.push_back(patchOf(0, "RIFF"));
    plan.kind = "riff-signature";
    plan.evidence = "AVI 表头完好而 RIFF 签名损坏";
    return plan;
}

TEST(OpenRecoveryChain, AContainerTakenForARawStreamIsCorrectedAndPlays) {
    RegistryScope scope;
    ScratchDir dir;
    const auto path = misdetectedAvi(dir);
    {
        qx::installRecoveryRegistry({});
        qxtest::DemuxDriver plain;
        ASSERT_EQ(plain.open(path).result, 0);
        ASSERT_EQ(plain.demuxer().formatName(), "m4v");  // the damage as libavformat sees it
    }
    qx::RecoveryRegistry table;
    table.planContainerSignature = &riffSignature;
    qx::installRecoveryRegistry(table);
    qxtest::DemuxDriver driver;
    const auto outcome = driver.open(path);
    ASSERT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.formatName, "avi");
    ASSERT_EQ(outcome.events.size(), 1u);
    EXPECT_EQ(outcome.events[0].text.rfind("裸流误识别纠正（m4v → avi）riff-signature：AVI 表头完好而 RIFF 签名损坏（", 0), 0u)
        << outcome.events[0].text;
    EXPECT_GE(driver.demuxer().videoIndex(), 0);
    EXPECT_GE(driver.demuxer().audioIndex(), 0);
    EXPECT_GT(driver.readAll().packets, 20);
    EXPECT_EQ(driver.demuxer().openPatches().size(), 1u);
}

TEST(OpenRecoveryChain, ACorrectionThatStillOpensRawIsUndone) {
    RegistryScope scope;
    ScratchDir dir;
    const auto path = misdetectedAvi(dir);
    int asked = 0;
    qx::RecoveryRegistry table;
    table.planContainerSignature = [&asked](const qx::PositionalReader&, std::int64_t, const std::function<bool()>&) {
        ++asked;
        qxresil::RecoveryPlan plan;
        plan.patches.push_back(patchOf(4096, "xxxx"));  // changes nothing the probe looks at
        plan.kind = "ebml-header";
        return plan;
    };
    qx::installRecoveryRegistry(table);
    qxtest::DemuxDriver driver;
    const auto outcome = driver.open(path);
    ASSERT_EQ(outcome.result, 0);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(outcome.formatName, "m4v");
    EXPECT_TRUE(outcome.events.empty());
    EXPECT_TRUE(driver.demuxer().openPatches().empty());
    EXPECT_GT(driver.readAll().packets, 0);
}

// An MP4 that cannot be opened (its 'moov' box renamed) and whose tracks,
// once the box is found, are not playable (handler types and sample entry
// codes destroyed): the open-failure round repairs the first, the
// no-playable-track check the second, on top of the first.
TEST(OpenRecoveryChain, NoPlayableTrackRepairAddsToTheOpenFailurePatches) {
    ScratchDir dir;
    const auto path = dir.copyOf("h264_aac.mp4");
    const auto original = brimlo::testing::readFile(path);
    const auto moov = find(original, "moov");
    ASSERT_EQ(moov.size(), 1u);
    qxresil::PatchList trackFix;
    for (std::size_t at : find(original, "hdlr")) {
        const std::string handler(reinterpret_cast<const char*>(original.data()) + at + 12, 4);
        trackFix.push_back(patchOf(static_cast<std::int64_t>(at + 12), handler.c_str()));
        brimlo::testing::patchFile(path, at + 12, {'z', 'z', 'z', 'z'});
    }
    for (const char* tag : {"avc1", "mp4a"})
        for (std::size_t at : find(original, tag)) {
            trackFix.push_back(patchOf(static_cast<std::int64_t>(at), tag));
            brimlo::testing::patchFile(path, at, {'z', 'z', 'z', 'z'});
        }
    brimlo::testing::patchFile(path, moov[0], {'m', 'x', 'x', 'v'});

    std::vector<std::size_t> seenAccumulated;
    qxtest::DemuxDriver driver;
    driver.demuxer().addOpenRecoveryPlanner([&](auto&, const qxresil::PatchList& accumulated, auto&, auto) {
        seenAccumulated.push_back(accumulated.size());
        qxresil::RecoveryPlan plan;
        if (accumulated.empty()) {
            plan.patches.push_back(patchOf(static_cast<std::int64_t>(moov[0]), "moov"));
            plan.kind = "mp4-box-name";
            plan.evidence = "顶层盒名损坏";
        } else {
            plan.patches = trackFix;
            plan.kind = "mp4-track-kind";
            plan.evidence = "轨道类型损坏";
        }
        return plan;
    });
    const auto outcome = driver.open(path);
    ASSERT_EQ(outcome.result, 0);
    EXPECT_EQ(seenAccumulated, (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(driver.demuxer().openPatches().size(), 1 + trackFix.size());
    ASSERT_EQ(outcome.events.size(), 2u);
    EXPECT_EQ(outcome.events[0].text, "打开阶段候选恢复 mp4-box-name：顶层盒名损坏");
    EXPECT_EQ(outcome.events[1].text.rfind("打开成功但无可播轨，候选恢复 mp4-track-kind：轨道类型损坏（", 0), 0u);
    EXPECT_GE(driver.demuxer().videoIndex(), 0);
    EXPECT_GE(driver.demuxer().audioIndex(), 0);
    EXPECT_GT(driver.readAll().packets, 50);
    EXPECT_EQ(brimlo::testing::readFile(path).size(), original.size());
}

TEST(OpenRecoveryChain, AFailedNoPlayableTrackCandidateFallsBack) {
    ScratchDir dir;
    const auto path = dir.copyOf("h264_aac.mp4");
    const auto original = brimlo::testing::readFile(path);
    for (std::size_t at : find(original, "hdlr")) brimlo::testing::patchFile(path, at + 12, {'z', 'z', 'z', 'z'});
    for (const char* tag : {"avc1", "mp4a"})
        for (std::size_t at : find(original, tag)) brimlo::testing::patchFile(path, at, {'z', 'z', 'z', 'z'});
    int asked = 0;
    qxtest::DemuxDriver driver;
    driver.demuxer().addOpenRecoveryPlanner([&](auto&, auto&, auto&, auto) {
        ++asked;
        qxresil::RecoveryPlan plan;
        plan.patches.push_back(patchOf(2000, "junk"));
        plan.kind = "useless";
        return plan;
    });
    const auto outcome = driver.open(path);
    EXPECT_EQ(outcome.result, 0);  // the file opens as it did, without tracks
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(outcome.events.empty());
    EXPECT_TRUE(driver.demuxer().openPatches().empty());
    EXPECT_NE(driver.demuxer().formatContext(), nullptr);
}

TEST(OpenRecoveryChain, ReopenCandidateOrFallBackKeepsOnlyAUsableContext) {
    qxtest::DemuxDriver driver;
    ASSERT_EQ(driver.open(brimlo::testing::fixturePath("h264_flac.mkv").string()).result, 0);
    qx::Demuxer& d = driver.demuxer();

    qxresil::RecoveryPlan harmless;
    harmless.patches.push_back({200000, {0x00}});
    harmless.kind = "harmless";
    EXPECT_TRUE(d.reopenCandidateOrFallBack(harmless, false, true, "PMT "));
    EXPECT_EQ(d.openPatches().size(), 1u);

    qxresil::RecoveryPlan breaking;
    breaking.patches.push_back({0, {0x00, 0x00, 0x00, 0x00}});  // the EBML signature
    breaking.kind = "breaking";
    EXPECT_FALSE(d.reopenCandidateOrFallBack(breaking, false, false, "TS 传输头"));
    ASSERT_NE(d.formatContext(), nullptr);
    EXPECT_EQ(d.openPatches().size(), 1u);  // the list in force before the attempt
    EXPECT_GE(d.videoIndex(), 0);
    EXPECT_GT(driver.readAll().packets, 50);
}

TEST(OpenRecoveryChain, AFlagOnlyPlanEndsTheRoundsWithTheFirstError) {
    ScratchDir dir;
    const auto path = dir.copyOf("h264_flac.mkv");
    brimlo::testing::patchFile(path, 0, {0x00, 0x00, 0x00, 0x00});
    int asked = 0;
    qxtest::DemuxDriver driver;
    driver.demuxer().addOpenRecoveryPlanner([&](auto&, auto&, auto&, auto) {
        ++asked;
        qxresil::RecoveryPlan plan;
        plan.ignoreFlvPrevTag = true;
        plan.kind = "flv-prevtag";
        return plan;
    });
    const auto outcome = driver.open(path.string());
    EXPECT_LT(outcome.result, 0);
    EXPECT_NE(outcome.result, AVERROR_EXIT);
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(outcome.events.empty());
}

// A stop while an open-failure planner walks the file: its next read answers
// AVERROR_EXIT and the open returns soon after, with AVERROR_EXIT.
TEST(OpenRecoveryChain, AStopDuringPlanningEndsTheOpenPromptly) {
    ScratchDir dir;
    const auto path = dir.copyOf("h264_flac.mkv");
    brimlo::testing::patchFile(path, 0, {0x00, 0x00, 0x00, 0x00});
    std::atomic<bool> planning{false};
    qxtest::DemuxDriver driver;
    driver.demuxer().addOpenRecoveryPlanner([&](auto&, auto&, const qx::PositionalReader& reader, std::int64_t size) {
        planning = true;
        std::uint8_t buffer[4096];
        for (std::int64_t off = 0;; off = (off + 4096) % size)  // a planner that never finds anything
            if (reader(off, buffer, sizeof buffer) < 0) break;
        return qxresil::RecoveryPlan{};
    });
    std::chrono::steady_clock::time_point stopAt;
    std::thread stopper([&] {
        while (!planning) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        stopAt = std::chrono::steady_clock::now();
        driver.abort();
    });
    const auto outcome = driver.open(path.string());
    const auto returnedAt = std::chrono::steady_clock::now();
    stopper.join();
    EXPECT_EQ(outcome.result, AVERROR_EXIT);
    // Generous for a loaded machine; the planner stops at its next read.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(returnedAt - stopAt).count(), 1000);
}

}  // namespace
