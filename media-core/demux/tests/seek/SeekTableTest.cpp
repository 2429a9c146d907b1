// Seeking lands on a picture the decoder can start with, per container and
// per kind of index: MP4 with and without sync samples, Matroska with and
// without Cues, MPEG-TS (no index at all). The fixtures have a keyframe every
// second (0 s and 1 s of a 2 s clip).
#include "SeekFixture.hpp"

#include "demux/ContainerStepHost.hpp"
#include "demux/TsPsRecovery.hpp"
#include "io/SamplePictureTypes.hpp"

#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/error.h>
}

#include <functional>
#include <ostream>

namespace {

using qxtest::Damage;

struct SeekCase {
    const char* fixture;
    Damage damage;
    std::int64_t targetUs;
    bool forward;
    std::int64_t minUs, maxUs;  // where the landing picture may be
    bool corrects;              // the sync-sample check de-flags false sync samples
};

std::ostream& operator<<(std::ostream& os, const SeekCase& c) {
    return os << c.fixture << " damage=" << static_cast<int>(c.damage) << " t=" << c.targetUs
              << (c.forward ? " fwd" : " back");
}

constexpr std::int64_t kKey = 1000000;
constexpr std::int64_t kSlack = 50000;

const SeekCase kCases[] = {
    {"h264_aac.mp4", Damage::none, 1500000, false, kKey - kSlack, 1500000, false},
    {"h264_aac.mp4", Damage::none, 500000, true, 500000, kKey + kSlack, false},
    {"h264_aac.mp4", Damage::noSyncSamples, 1500000, false, kKey - kSlack, 1500000, true},
    {"h264_aac.mp4", Damage::noSyncSamples, 500000, true, 500000, kKey + kSlack, true},
    {"hevc_aac.mp4", Damage::none, 1500000, false, kKey - kSlack, 1500000, false},
    {"hevc_aac.mp4", Damage::noSyncSamples, 1500000, false, kKey - kSlack, 1500000, true},
    {"h264_flac.mkv", Damage::none, 1500000, false, kKey - kSlack, 1500000, false},
    {"h264_flac.mkv", Damage::noCues, 1500000, false, kKey - kSlack, 1500000, false},
    {"h264_flac.mkv", Damage::noCues, 500000, true, 500000, kKey + kSlack, false},
    {"hevc10_eac3.mkv", Damage::noCues, 1500000, false, kKey - kSlack, 1500000, false},
    {"h264_aac.ts", Damage::none, 1500000, false, kKey - kSlack, 1500000, false},
    {"h264_aac.ts", Damage::none, 500000, true, 500000, kKey + kSlack, false},
    {"hevc_aac.ts", Damage::none, 1500000, false, kKey - kSlack, 1500000, false},
    {"h264_aac.ts", Damage::none, 300000, false, 0, 300000, false},
};

class SeekTable : public ::testing::TestWithParam<SeekCase> {};

TEST_P(SeekTable, LandsOnAKeyframe) {
    const SeekCase& c = GetParam();
    brimlo::testing::ScratchDir dir;
    const auto path = qxtest::damagedCopy(dir.path(), c.fixture, c.damage);
    qx::Demuxer d;
    ASSERT_EQ(d.open(path, true), 0);
    ASSERT_GE(d.videoIndex(), 0);
    // Read a little first: a seek must forget where reading was.
    qxtest::firstVideoPacket(d);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first seek" : "same seek again");
        ASSERT_GE(d.seekToUs(c.targetUs, c.forward), 0);
        const qxtest::Landing l = qxtest::firstVideoPacket(d);
        ASSERT_EQ(l.result, 1);
        EXPECT_TRUE(l.key);
        EXPECT_GE(l.ptsUs, c.minUs);
        EXPECT_LE(l.ptsUs, c.maxUs);
        if (l.pictureKind >= 0) {
            EXPECT_EQ(l.pictureKind, qx::kPictureIdr);
        }
        // Corrected once; the verified landing is not checked again.
        EXPECT_EQ(d.readRecoveryForTesting().mp4.rapCorrections, c.corrects ? 1 : 0);
    }
    const auto events = d.takeRecoveryEvents();
    ASSERT_EQ(events.size(), c.corrects ? 1u : 0u);
    if (c.corrects) {
        EXPECT_NE(events[0].text.find("stss"), std::string::npos) << events[0].text;
    }
}

INSTANTIATE_TEST_SUITE_P(Containers, SeekTable, ::testing::ValuesIn(kCases));

TEST(Seek, ForwardFloorKeepsTheLandingPastIt) {
    qx::Demuxer d;
    ASSERT_EQ(d.open(brimlo::testing::fixturePath("h264_aac.mp4"), true), 0);
    ASSERT_GE(d.seekToUs(0, true, -1), 0);
    EXPECT_LT(qxtest::firstVideoPacket(d).ptsUs, kSlack);
    // A floor of 0 s moves the target to 20 ms: the next keyframe is at 1 s.
    ASSERT_GE(d.seekToUs(0, true, 0), 0);
    const auto l = qxtest::firstVideoPacket(d);
    EXPECT_TRUE(l.key);
    EXPECT_GE(l.ptsUs, kKey - kSlack);
}

TEST(Seek, WithoutInputIsAnArgumentError) {
    qx::Demuxer d;
    EXPECT_EQ(d.seekToUs(0, false), AVERROR(EINVAL));
    brimlo::testing::ScratchDir dir;
    ASSERT_NE(d.open((dir.path() / "does-not-exist.mp4").string(), false), 0);
    EXPECT_EQ(d.seekToUs(1000000, true), AVERROR(EINVAL));
}

TEST(Seek, PastTheEndAndBeforeTheStartStaySafe) {
    for (const char* f : {"h264_aac.mp4", "h264_flac.mkv", "h264_aac.ts"}) {
        SCOPED_TRACE(f);
        qx::Demuxer d;
        ASSERT_EQ(d.open(brimlo::testing::fixturePath(f), true), 0);
        d.seekToUs(-5000000, false);
        const auto start = qxtest::firstVideoPacket(d);
        EXPECT_EQ(start.result, 1);
        EXPECT_TRUE(start.key);
        d.seekToUs(60000000, false);  // may fail or land on the last keyframe
        const auto end = qxtest::firstVideoPacket(d);
        if (end.result == 1) {
            EXPECT_TRUE(end.key);
        }
    }
}

// A cancel test that says stop ends the transport stream's keyframe walk
// at once; the source stays readable.
TEST(Seek, CancelledWalkLeavesTheSourceReadable) {
    brimlo::testing::ScratchDir dir;
    const auto path = qxtest::damagedCopy(dir.path(), "h264_aac.ts", Damage::none);
    qx::Demuxer d;
    ASSERT_EQ(d.open(path, true), 0);
    ASSERT_GE(d.seekToUs(1500000, false, -1, [] { return true; }), 0);
    EXPECT_EQ(qxtest::firstVideoPacket(d).result, 1);
}

}  // namespace

namespace {

// The transport-stream scan on its own: the keyframe at or before (backward)
// or at or after (forward) the target, its byte position, and nothing once
// cancelled.
TEST(FindTsRapPos, PicksTheKeyframeAroundTheTarget) {
    qx::Demuxer d;
    ASSERT_EQ(d.open(brimlo::testing::fixturePath("h264_aac.ts"), true), 0);
    const int v = d.videoIndex();
    const std::int64_t origin = d.timelineOriginUs();
    // The scan is the family's step; its state here starts from the
    // demuxer's key-frame interval estimate and carries over from one case
    // to the next as the demuxer's would.
    qx::TsPsRecovery ts;
    ts.keyIntervalUs = d.readRecoveryForTesting().tsPs.keyIntervalUs;
    auto findRapPos = [&](std::int64_t absUs, bool forward, const std::function<bool()>& cancel,
                          std::int64_t* timeOut, bool* hitBoundOut, bool* enhancementOut) {
        std::int64_t pos = -2;
        d.runContainerStep([&](qx::ContainerStepHost& host) {
            pos = ts.findRapPos(host, absUs, v, forward, origin, cancel, timeOut, hitBoundOut, enhancementOut);
        });
        return pos;
    };
    struct Case {
        std::int64_t targetUs;
        bool forward;
        std::int64_t minUs, maxUs;
    } cases[] = {{1500000, false, kKey - kSlack, 1500000}, {500000, true, 500000, kKey + kSlack},
                 {300000, false, 0, 300000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.targetUs);
        ASSERT_GE(d.rawSeekToAbsUs(origin + c.targetUs, v, c.forward), 0);
        std::int64_t timeUs = -1;
        bool bound = true, enhancement = true;
        const std::int64_t pos = findRapPos(origin + c.targetUs, c.forward, {}, &timeUs, &bound, &enhancement);
        ASSERT_GE(pos, 0);
        EXPECT_FALSE(bound);
        EXPECT_FALSE(enhancement);
        EXPECT_GE(timeUs - origin, c.minUs);
        EXPECT_LE(timeUs - origin, c.maxUs);
        EXPECT_EQ(pos % 188, 0);  // a transport packet start
    }
    ASSERT_GE(d.rawSeekToAbsUs(origin + 1500000, v, false), 0);
    bool bound = true;
    EXPECT_EQ(findRapPos(origin + 1500000, false, [] { return true; }, nullptr, &bound, nullptr), -1);
    EXPECT_FALSE(bound);
}

}  // namespace
