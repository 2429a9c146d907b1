// The fallback lane's GOP retention and the rebuild's decisions as values:
// limits, dry run, parameter sets found in key packets and the cool-down.
#include "core/threads/DecoderFallbackLane.hpp"
#include "core/threads/DecoderRebuild.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/codec_id.h>
#include <libavcodec/packet.h>
#include <libavutil/mem.h>
}

#include <climits>
#include <cstring>
#include <vector>

namespace {

qx::PacketPtr packetOf(std::vector<std::uint8_t> bytes, bool key = false) {
    qx::PacketPtr p(av_packet_alloc());
    if (!bytes.empty() && av_new_packet(p.get(), static_cast<int>(bytes.size())) == 0)
        std::memcpy(p->data, bytes.data(), bytes.size());
    if (key) p->flags |= AV_PKT_FLAG_KEY;  // after av_new_packet, which resets the flags
    return p;
}

qx::PacketPtr packetOfSize(int size) { return packetOf(std::vector<std::uint8_t>(static_cast<std::size_t>(size), 1)); }

qx::DecoderFallbackLane armedLane(bool dryRun = false) {
    qx::DecoderFallbackLane lane;
    lane.resetForSession(dryRun);
    lane.armed = true;
    lane.beginGop(0);
    return lane;
}

TEST(DecoderFallbackLaneTest, KeepsAGopFromItsKeyFrameWithinSixHundredPacketsAndTwelveMiB) {
    struct Case {
        const char* name;
        int packets;
        int size;
        bool replayable;
    };
    const Case cases[] = {
        {"600 small packets", 600, 10, true},
        {"the 601st packet frees the GOP", 601, 10, false},
        {"exactly 12 MiB", 12, 1024 * 1024, true},
        {"the packet past 12 MiB frees the GOP", 13, 1024 * 1024, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto lane = armedLane();
        for (int i = 0; i < c.packets; ++i) lane.retain(*packetOfSize(c.size));
        EXPECT_EQ(lane.canReplay(), c.replayable);
        EXPECT_EQ(lane.gopOverflowed(), !c.replayable);
        if (!c.replayable) {
            EXPECT_TRUE(lane.gop().empty());
            EXPECT_EQ(lane.gopBytes(), 0u);
            // Nothing more is kept in this GOP; the next key frame starts over.
            lane.retain(*packetOfSize(10));
            EXPECT_TRUE(lane.gop().empty());
            lane.beginGop(1'000'000);
            lane.retain(*packetOfSize(10));
            EXPECT_TRUE(lane.canReplay());
        }
    }
}

TEST(DecoderFallbackLaneTest, SideDataCountsAndAGopNotKeptFromItsKeyFrameIsNoReplay) {
    auto lane = armedLane();
    auto p = packetOfSize(100);
    std::uint8_t* side = av_packet_new_side_data(p.get(), AV_PKT_DATA_NEW_EXTRADATA, 50);
    ASSERT_NE(side, nullptr);
    EXPECT_EQ(qx::DecoderFallbackLane::keptBytes(*p), 150u);
    lane.retain(*p);
    EXPECT_EQ(lane.gopBytes(), 150u);

    // Armed in the middle of a GOP: kept packets start later than the key frame.
    qx::DecoderFallbackLane late;
    late.resetForSession(false);
    late.beginGop(0);
    late.armed = true;
    late.retain(*packetOfSize(10));
    EXPECT_FALSE(late.canReplay());
    late.beginGop(40'000);
    late.retain(*packetOfSize(10));
    EXPECT_TRUE(late.canReplay());
}

TEST(DecoderFallbackLaneTest, AFreedPacketOpensAGapAndAFreedKeyFrameLeavesItsGopNoReplay) {
    auto lane = armedLane();
    lane.retain(*packetOfSize(10));
    lane.openGap(40'000, false);
    EXPECT_TRUE(lane.gapPending);
    EXPECT_TRUE(lane.canReplay()) << "the GOP up to a freed inner packet can still be replayed";

    lane.keyDecodedOnHardware = true;
    lane.openGap(80'000, true);
    EXPECT_EQ(lane.gopKeyPtsUs(), 80'000);
    EXPECT_FALSE(lane.keyDecodedOnHardware);
    lane.retain(*packetOfSize(10));
    EXPECT_FALSE(lane.canReplay()) << "its key frame is gone";
    // The next key frame keeps its GOP again.
    lane.beginGop(120'000);
    lane.retain(*packetOfSize(10));
    EXPECT_TRUE(lane.canReplay());
}

TEST(DecoderFallbackLaneTest, DryRunKeepsNothingAndAFlushKeepsArmingAndCounters) {
    auto dry = armedLane(true);
    dry.retain(*packetOfSize(10));
    EXPECT_TRUE(dry.gop().empty());
    EXPECT_FALSE(dry.canReplay());

    auto lane = armedLane();
    lane.retain(*packetOfSize(10));
    lane.onSoftware = true;
    lane.returnFailures = 2;
    lane.returnPendingVerify = true;
    lane.lastQueuedPtsUs = 5;
    lane.gapPending = true;
    lane.resetForFlush();
    EXPECT_TRUE(lane.gop().empty());
    EXPECT_FALSE(lane.canReplay());
    EXPECT_TRUE(lane.armed);
    EXPECT_TRUE(lane.onSoftware);
    EXPECT_EQ(lane.returnFailures, 2);
    EXPECT_FALSE(lane.returnPendingVerify);
    EXPECT_FALSE(lane.gapPending);
    EXPECT_EQ(lane.lastQueuedPtsUs, -1);
}

TEST(DecoderFallbackLaneTest, ACopyThatCannotBeAllocatedEndsTheGopAsOverflowed) {
    // FFmpeg's allocator refuses anything past its limit: the copy of a
    // packet whose bytes it does not share (no reference-counted buffer)
    // fails like an allocation under memory exhaustion.
    auto lane = armedLane();
    lane.retain(*packetOfSize(10));
    std::vector<std::uint8_t> bytes(4096, 7);
    AVPacket borrowed{};
    borrowed.data = bytes.data();
    borrowed.size = static_cast<int>(bytes.size());
    borrowed.pts = borrowed.dts = 40;
    av_max_alloc(1024);
    lane.retain(borrowed);
    av_max_alloc(INT_MAX);
    EXPECT_TRUE(lane.gopOverflowed());
    EXPECT_FALSE(lane.canReplay());
    EXPECT_TRUE(lane.gop().empty());
    EXPECT_EQ(lane.gopBytes(), 0u);
    // The next GOP is kept again.
    lane.beginGop(1'000'000);
    lane.retain(borrowed);
    EXPECT_TRUE(lane.canReplay());
}

TEST(DecoderRebuildTest, ParameterSetsComeFromNewExtradataElseFromAnAnnexBKeyPacket) {
    // SPS, PPS and an IDR slice with four- and three-byte start codes.
    const std::vector<std::uint8_t> annexB = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1e, 0, 0, 1, 0x68, 0xce, 0x38, 0x80,
                                              0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00};
    auto key = packetOf(annexB, true);
    const auto sets = qx::rebuildParameterSets(*key, AV_CODEC_ID_H264);
    const std::vector<std::uint8_t> expected = {0, 0, 0, 1, 0x67, 0x42, 0x00, 0x1e, 0, 0, 0, 1, 0x68, 0xce, 0x38, 0x80};
    EXPECT_EQ(sets.bytes, expected);
    EXPECT_NE(sets.fingerprint, qx::kRebuildWithoutParameterSets);
    // Another codec finds nothing in the same bytes; a slice alone has none.
    EXPECT_TRUE(qx::rebuildParameterSets(*key, AV_CODEC_ID_VP9).empty());
    EXPECT_TRUE(qx::rebuildParameterSets(*packetOf({0, 0, 1, 0x65, 0x88}, true), AV_CODEC_ID_H264).empty());
    EXPECT_EQ(qx::rebuildParameterSets(*packetOf({}, true), AV_CODEC_ID_H264).fingerprint,
              qx::kRebuildWithoutParameterSets);

    // New extradata in side data wins, whatever the codec.
    std::uint8_t* side = av_packet_new_side_data(key.get(), AV_PKT_DATA_NEW_EXTRADATA, 3);
    ASSERT_NE(side, nullptr);
    side[0] = 1, side[1] = 2, side[2] = 3;
    EXPECT_EQ(qx::rebuildParameterSets(*key, AV_CODEC_ID_VP9).bytes, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST(DecoderRebuildTest, TheSameFailedParameterSetsWaitTwoSeconds) {
    qx::RebuildFailureMemory memory;
    EXPECT_FALSE(memory.coolingDown(42, 0));
    memory.noteFailure(42, 10'000'000);
    EXPECT_TRUE(memory.coolingDown(42, 11'000'000));   // 1 s later: no second attempt
    EXPECT_FALSE(memory.coolingDown(42, 12'500'000));  // 2.5 s later: tried again
    EXPECT_FALSE(memory.coolingDown(43, 10'500'000));  // other parameter sets at once
    memory.clear();
    EXPECT_FALSE(memory.coolingDown(42, 10'500'000));
}

}  // namespace
