// Read-time recovery on damaged copies of the fixtures: an early end of file
// in Matroska and Ogg repaired over a region and replayed, the caps and
// refusals of region recovery, the read errors it answers, the isolation of
// a video track that keeps the audio playing, and the NAL chain watch over
// MP4 video samples. The planners stand in for the container repairs: each
// proposes the bytes the damage destroyed, read from the intact fixture.
#include "ReadFixture.hpp"

#include "brimlo/testing/BytesReader.hpp"
#include "brimlo/testing/Fixtures.hpp"
#include "demux/ReadTimeTriggers.hpp"
#include "io/AsfPackets.hpp"
#include "io/RecoveryRegistry.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using brimlo::testing::fixturePath;
using brimlo::testing::ScratchDir;
using qxtest::readToEnd;

class RegistryScope {
public:
    RegistryScope() : saved_(qx::recoveryRegistry()) {}
    ~RegistryScope() { qx::installRecoveryRegistry(*saved_); }

private:
    std::shared_ptr<const qx::RecoveryRegistry> saved_;
};

// A region planner that restores [from, to) from the intact bytes.
auto restoringRegionPlanner(std::shared_ptr<std::vector<std::uint8_t>> intact, std::shared_ptr<int> calls) {
    return [intact, calls](const qx::PositionalReader&, std::int64_t, std::int64_t from, std::int64_t to,
                           const qx::RegionQuery&, std::string* note, const std::function<bool()>&) {
        ++*calls;
        qxresil::RecoveryPlan plan;
        to = std::min<std::int64_t>(to, static_cast<std::int64_t>(intact->size()));
        if (from >= to) return plan;
        plan.patches.push_back({from, std::vector<std::uint8_t>(intact->begin() + from, intact->begin() + to)});
        plan.kind = "mkv-cluster";
        plan.evidence = "簇被抹零";
        plan.firstOffset = from;
        plan.lastOffset = to;
        *note = "test";
        return plan;
    };
}

// Zeroes a copy of the fixture from `fraction` of its size to the end.
std::string zeroedTail(const ScratchDir& dir, const char* fixture, double fraction) {
    const auto path = dir.copyOf(fixture);
    auto bytes = brimlo::testing::readFile(path);
    const auto cut = static_cast<std::size_t>(static_cast<double>(bytes.size()) * fraction);
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(cut), bytes.end(), 0);
    brimlo::testing::writeFile(path, bytes);
    return path.string();
}

int keptPackets(const qxtest::ReadTally& t) {
    return static_cast<int>(std::count_if(t.packets.begin(), t.packets.end(), [](auto& p) { return !p.discarded; }));
}

TEST(ReadRecovery, AnEarlyEndOfFileInMatroskaIsRepairedOverItsRegionAndPlaysOn) {
    RegistryScope scope;
    ScratchDir dir;
    const auto path = zeroedTail(dir, "h264_flac.mkv", 0.4);
    auto intact = std::make_shared<std::vector<std::uint8_t>>(brimlo::testing::readFile(fixturePath("h264_flac.mkv")));
    auto regionCalls = std::make_shared<int>(0);
    int eofCalls = 0;

    qx::Demuxer plainDemuxer;
    ASSERT_EQ(plainDemuxer.open(fixturePath("h264_flac.mkv"), false), 0);
    const int want = keptPackets(readToEnd(plainDemuxer));
    {
        qx::Demuxer damaged;
        ASSERT_EQ(damaged.open(path, false), 0);
        ASSERT_LT(keptPackets(readToEnd(damaged)), want * 3 / 4);  // the damage as it reads without repairs
    }

    qx::RecoveryRegistry table;
    table.planRegion = restoringRegionPlanner(intact, regionCalls);
    table.planEarlyEof = [&eofCalls](const qx::PositionalReader&, std::int64_t, const qx::EarlyEofQuery& q,
                                     std::int64_t*, std::int64_t*, const std::function<bool()>&) {
        ++eofCalls;
        EXPECT_TRUE(q.isMatroska);
        qxresil::RecoveryPlan plan;
        plan.kind = "mkv-region";
        return plan;
    };
    qx::installRecoveryRegistry(table);
    qx::Demuxer d;
    ASSERT_EQ(d.open(path, false), 0);
    const auto tally = readToEnd(d);
    EXPECT_EQ(tally.result, 0);
    EXPECT_EQ(keptPackets(tally), want);
    EXPECT_GE(*regionCalls, 1);
    bool reported = false;
    for (const auto& e : d.takeRecoveryEvents())
        reported = reported || e.text.find("区间恢复 mkv-cluster：簇被抹零") != std::string::npos;
    EXPECT_TRUE(reported);
}

// The damaged copy delivers one video packet before its end; after the
// replay the audio stream, which delivered nothing before, keeps its
// preroll packet at a negative time (nothing of it is delivered twice).
TEST(ReadRecovery, AnEarlyEndOfFileInOggInstallsThePlanAndReplays) {
    RegistryScope scope;
    ScratchDir dir;
    const auto path = zeroedTail(dir, "theora_vorbis.ogg", 0.4);
    const auto intact = brimlo::testing::readFile(fixturePath("theora_vorbis.ogg"));
    qx::Demuxer plainDemuxer;
    ASSERT_EQ(plainDemuxer.open(fixturePath("theora_vorbis.ogg"), false), 0);
    const int want = keptPackets(readToEnd(plainDemuxer));

    std::int64_t seenFront = -1;
    qx::RecoveryRegistry table;
    table.planEarlyEof = [&](const qx::PositionalReader&, std::int64_t size, const qx::EarlyEofQuery& q,
                             std::int64_t* front, std::int64_t*, const std::function<bool()>&) {
        EXPECT_TRUE(q.isOgg);
        seenFront = *front;
        qxresil::RecoveryPlan plan;
        plan.patches.push_back({*front, std::vector<std::uint8_t>(intact.begin() + *front, intact.begin() + size)});
        plan.kind = "ogg-tail";
        plan.evidence = "页被抹零";
        plan.firstOffset = *front;
        plan.lastOffset = size;
        return plan;
    };
    qx::installRecoveryRegistry(table);
    qx::Demuxer d;
    ASSERT_EQ(d.open(path, false), 0);
    const auto tally = readToEnd(d);
    EXPECT_EQ(tally.result, 0);
    EXPECT_GT(seenFront, 0);
    EXPECT_EQ(keptPackets(tally), want);
    const auto events = d.takeRecoveryEvents();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().text, "异常 EOF 候选恢复 ogg-tail：页被抹零");
}

// Every data packet of the copy is zeroed: the end comes before anything was
// delivered, so there is no time to go back to. The plan is installed all the
// same and delivery starts again from the beginning over the repaired bytes.
TEST(ReadRecovery, AnEarlyEndOfFileInAsfBeforeAnyPacketReplaysFromTheStart) {
    RegistryScope scope;
    ScratchDir dir;
    const auto intact = brimlo::testing::readFile(fixturePath("wmv2_wmav2.asf"));
    const auto fileSize = static_cast<std::int64_t>(intact.size());
    qxresil::AsfGeometry geometry;
    ASSERT_TRUE(qxresil::readAsfGeometry(brimlo::testing::readerOver(intact), fileSize, geometry));
    const std::int64_t firstPacket = geometry.dataOffset + qxresil::kAsfDataHeaderSize;
    ASSERT_GT(fileSize - firstPacket, 65536);
    const auto path = dir.copyOf("wmv2_wmav2.asf");
    auto damaged = intact;
    std::fill(damaged.begin() + firstPacket, damaged.end(), 0);
    brimlo::testing::writeFile(path, damaged);

    qx::Demuxer plainDemuxer;
    ASSERT_EQ(plainDemuxer.open(fixturePath("wmv2_wmav2.asf"), false), 0);
    const int want = keptPackets(readToEnd(plainDemuxer));
    ASSERT_GT(want, 0);

    int eofCalls = 0;
    qx::RecoveryRegistry table;
    table.planEarlyEof = [&](const qx::PositionalReader&, std::int64_t size, const qx::EarlyEofQuery& q,
                             std::int64_t* front, std::int64_t*, const std::function<bool()>&) {
        ++eofCalls;
        EXPECT_TRUE(q.isAsf);
        EXPECT_EQ(*front, firstPacket);
        qxresil::RecoveryPlan plan;
        plan.patches.push_back({firstPacket, std::vector<std::uint8_t>(intact.begin() + firstPacket, intact.begin() + size)});
        plan.kind = "asf-test";
        plan.evidence = "包被抹零";
        plan.firstOffset = firstPacket;
        plan.lastOffset = size;
        return plan;
    };
    qx::installRecoveryRegistry(table);
    qx::Demuxer d;
    ASSERT_EQ(d.open(path.string(), false), 0);
    // The open-time checks judge the payload counts from the first packet on;
    // the stand-in registry runs none, so the judged front is set here.
    d.readRecoveryForTesting().asf.repairs.payloadCheckedTo = firstPacket;
    const auto tally = readToEnd(d);
    EXPECT_EQ(eofCalls, 1);
    EXPECT_EQ(tally.result, 0);
    EXPECT_EQ(keptPackets(tally), want);
    const auto events = d.takeRecoveryEvents();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().text, "异常 EOF 候选恢复 asf-test：包被抹零");
}

// The per-packet ASF check judges data packets only: the open reads where
// the first one lies, and the check refuses every position before it.
TEST(ReadRecovery, TheAsfPacketCheckStartsAtTheFirstDataPacket) {
    const auto intact = brimlo::testing::readFile(fixturePath("wmv2_wmav2.asf"));
    const auto fileSize = static_cast<std::int64_t>(intact.size());
    qxresil::AsfGeometry geometry;
    ASSERT_TRUE(qxresil::readAsfGeometry(brimlo::testing::readerOver(intact), fileSize, geometry));
    const std::int64_t firstPacket = geometry.dataOffset + qxresil::kAsfDataHeaderSize;
    EXPECT_EQ(qxresil::asfFirstPacketOffset(brimlo::testing::readerOver(intact), fileSize), firstPacket);

    qx::Demuxer d;
    ASSERT_EQ(d.open(fixturePath("wmv2_wmav2.asf"), false), 0);
    EXPECT_EQ(d.readRecoveryForTesting().asf.dataStart, firstPacket);
    EXPECT_FALSE(qx::asfPacketToJudge(firstPacket - 1, -1, d.readRecoveryForTesting().asf.dataStart));
    EXPECT_FALSE(qx::asfPacketToJudge(0, -1, d.readRecoveryForTesting().asf.dataStart));
    EXPECT_TRUE(qx::asfPacketToJudge(firstPacket, -1, d.readRecoveryForTesting().asf.dataStart));
    const auto tally = readToEnd(d);
    EXPECT_EQ(tally.result, 0);
    EXPECT_GE(d.readRecoveryForTesting().asf.lastPacketPos, firstPacket);

    // A file that is not ASF says nothing of a first packet.
    qx::Demuxer other;
    ASSERT_EQ(other.open(fixturePath("h264_flac.mkv"), false), 0);
    EXPECT_EQ(other.readRecoveryForTesting().asf.dataStart, -1);
}

TEST(ReadRecovery, RegionRecoveryRefusalsAndCaps) {
    RegistryScope scope;
    int calls = 0;
    qx::RecoveryRegistry table;
    table.planRegion = [&calls](auto&, auto, auto, auto, auto, auto*, auto&) {
        ++calls;
        return qxresil::RecoveryPlan{};
    };
    qx::installRecoveryRegistry(table);
    qx::Demuxer d;
    ASSERT_EQ(d.open(fixturePath("h264_flac.mkv"), false), 0);
    EXPECT_FALSE(d.recoverRegion(1000, 2000, "读错误"));  // nothing delivered yet
    EXPECT_EQ(calls, 0);
    auto pkt = qxtest::makePacket();
    ASSERT_EQ(d.readPacket(pkt.get()), 1);

    EXPECT_FALSE(d.recoverRegion(2000, 1000, "读错误"));
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(d.recoverRegion(1000, 2000, "读错误"));
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(d.recoverRegion(1500, 2500, "读错误"));  // overlaps a region already tried
    EXPECT_EQ(calls, 1);
    for (int i = 1; i < 64; ++i) d.recoverRegion(10000 + i * 10, 10000 + i * 10 + 5, "交付跳跃");
    EXPECT_EQ(calls, 64);
    EXPECT_FALSE(d.recoverRegion(50000, 60000, "交付跳跃"));  // the 65th region of the source
    EXPECT_EQ(calls, 64);
    EXPECT_EQ(d.readRecoveryCounters().regionAttempts, 64);

    // A new open starts the count again.
    ASSERT_EQ(d.open(fixturePath("h264_flac.mkv"), false), 0);
    ASSERT_EQ(d.readPacket(pkt.get()), 1);
    EXPECT_FALSE(d.recoverRegion(50000, 60000, "交付跳跃"));
    EXPECT_EQ(calls, 65);
}

TEST(ReadRecovery, ReadErrorsAnsweredByRegionRecovery) {
    RegistryScope scope;
    std::vector<std::pair<std::int64_t, std::int64_t>> asked;
    qx::RecoveryRegistry table;
    table.planRegion = [&asked](auto&, auto, std::int64_t from, std::int64_t to, auto, auto*, auto&) {
        asked.emplace_back(from, to);
        return qxresil::RecoveryPlan{};
    };
    qx::installRecoveryRegistry(table);
    auto pkt = qxtest::makePacket();
    auto started = [&](qx::Demuxer& d) {
        EXPECT_EQ(d.open(fixturePath("h264_flac.mkv"), false), 0);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(d.readPacket(pkt.get()), 1);
        return d.deliveryFrontPos();
    };
    qx::Demuxer d;
    const std::int64_t front = started(d);
    ASSERT_GT(front, 0);
    const std::int64_t size = d.fileSizeBytes();

    EXPECT_FALSE(d.attemptReadErrorRecovery(AVERROR(EIO), front, front));  // not a content error
    EXPECT_TRUE(asked.empty());
    // Try again with nothing read past the error: 8 MiB from it, not past the end.
    EXPECT_FALSE(d.attemptReadErrorRecovery(AVERROR(EAGAIN), front, front));
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], std::make_pair(front, size));
    // Invalid data after the delivery front, read up to a later position:
    // from the front to what was read.
    qx::Demuxer other;
    ASSERT_EQ(started(other), front);
    EXPECT_FALSE(other.attemptReadErrorRecovery(AVERROR_INVALIDDATA, front + 10, front + 5000));
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1], std::make_pair(front, front + 5000));

    qx::Demuxer mp4;
    ASSERT_EQ(mp4.open(fixturePath("h264_aac.mp4"), false), 0);
    ASSERT_EQ(mp4.readPacket(pkt.get()), 1);
    EXPECT_FALSE(mp4.attemptReadErrorRecovery(AVERROR_INVALIDDATA, 1000, 2000));  // only Ogg and Matroska
    EXPECT_EQ(asked.size(), 2u);
}

TEST(ReadRecovery, AnIsolatedVideoTrackKeepsTheAudioPlaying) {
    qx::Demuxer plainDemuxer;
    ASSERT_EQ(plainDemuxer.open(fixturePath("h264_flac.mkv"), false), 0);
    const int audio = plainDemuxer.audioIndex();
    const auto plain = readToEnd(plainDemuxer);

    qx::Demuxer d;
    ASSERT_EQ(d.open(fixturePath("h264_flac.mkv"), false), 0);
    ASSERT_TRUE(d.attemptVideoTrackIsolation());
    EXPECT_TRUE(d.videoIsolated());
    EXPECT_FALSE(d.attemptVideoTrackIsolation());  // once per source
    const auto tally = readToEnd(d);
    EXPECT_EQ(tally.result, 0);
    EXPECT_EQ(tally.count(d.videoIndex()), 0);
    EXPECT_EQ(tally.count(audio), plain.count(audio));
    const auto events = d.takeRecoveryEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text.rfind("视频轨 流#" + std::to_string(d.videoIndex()) + " 在 demux 层解包失败", 0), 0u);

    // Not Matroska, or something already delivered: no isolation.
    qx::Demuxer mp4;
    ASSERT_EQ(mp4.open(fixturePath("h264_aac.mp4"), false), 0);
    EXPECT_FALSE(mp4.attemptVideoTrackIsolation());
    qx::Demuxer started;
    ASSERT_EQ(started.open(fixturePath("h264_flac.mkv"), false), 0);
    auto pkt = qxtest::makePacket();
    ASSERT_EQ(started.readPacket(pkt.get()), 1);
    EXPECT_FALSE(started.attemptVideoTrackIsolation());
}

TEST(ReadRecovery, TheNalChainWatchCallsTheSampleTableRepairForADamagedSample) {
    RegistryScope scope;
    ScratchDir dir;
    const auto path = dir.copyOf("h264_aac.mp4");
    // The tenth video sample's first length field, as stored.
    std::int64_t damagedPos = -1;
    {
        qx::Demuxer plain;
        ASSERT_EQ(plain.open(path.string(), false), 0);
        auto pkt = qxtest::makePacket();
        for (int video = 0; plain.readPacket(pkt.get()) == 1;) {
            if (pkt->stream_index == plain.videoIndex() && ++video == 10) {
                damagedPos = pkt->pos;
                break;
            }
        }
    }
    ASSERT_GT(damagedPos, 0);
    brimlo::testing::patchFile(path, static_cast<std::uint64_t>(damagedPos), {0xFF, 0xFF, 0xFF, 0xFF});

    std::vector<std::int64_t> asked;
    qx::RecoveryRegistry table;
    table.attemptMp4SampleTableRecovery = [&asked](qx::RecoveryHost&, std::int64_t pos) {
        asked.push_back(pos);
        return false;
    };
    qx::installRecoveryRegistry(table);
    qx::Demuxer d;
    ASSERT_EQ(d.open(path.string(), false), 0);
    auto pkt = qxtest::makePacket();
    int watched = 0;
    // The packet reader's triggers run the watch over every packet they deliver.
    while (d.readPacket(pkt.get()) == 1) watched += pkt->stream_index == d.videoIndex();
    EXPECT_GT(watched, 20);
    EXPECT_EQ(asked, std::vector<std::int64_t>{damagedPos});
    EXPECT_EQ(d.readRecoveryForTesting().mp4.tableAttempts, 1);
}

// After two sample-table repairs the watch asks for no third, however many
// damaged samples follow.
TEST(ReadRecovery, NoThirdSampleTableRepairIsAskedAfterTwo) {
    RegistryScope scope;
    ScratchDir dir;
    const auto path = dir.copyOf("h264_aac.mp4");
    std::vector<std::int64_t> damaged;
    {
        qx::Demuxer plain;
        ASSERT_EQ(plain.open(path.string(), false), 0);
        auto pkt = qxtest::makePacket();
        for (int video = 0; plain.readPacket(pkt.get()) == 1 && damaged.size() < 4;)
            if (pkt->stream_index == plain.videoIndex() && ++video % 10 == 0) damaged.push_back(pkt->pos);
    }
    ASSERT_EQ(damaged.size(), 4u);
    for (const std::int64_t pos : damaged)
        brimlo::testing::patchFile(path, static_cast<std::uint64_t>(pos), {0xFF, 0xFF, 0xFF, 0xFF});

    std::vector<std::int64_t> asked;
    qx::RecoveryRegistry table;
    // Each call reports a repair (nothing is changed: the next damaged
    // sample still comes).
    table.attemptMp4SampleTableRecovery = [&asked](qx::RecoveryHost&, std::int64_t pos) {
        asked.push_back(pos);
        return true;
    };
    qx::installRecoveryRegistry(table);
    qx::Demuxer d;
    ASSERT_EQ(d.open(path.string(), false), 0);
    auto pkt = qxtest::makePacket();
    while (d.readPacket(pkt.get()) == 1) {
    }
    EXPECT_EQ(asked, (std::vector<std::int64_t>{damaged[0], damaged[1]}));
    EXPECT_EQ(d.readRecoveryForTesting().mp4.tableRepairs, 2);
    EXPECT_EQ(d.readRecoveryForTesting().mp4.tableAttempts, 2);
}

TEST(ReadRecovery, GapLegalityAsksTheRegisteredTestOverThePatchedBytes) {
    RegistryScope scope;
    std::vector<std::pair<std::int64_t, std::int64_t>> asked;
    qx::RecoveryRegistry table;
    table.gapIsLegalData = [&asked](const qx::PositionalReader&, std::int64_t, std::int64_t from, std::int64_t to,
                                    const qx::GapQuery& query, const std::function<bool()>&) {
        EXPECT_FALSE(query.isOgg);
        EXPECT_EQ(query.streamKinds, "va");
        EXPECT_NE(query.tracks, nullptr);
        asked.emplace_back(from, to);
        return from == 4096;
    };
    qx::installRecoveryRegistry(table);
    qx::Demuxer d;
    ASSERT_EQ(d.open(fixturePath("h264_flac.mkv"), false), 0);
    EXPECT_TRUE(d.gapIsLegalSkippedData(4096, 300000));
    EXPECT_FALSE(d.gapIsLegalSkippedData(8192, 300000));
    EXPECT_FALSE(d.gapIsLegalSkippedData(300000, 4096));
    EXPECT_EQ(asked.size(), 2u);
}

TEST(ReadRecovery, TsKeyframeIntervalEstimate) {
    qx::Demuxer d;
    ASSERT_EQ(d.open(fixturePath("h264_aac.ts"), false), 0);
    struct Step {
        std::int64_t pts, want;
    } steps[] = {
        {1000000, 0},           // the first key frame: nothing measured
        {3000000, 2000000},     // the first gap sets it outright
        {3000000, 2000000},     // no gap
        {4000000, 1750000},     // a quarter of the way toward 1 s
        {40000000, 1750000},    // more than 30 s: unchanged
        {41000000, 1562500},
    };
    // The estimate is the family's, from the state the open left (the
    // family's lanes own buffers, so only the estimate is taken over).
    qx::TsPsRecovery ts;
    ts.keyIntervalUs = d.readRecoveryForTesting().tsPs.keyIntervalUs;
    ts.lastKeyUs = d.readRecoveryForTesting().tsPs.lastKeyUs;
    for (const Step& s : steps) {
        ts.noteKeyframePtsUs(s.pts);
        EXPECT_EQ(ts.keyIntervalUs, s.want) << s.pts;
    }
}

}  // namespace
