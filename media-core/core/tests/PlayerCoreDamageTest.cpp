// The damage snapshot, its notifications and seek snapping as a window sees
// them: recorded spans become the snapshot's tables, one object per change;
// notifications come at most every 250 ms without losing the last change; a
// seek into a missing stretch lands on the next island. And a file with a
// zeroed stretch played by the real components: the audio jumps the stretch
// and the snapshot shows it missing; and a seek past the last content of a
// file whose tail was never written lands on its last stretch.
#include "CoreTestFixture.hpp"
#include "RealDecodingComponents.hpp"
#include "core/status/SourceGrowthWatch.hpp"
#include "core/status/TimelineDamage.hpp"

#include "brimlo/testing/BytesReader.hpp"
#include "platform/DisplayLink.hpp"
#include "repair/AviRiff.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace coretest {
namespace {

using namespace std::chrono_literals;
constexpr std::int64_t kS = 1'000'000;

class DamageDelegate : public RecordingDelegate {
public:
    void playerCoreDidUpdateTimelinePreview(QXPlayerCore&) override { ++updates; }
    void playerCoreDidSkipMissingContentFrom(QXPlayerCore&, double from, double to, bool afterSeek) override {
        skips.push_back({from, to, afterSeek});
    }
    struct Skip {
        double from, to;
        bool afterSeek;
    };
    int updates = 0;
    std::vector<Skip> skips;
};

std::vector<QXDamageSpanRecord> records(const QXDamageSnapshot::Bytes& table) {
    std::vector<QXDamageSpanRecord> out;
    for (std::size_t i = 0; i < QXDamageSnapshot::recordCount(table); ++i) out.push_back(QXDamageSnapshot::record(table, i));
    return out;
}

class PlayerCoreDamageTest : public CoreTest {
protected:
    // A paused 30 s file (25 fps, with audio) on a virtual uptime.
    std::unique_ptr<QXPlayerCore> openPaused() {
        FakeBehaviour b;
        b.videoDecoderMakesFrames = true;
        auto core = makeCore(b);
        core->setDelegate(damage);
        qx::playbackForTesting(*core).setUptimeSourceForTesting([this] { return uptime.load(); });
        EXPECT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath("h264_aac_30s.mkv")));
        core->transport().pause();
        // The session start's immediate notification.
        EXPECT_TRUE(loop.runUntil([&] { return damage->updates > 0; }, 5s));
        return core;
    }

    std::shared_ptr<DamageDelegate> damage = std::make_shared<DamageDelegate>();
    std::atomic<std::int64_t> uptime{1'000 * kS};
};

TEST_F(PlayerCoreDamageTest, RecordedSpansBecomeTheSnapshotOneObjectPerChange) {
    auto core = openPaused();
    auto& evidence = qx::damageEvidenceForTesting(*core);
    auto& timeline = qx::timelineDamageForTesting(*core);
    ASSERT_EQ(core->state(), S::QXPlayerStatePaused);
    EXPECT_EQ(core->mediaStatus().damageSnapshot(), nullptr);  // nothing damaged, pending or without content
    EXPECT_EQ(core->mediaStatus().availableEndSeconds(), -1.0);

    timeline.noteTrack(0, 3, 2, 10 * kS, 20 * kS);
    timeline.noteTrack(1, 3, 2, 15 * kS, 25 * kS);
    const auto snapshot = core->mediaStatus().damageSnapshot();
    ASSERT_NE(snapshot, nullptr);
    EXPECT_EQ(core->mediaStatus().damageSnapshot(), snapshot);  // no change: the same object
    EXPECT_EQ(snapshot->generation(), evidence.generation());
    EXPECT_EQ(snapshot->durationUs(), static_cast<std::int64_t>(core->duration() * 1e6));
    const auto main = records(snapshot->main());
    ASSERT_EQ(main.size(), 3u);
    const QXDamageSpanRecord expectedMain[] = {{2, -1, 10 * kS, 15 * kS}, {3, -1, 15 * kS, 20 * kS},
                                               {2, -1, 20 * kS, 25 * kS}};
    for (std::size_t i = 0; i < main.size(); ++i) {
        EXPECT_EQ(main[i].kind, expectedMain[i].kind) << i;
        EXPECT_EQ(main[i].track, -1) << i;
        EXPECT_EQ(main[i].startUs, expectedMain[i].startUs) << i;
        EXPECT_EQ(main[i].endUs, expectedMain[i].endUs) << i;
    }
    const auto perTrack = records(snapshot->perTrack());
    ASSERT_EQ(perTrack.size(), 2u);
    EXPECT_EQ(perTrack[0].track, 0);
    EXPECT_EQ(perTrack[1].track, 1);
    EXPECT_EQ(perTrack[1].kind, 3);
    EXPECT_TRUE(snapshot->pending().empty());

    timeline.clearTrack(1);  // an audio track change
    const auto after = core->mediaStatus().damageSnapshot();
    ASSERT_NE(after, nullptr);
    EXPECT_NE(after, snapshot);
    EXPECT_GT(after->generation(), snapshot->generation());
    EXPECT_EQ(records(after->perTrack()).size(), 1u);

    // A new session starts over with a newer generation: never one seen before.
    const std::uint64_t before = after->generation();
    core->stop();
    ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath("h264_aac_30s.mkv")));
    EXPECT_EQ(core->mediaStatus().damageSnapshot(), nullptr);
    EXPECT_GT(evidence.generation(), before);
}

TEST_F(PlayerCoreDamageTest, NotificationsComeAtMostEveryQuarterSecondAndKeepTheLastChange) {
    auto core = openPaused();
    auto& evidence = qx::damageEvidenceForTesting(*core);
    auto& timeline = qx::timelineDamageForTesting(*core);
    loop.runFor(50ms);
    uptime += 300'000;  // the session start's notification is long past
    const int atStart = damage->updates;
    // Ten records within 100 ms: one notification at once...
    for (int i = 0; i < 10; ++i) {
        timeline.noteTrack(0, 2, 1, i * kS, i * kS + 500'000);
        loop.runFor(5ms);
        uptime += 10'000;
    }
    EXPECT_EQ(damage->updates, atStart + 1);
    const std::uint64_t last = evidence.generation();
    // ... and one more when the quarter second is over.
    uptime += 250'000;
    ASSERT_TRUE(loop.runUntil([&] { return damage->updates == atStart + 2; }, 3s));
    loop.runFor(400ms);
    EXPECT_EQ(damage->updates, atStart + 2);
    EXPECT_EQ(core->mediaStatus().damageSnapshot()->generation(), last);  // the delivered change is the last one
    EXPECT_EQ(records(core->mediaStatus().damageSnapshot()->perTrack()).size(), 10u);
}

TEST_F(PlayerCoreDamageTest, ASeekIntoAMissingStretchLandsOnTheNextIsland) {
    auto core = openPaused();
    auto& timeline = qx::timelineDamageForTesting(*core);
    const double duration = core->duration();
    ASSERT_NEAR(duration, 30.0, 0.1);
    // Nothing recorded: the target stays.
    EXPECT_DOUBLE_EQ(timeline.snapSeekSeconds(15.0, false), 15.0);

    timeline.noteTrack(0, 3, 2, 10 * kS, 20 * kS);
    timeline.noteTrack(1, 3, 2, 10 * kS, 20 * kS);
    EXPECT_DOUBLE_EQ(timeline.snapSeekSeconds(15.0, false), 20.0);
    EXPECT_DOUBLE_EQ(timeline.snapSeekSeconds(9.0, false), 9.0);    // outside: unchanged
    EXPECT_DOUBLE_EQ(timeline.snapSeekSeconds(20.0, false), 20.0);  // the end is playable
    // Damaged but present: still playable.
    timeline.noteTrack(0, 2, 1, 21 * kS, 22 * kS);
    EXPECT_DOUBLE_EQ(timeline.snapSeekSeconds(21.5, false), 21.5);
    // Missing on one track only: the other still plays.
    timeline.noteTrack(0, 3, 2, 23 * kS, 24 * kS);
    EXPECT_DOUBLE_EQ(timeline.snapSeekSeconds(23.5, false), 23.5);

    core->transport().seekTo(15.0, true);
    EXPECT_NEAR(core->position(), 20.0, 1e-6);

    // A missing tail: back to two frame intervals before it.
    const std::int64_t durUs = static_cast<std::int64_t>(duration * 1e6);
    timeline.noteTrack(0, 3, 2, 25 * kS, durUs);
    timeline.noteTrack(1, 3, 2, 25 * kS, durUs);
    EXPECT_NEAR(timeline.snapSeekSeconds(27.0, true), 24.92, 1e-9);
}

TEST_F(PlayerCoreDamageTest, AFileMissingFromStartToEndKeepsTheTarget) {
    auto core = openPaused();
    auto& timeline = qx::timelineDamageForTesting(*core);
    const std::int64_t durUs = static_cast<std::int64_t>(core->duration() * 1e6);
    timeline.noteTrack(0, 3, 2, 0, durUs);
    timeline.noteTrack(1, 3, 2, 0, durUs);
    EXPECT_DOUBLE_EQ(timeline.snapSeekSeconds(12.0, false), 12.0);
}

// The scans' lists are pending records of the snapshot (not yet downloaded
// first, then without content), and a seek into a stretch without content
// moves past it before the damage map is asked.
TEST_F(PlayerCoreDamageTest, ScannedStretchesArePendingRecordsAndSeeksLeaveNoContentRanges) {
    auto core = openPaused();
    auto& evidence = qx::damageEvidenceForTesting(*core);
    auto& timeline = qx::timelineDamageForTesting(*core);
    const std::int64_t durUs = static_cast<std::int64_t>(core->duration() * 1e6);
    ASSERT_NEAR(core->duration(), 30.0, 0.1);
    const std::uint64_t before = evidence.generation();
    qx::sourceGrowthForTesting(*core).setScanSpansForTesting({{5 * kS, 8 * kS}},
                                                             {{10 * kS, 20 * kS}, {27 * kS, durUs}});
    EXPECT_GT(evidence.generation(), before);  // a new snapshot, and the timeline hears of it
    const auto snapshot = core->mediaStatus().damageSnapshot();
    ASSERT_NE(snapshot, nullptr);
    EXPECT_TRUE(snapshot->main().empty());
    EXPECT_TRUE(snapshot->perTrack().empty());
    const auto pending = records(snapshot->pending());
    const QXDamageSpanRecord expected[] = {{4, -1, 5 * kS, 8 * kS}, {4, -1, 10 * kS, 20 * kS}, {4, -1, 27 * kS, durUs}};
    ASSERT_EQ(pending.size(), 3u);
    for (std::size_t i = 0; i < pending.size(); ++i) {
        EXPECT_EQ(pending[i].kind, expected[i].kind) << i;
        EXPECT_EQ(pending[i].track, expected[i].track) << i;
        EXPECT_EQ(pending[i].startUs, expected[i].startUs) << i;
        EXPECT_EQ(pending[i].endUs, expected[i].endUs) << i;
    }

    struct Case {
        double target, expect;
    };
    const Case cases[] = {
        {15.0, 20.0},   // inside: to its end
        {10.0, 20.0},   // its start is inside
        {20.0, 20.0},   // its end is playable
        {6.0, 6.0},     // not downloaded yet is no reason to move
        {28.0, 26.92},  // a range reaching the end: back two frame intervals before it
    };
    for (const Case& c : cases) EXPECT_NEAR(timeline.snapSeekSeconds(c.target, false), c.expect, 1e-9) << c.target;
    // Each move is reported as skipped after a seek, smaller time first.
    ASSERT_TRUE(loop.runUntil([&] { return damage->skips.size() >= 3; }, 5s));
    loop.runFor(50ms);
    ASSERT_EQ(damage->skips.size(), 3u);
    const DamageDelegate::Skip skips[] = {{15.0, 20.0, true}, {10.0, 20.0, true}, {26.92, 28.0, true}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(damage->skips[i].from, skips[i].from, 1e-6) << i;
        EXPECT_NEAR(damage->skips[i].to, skips[i].to, 1e-6) << i;
        EXPECT_TRUE(damage->skips[i].afterSeek) << i;
    }

    // A missing stretch right after the range: the target leaves both.
    timeline.noteTrack(0, 3, 2, 20 * kS, 22 * kS);
    timeline.noteTrack(1, 3, 2, 20 * kS, 22 * kS);
    EXPECT_NEAR(timeline.snapSeekSeconds(15.0, false), 22.0, 1e-9);
    core->transport().seekTo(12.0, true);
    EXPECT_NEAR(core->position(), 22.0, 1e-6);

    // A stop forgets the lists with the session.
    core->stop();
    EXPECT_TRUE(qx::sourceGrowthForTesting(*core).noContentSpansUs().empty());
    EXPECT_TRUE(qx::sourceGrowthForTesting(*core).pendingSpansUs().empty());
}

// Content presented past the claimed end lengthens the duration, and the
// snapshot follows a noticeable growth (the rest at the end of the stream).
TEST_F(PlayerCoreDamageTest, AnExtendedDurationReachesTheSnapshot) {
    auto core = openPaused();
    auto& timeline = qx::timelineDamageForTesting(*core);
    const double claimed = core->duration();
    timeline.noteTrack(0, 3, 2, 10 * kS, 20 * kS);
    const auto first = core->mediaStatus().damageSnapshot();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->durationUs(), static_cast<std::int64_t>(claimed * 1e6));

    timeline.extendToDeliveredContent(claimed + 0.3, 10.0);
    EXPECT_DOUBLE_EQ(core->duration(), claimed);  // a last frame stamped a little late
    EXPECT_EQ(core->mediaStatus().damageSnapshot(), first);
    timeline.extendToDeliveredContent(claimed + 3.0, claimed + 2.0);
    EXPECT_DOUBLE_EQ(core->duration(), claimed);  // jumped there: nothing was delivered in between

    timeline.extendToDeliveredContent(claimed + 0.6, 10.0);
    EXPECT_DOUBLE_EQ(core->duration(), claimed + 0.6);
    const auto grown = core->mediaStatus().damageSnapshot();
    ASSERT_NE(grown, first);
    EXPECT_EQ(grown->durationUs(), static_cast<std::int64_t>((claimed + 0.6) * 1e6));

    timeline.extendToDeliveredContent(claimed + 0.7, 10.0);  // once extended, every bit counts
    EXPECT_DOUBLE_EQ(core->duration(), claimed + 0.7);
    EXPECT_EQ(core->mediaStatus().damageSnapshot(), grown);  // less than a quarter second: not rebuilt for it
    timeline.flushExtendedDuration();
    EXPECT_EQ(core->mediaStatus().damageSnapshot()->durationUs(), static_cast<std::int64_t>((claimed + 0.7) * 1e6));

    // The next session starts from its own claimed duration.
    core->stop();
    ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath("h264_aac_30s.mkv")));
    EXPECT_DOUBLE_EQ(core->duration(), claimed);
    timeline.extendToDeliveredContent(claimed + 0.3, 10.0);
    EXPECT_DOUBLE_EQ(core->duration(), claimed);
}

// A view whose display link ticks in real time, so pictures are taken from the queue.
class RealTimeHostView : public QXHeadlessHostView {
public:
    std::shared_ptr<platform::DisplayLink> makeDisplayLink(platform::DisplayLink::Callback onTick) override {
        return platform::makeGridDisplayLink(60.0, std::move(onTick));
    }
};

class DamagedFilePlaybackTest : public CoreTest,
                                public ::testing::WithParamInterface<const char*> {};

TEST_P(DamagedFilePlaybackTest, AZeroedStretchIsJumpedAndShownMissing) {
    // The middle fifth of the file's bytes zeroed: roughly 12 s to 18 s of the 30 s.
    const auto path = scratch.copyOf(GetParam());
    auto bytes = brimlo::testing::readFile(path);
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() * 0.4),
              bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() * 0.6), 0);
    brimlo::testing::writeFile(path, bytes);

    auto real = std::make_shared<RealTimeHostView>();
    auto core = qx::makePlayerCoreForTesting(real, /*preview=*/false, std::make_shared<qx::RealDecodingComponents>());
    auto damage = std::make_shared<DamageDelegate>();
    core->setDelegate(damage);
    ASSERT_TRUE(core->openMediaAtURL(platform::Url::fileURL(path.string()), 10.5, nullptr));
    ASSERT_TRUE(settle(*core));
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);

    std::shared_ptr<const QXDamageSnapshot> snapshot;
    const auto missingInMain = [&] {
        snapshot = core->mediaStatus().damageSnapshot();
        if (!snapshot) return false;
        for (const auto& r : records(snapshot->main()))
            if (r.kind == 3) return true;
        return false;
    };
    ASSERT_TRUE(loop.runUntil(missingInMain, 30s)) << "no missing stretch recorded";
    const auto main = records(snapshot->main());
    const auto hole = std::find_if(main.begin(), main.end(), [](const auto& r) { return r.kind == 3; });
    EXPECT_GT(hole->startUs, 10 * kS);
    EXPECT_LT(hole->endUs, 22 * kS);
    EXPECT_GE(hole->endUs - hole->startUs, 1 * kS);  // a jumped gap is at least a second
    // Both tracks carry it.
    int tracks = 0;
    for (const auto& r : records(snapshot->perTrack())) tracks |= r.kind == 3 ? 1 << r.track : 0;
    EXPECT_EQ(tracks, 3);
    // The clock leaps over it when the output gets there, and the window hears of it.
    ASSERT_TRUE(loop.runUntil([&] { return !damage->skips.empty(); }, 20s));
    EXPECT_NEAR(damage->skips[0].from * 1e6, static_cast<double>(hole->startUs), 1.0);
    EXPECT_NEAR(damage->skips[0].to * 1e6, static_cast<double>(hole->endUs), 1.0);
    EXPECT_FALSE(damage->skips[0].afterSeek);
    EXPECT_GT(damage->updates, 0);
    core->stop();
}

// An AVI whose sound chunk at 40 % of the file claims the rest of the file:
// the MP3 parser makes frames of the pictures and sound after it, stamped up
// to twice the film's length. Delivered, they fail to decode (the sound is
// given up for the session) or decode as noise at odd rates, and their times
// open stretches without pictures that the clock leaps over, to 38 s, so the
// pictures after the damage come too late to be shown. Played from 6 s at
// five times the speed to its end: no stretch is leapt over, the position
// never passes the duration, nor the duration the film's.
TEST_F(CoreTest, ASoundChunkSwallowingTheRestOfAnAviPlaysNothingPastTheEnd) {
    const auto path = scratch.copyOf("mpeg4_mp3_long.avi");
    auto bytes = brimlo::testing::readFile(path);
    qxresil::AviLayout layout;
    ASSERT_TRUE(qxresil::walkAviRiff(brimlo::testing::readerOver(bytes), static_cast<std::int64_t>(bytes.size()), layout));
    bool damaged = false;
    for (std::int64_t e = layout.idx1Pos + 8; e + 16 <= layout.idx1Pos + 8 + layout.idx1Length && !damaged; e += 16) {
        const auto chunk = static_cast<std::size_t>(layout.moviPos + 8 + qxresil::readLe32(bytes.data() + e + 8));
        if (std::memcmp(bytes.data() + e, "01wb", 4) != 0 || chunk < bytes.size() * 4 / 10) continue;
        const auto rest = static_cast<std::uint32_t>(bytes.size() - chunk - 8);
        for (int i = 0; i < 4; ++i) bytes[chunk + 4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(rest >> (8 * i));
        damaged = true;
    }
    ASSERT_TRUE(damaged);
    brimlo::testing::writeFile(path, bytes);

    auto core = qx::makePlayerCoreForTesting(std::make_shared<RealTimeHostView>(), /*preview=*/false,
                                             std::make_shared<qx::RealDecodingComponents>());
    auto damage = std::make_shared<DamageDelegate>();
    core->setDelegate(damage);
    ASSERT_TRUE(core->openMediaAtURL(platform::Url::fileURL(path.string()), 6.0, nullptr));
    ASSERT_TRUE(settle(*core));
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    const double duration = core->duration();
    EXPECT_NEAR(duration, 20.0, 0.2);
    core->transport().setPlaybackRate(5.0);
    double furthest = 0, longest = 0;
    const bool ended = loop.runUntil(
        [&] {
            furthest = std::max(furthest, core->position());
            longest = std::max(longest, core->duration());
            return core->state() == S::QXPlayerStateEnded;
        },
        60s);
    EXPECT_TRUE(ended) << "at " << core->position();
    EXPECT_LE(furthest, duration) << "the position passed the duration";
    EXPECT_LE(longest, duration + 0.2) << "the duration grew with the stray sound";
    EXPECT_GT(furthest, duration - 1.0) << "played to the end";
    for (const auto& skip : damage->skips) ADD_FAILURE() << "the clock leapt from " << skip.from << " s to " << skip.to << " s";
    core->stop();
}

INSTANTIATE_TEST_SUITE_P(Containers, DamagedFilePlaybackTest, ::testing::Values("h264_aac_30s.mkv"),
                         [](const auto& info) { return brimlo::testing::testNameOf(info.param); });

// A recording whose index came first and whose tail was never written (the
// last quarter of the bytes zeroed, roughly 22 s to 30 s): a seek past its
// last content finds nothing after the target, lands on the last stretch
// before the gap and plays on from there, and the window hears what was
// skipped, from the landing to the target.
class UnwrittenTailSeekTest : public CoreTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(UnwrittenTailSeekTest, ASeekPastTheLastContentLandsOnTheLastStretchAndPlaysOn) {
    const auto path = scratch.copyOf(GetParam());
    auto bytes = brimlo::testing::readFile(path);
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() * 0.75), bytes.end(), 0);
    brimlo::testing::writeFile(path, bytes);

    auto real = std::make_shared<RealTimeHostView>();
    auto core = qx::makePlayerCoreForTesting(real, /*preview=*/false, std::make_shared<qx::RealDecodingComponents>());
    auto damage = std::make_shared<DamageDelegate>();
    core->setDelegate(damage);
    ASSERT_TRUE(core->openMediaAtURL(platform::Url::fileURL(path.string()), 0, nullptr));
    ASSERT_TRUE(settle(*core));
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    ASSERT_NEAR(core->duration(), 30.0, 0.2);  // the index still names the whole recording

    core->transport().seekTo(28.0, true);
    ASSERT_TRUE(loop.runUntil([&] { return !damage->skips.empty(); }, 20s)) << "no landing before the gap";
    const DamageDelegate::Skip skip = damage->skips.front();
    EXPECT_TRUE(skip.afterSeek);
    EXPECT_NEAR(skip.to, 28.0, 1e-6);
    // The last key picture before the zeros: within the last second or two of content.
    EXPECT_GT(skip.from, 18.0);
    EXPECT_LT(skip.from, 23.0);
    // Playback goes on from the landing, through the last stretch.
    double furthest = 0;
    EXPECT_TRUE(loop.runUntil(
        [&] {
            if (core->state() == S::QXPlayerStatePlaying) furthest = std::max(furthest, core->position());
            return furthest > skip.from + 0.3;
        },
        20s))
        << "position " << core->position() << ", state " << static_cast<int>(core->state());
    EXPECT_GE(furthest, skip.from);
    EXPECT_LT(furthest, 28.0);
    core->stop();
}

INSTANTIATE_TEST_SUITE_P(Containers, UnwrittenTailSeekTest,
                         ::testing::Values("h264_aac_30s_faststart.mp4", "h264_aac_30s_cues_first.mkv"),
                         [](const auto& info) { return brimlo::testing::testNameOf(info.param); });

}  // namespace
}  // namespace coretest
