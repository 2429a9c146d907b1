// Replay from the recovery target after a repair installed its patches: every
// packet of every stream reaches the player exactly once (what it already had
// comes again flagged discardable), pictures with B-frames included; and an
// install without a replay leaves no gap in what is read.
#include "ReadFixture.hpp"

#include "brimlo/testing/Fixtures.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>

namespace {

using brimlo::testing::fixturePath;
using qxtest::readToEnd;

using Key = std::tuple<int, std::int64_t, std::int64_t, std::int64_t>;  // stream, pts, dts, pos
Key keyOf(const qxtest::Delivered& p) { return {p.stream, p.pts, p.dts, p.pos}; }

std::multiset<Key> keys(const std::vector<qxtest::Delivered>& packets, bool keptOnly) {
    std::multiset<Key> out;
    for (const auto& p : packets)
        if (!keptOnly || !p.discarded) out.insert(keyOf(p));
    return out;
}

// Reads until the last delivered time passes atUs, as the core would have.
std::vector<qxtest::Delivered> readUntil(qx::Demuxer& d, std::int64_t atUs) {
    std::vector<qxtest::Delivered> got;
    qxtest::PacketPtr pkt = qxtest::makePacket();
    while (d.lastDeliveredUs() < atUs) {
        if (d.readPacket(pkt.get()) != 1) break;
        got.push_back({pkt->stream_index, pkt->pts, pkt->dts, pkt->pos, pkt->size, d.lastPacketDiscarded()});
        av_packet_unref(pkt.get());
    }
    return got;
}

class Replay : public ::testing::TestWithParam<std::tuple<const char*, std::int64_t>> {};

TEST_P(Replay, EveryPacketReachesThePlayerOnce) {
    const auto& [name, afterUs] = GetParam();
    qx::Demuxer d;
    ASSERT_EQ(d.open(fixturePath(name), false), 0);
    const qxtest::ReadTally plain = readToEnd(d);
    ASSERT_EQ(plain.result, 0);

    ASSERT_EQ(d.open(fixturePath(name), false), 0);
    EXPECT_EQ(d.recoverySeekTargetUs(), -1);  // nothing delivered yet
    const auto before = readUntil(d, afterUs);
    ASSERT_FALSE(before.empty());
    const std::int64_t target = d.recoverySeekTargetUs();
    ASSERT_GE(target, 0);
    EXPECT_LE(target, d.lastDeliveredUs());
    ASSERT_TRUE(d.installPatches({}, true));
    ASSERT_EQ(d.replayFromRecoveryTarget(target, "test"), 2);
    EXPECT_EQ(d.deliveryFrontPos(), -1);
    const qxtest::ReadTally after = readToEnd(d);
    ASSERT_EQ(after.result, 0);

    auto once = keys(before, true);
    const auto again = keys(after.packets, true);
    once.insert(again.begin(), again.end());
    const auto want = keys(plain.packets, true);
    EXPECT_EQ(once, want);
    for (const auto& k : want)
        if (once.count(k) != want.count(k))
            ADD_FAILURE() << "stream " << std::get<0>(k) << " pts " << std::get<1>(k) << " dts " << std::get<2>(k)
                          << " pos " << std::get<3>(k) << ": " << once.count(k) << " times, not " << want.count(k);
    for (const auto& k : once)
        if (!want.count(k)) ADD_FAILURE() << "extra stream " << std::get<0>(k) << " pts " << std::get<1>(k);
    // Something was read twice and dropped (the replay went back).
    EXPECT_GT(after.packets.size(), again.size());
}

INSTANTIATE_TEST_SUITE_P(Clips, Replay,
                         ::testing::Combine(::testing::Values("h264_aac.mp4", "h264_flac.mkv", "h264_aac.ts"),
                                            ::testing::Values(std::int64_t{400000}, std::int64_t{1200000})),
                         [](const auto& info) {
                             return brimlo::testing::testNameOf(std::get<0>(info.param)) + "_" +
                                    std::to_string(std::get<1>(info.param) / 1000) + "ms";
                         });

TEST(Replay, WithoutATargetSeeksToTheStartAndDiscardsNothing) {
    qx::Demuxer d;
    ASSERT_EQ(d.open(fixturePath("h264_aac.mp4"), false), 0);
    ASSERT_EQ(d.replayFromRecoveryTarget(-1, "test"), 2);
    const qxtest::ReadTally t = readToEnd(d);
    for (const auto& p : t.packets) EXPECT_FALSE(p.discarded);
}

// Patches installed while packets are being read, with no replay: the bytes
// libavformat had buffered are read again through the overlay, none skipped.
TEST(Replay, InstallWithoutReplayLeavesNoGap) {
    for (const char* name : {"h264_aac.ts", "h264_flac.mkv", "mpeg2_mp2.mpg"}) {
        SCOPED_TRACE(name);
        qx::Demuxer d;
        ASSERT_EQ(d.open(fixturePath(name), false), 0);
        const qxtest::ReadTally plain = readToEnd(d);

        ASSERT_EQ(d.open(fixturePath(name), false), 0);
        const auto before = readUntil(d, 500000);
        ASSERT_FALSE(before.empty());
        // Patches that show the stored bytes again, over what is buffered and beyond.
        const auto stored = brimlo::testing::readFile(fixturePath(name));
        qxresil::PatchList same;
        for (std::int64_t at = before.back().pos; at >= 0 && at < static_cast<std::int64_t>(stored.size());
             at += 4093)
            same.push_back({at, std::vector<std::uint8_t>(stored.begin() + at,
                                                          stored.begin() + std::min<std::int64_t>(at + 100, stored.size()))});
        ASSERT_TRUE(d.installPatches(same, true));
        const qxtest::ReadTally after = readToEnd(d);
        EXPECT_EQ(after.result, 0);
        EXPECT_EQ(before.size() + after.packets.size(), plain.packets.size());
        auto all = keys(before, false);
        const auto rest = keys(after.packets, false);
        all.insert(rest.begin(), rest.end());
        EXPECT_EQ(all, keys(plain.packets, false));
    }
}

TEST(RecoveryEvents, QueueHoldsSixtyFourAndTheFlagTellsOfMore) {
    qx::Demuxer d;
    EXPECT_FALSE(d.recoveryEventsPending());
    for (int i = 0; i < 65; ++i) d.pushRecoveryEvent("e" + std::to_string(i), i, i + 1, -1);
    EXPECT_TRUE(d.recoveryEventsPending());
    const auto events = d.takeRecoveryEvents();
    EXPECT_FALSE(d.recoveryEventsPending());
    ASSERT_EQ(events.size(), 64u);
    EXPECT_EQ(events.back().text, "e63");
    d.pushRecoveryEvent("late", -1, -1, -1);
    EXPECT_TRUE(d.recoveryEventsPending());
}

TEST(RecoveryEvents, ByteToTimeFollowsTheAverageRate) {
    qx::Demuxer d;
    EXPECT_EQ(d.byteToUsGuess(0), -1);  // no source
    ASSERT_EQ(d.open(fixturePath("h264_aac.mp4"), false), 0);
    ASSERT_EQ(d.analyzeStreams(), 0);  // as the player core does: the duration is known after it
    const std::int64_t size = d.fileSizeBytes(), duration = d.knownDurationUs();
    ASSERT_GT(duration, 0);
    EXPECT_EQ(d.byteToUsGuess(-1), -1);
    EXPECT_EQ(d.byteToUsGuess(0), 0);
    EXPECT_EQ(d.byteToUsGuess(size), duration);
    EXPECT_EQ(d.byteToUsGuess(size * 10), duration);
    EXPECT_EQ(d.byteToUsGuess(size / 2),
              static_cast<std::int64_t>(static_cast<double>(size / 2) * static_cast<double>(duration) /
                                        static_cast<double>(size)));
}

}  // namespace
