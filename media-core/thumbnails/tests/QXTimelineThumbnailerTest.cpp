/*
 * Checks the store behind timeline thumbnails and the dust snapshot made from it, mostly by
 * calling the delivery methods directly instead of requesting previews. Stored pictures, key lists
 * and resolved targets go in through the main... calls, and their effect is read back from
 * coverage, colours, the generation number, the count of update callbacks and previewImageAt. Keys
 * the store drops also appear in keysToForget of the shared state, which is read under that
 * state's mutex. The last test alone requests previews, so it keeps a run loop alive around the
 * thumbnailer.
 */
#include "thumbnails/QXTimelineThumbnailer.hpp"
#include "thumbnails/ThumbWorker.hpp"
#include "thumbnails/ThumbnailImage.hpp"

#include "platform/RunLoop.hpp"

#include <gtest/gtest.h>

namespace {
// Filler that is not a JPEG, for tests that care about sizes and keys; a lookup that tried to
// decode it would drop the key.
QXTimelineThumbnailer::Bytes bytes(std::size_t n) { return QXTimelineThumbnailer::Bytes(n, 0xAB); }

// A thumbnailer for a 100 s title that counts its update callbacks. The counter is declared before
// the thumbnailer because the callback writes to it through this: it must exist first and go last.
struct Fixture {
    int updates = 0;
    QXTimelineThumbnailer t{"/media/a.mkv", 100'000'000, 0, [this] { ++updates; }};
};
}  // namespace

// The negative time and the byte position of 2^40 would not survive storage that is unsigned or 32
// bits wide. Seven different values in the cover record make a swapped field show up.
TEST(QXThumbDustSnapshotTest, RecordsRoundTripInNativeOrder) {
    QXThumbDustSnapshot::Bytes keys;
    QXThumbDustSnapshot::appendKey(keys, {-40'000, 1234});
    QXThumbDustSnapshot::appendKey(keys, {2'000'000, 1LL << 40});
    keys.push_back(7);  // a trailing partial record is not a record
    QXThumbDustSnapshot::Bytes covers;
    QXThumbDustSnapshot::appendCover(covers, {5, 1, 9, 0.25f, 0.5f, 0.75f, 1.0f});
    // The key bytes are passed as a shared pointer and the cover bytes by value. The pointer may
    // be null, as the empty snapshot below shows, and then counts as no keys.
    QXThumbDustSnapshot s(3, std::make_shared<const QXThumbDustSnapshot::Bytes>(keys), covers, 42);
    ASSERT_EQ(s.keyCount(), 2u);
    ASSERT_EQ(s.coverCount(), 1u);
    // The size is in bytes: three 8-byte times and four 4-byte floats give 24 + 16 = 40, with no
    // padding between them.
    EXPECT_EQ(s.covers().size(), 40u);
    EXPECT_EQ(s.key(0).timeUs, -40'000);
    EXPECT_EQ(s.key(1).bytePos, 1LL << 40);
    auto c = s.cover(0);
    EXPECT_EQ(c.keyUs, 5);
    EXPECT_EQ(c.startUs, 1);
    EXPECT_EQ(c.endUs, 9);
    EXPECT_FLOAT_EQ(c.sat, 0.5f);
    EXPECT_FLOAT_EQ(c.valid, 1.0f);
    EXPECT_EQ(s.generation(), 3u);
    EXPECT_EQ(s.sweepSpacingUs(), 42);
    QXThumbDustSnapshot empty(0, nullptr, {}, 0);
    EXPECT_EQ(empty.keyCount(), 0u);
}

// Snapshots are compared by pointer: without a change the same object comes back, and after a
// change a new one with a higher generation.
TEST(QXTimelineThumbnailerTest, SnapshotCarriesCoverageAndColoursAndIsReusedUntilAChange) {
    Fixture f;
    auto first = f.t.dustSnapshot();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->coverCount(), 0u);
    EXPECT_EQ(f.t.dustSnapshot(), first);

    QXThumbDustSnapshot::Bytes keys;
    QXThumbDustSnapshot::appendKey(keys, {0, 100});
    QXThumbDustSnapshot::appendKey(keys, {10'000'000, 9000});
    f.t.mainStoreDustKeys(keys, 5'000'000);
    // The later key goes in first, so the ascending order checked below cannot come from the order
    // of arrival. The arguments are key and then resolved target, so its coverage runs from 10 s
    // to 12 s.
    f.t.mainStoreEncoded(bytes(10), 10'000'000, 12'000'000, QXTimelineThumbnailer::DustColor{0.5f, 0.4f, 0.3f});
    f.t.mainStoreEncoded(bytes(10), 0, 0, std::nullopt);
    // One update for the key list and one for each of the two pictures.
    EXPECT_EQ(f.updates, 3);

    auto s = f.t.dustSnapshot();
    ASSERT_NE(s, first);
    EXPECT_GT(s->generation(), first->generation());
    EXPECT_EQ(s->keyCount(), 2u);
    EXPECT_EQ(s->sweepSpacingUs(), 5'000'000);
    ASSERT_EQ(s->coverCount(), 2u);
    // Ascending key order; a key without colour carries valid 0 and zero colour.
    EXPECT_EQ(s->cover(0).keyUs, 0);
    EXPECT_EQ(s->cover(0).valid, 0.0f);
    EXPECT_EQ(s->cover(0).hue, 0.0f);
    EXPECT_EQ(s->cover(1).keyUs, 10'000'000);
    EXPECT_EQ(s->cover(1).startUs, 10'000'000);
    EXPECT_EQ(s->cover(1).endUs, 12'000'000);
    EXPECT_FLOAT_EQ(s->cover(1).hue, 0.5f);
    EXPECT_EQ(s->cover(1).valid, 1.0f);
    EXPECT_EQ(f.t.dustSnapshot(), s);
}

// The arguments are the target and then the key it resolved to. A target outside the span of a
// known key extends that span; the key itself is matched with a microsecond of slack and keeps its
// stored value.
TEST(QXTimelineThumbnailerTest, ResolvedTargetsWidenCoverageOnlyForKnownKeysWithinOneMicrosecond) {
    Fixture f;
    f.t.mainStoreEncoded(bytes(4), 10'000'000, 10'000'000, std::nullopt);
    const auto gen = f.t.dustGeneration();
    const int updates = f.updates;
    f.t.mainNoteResolvedTarget(11'000'000, 10'000'001);  // one microsecond off: the known key
    EXPECT_EQ(f.t.coverage().at(10'000'000).first, 10'000'000);
    EXPECT_EQ(f.t.coverage().at(10'000'000).second, 11'000'000);
    EXPECT_EQ(f.t.dustGeneration(), gen + 1);
    f.t.mainNoteResolvedTarget(10'500'000, 10'000'000);  // inside the span: no change, no update
    EXPECT_EQ(f.t.dustGeneration(), gen + 1);
    f.t.mainNoteResolvedTarget(30'000'000, 20'000'000);  // unknown key
    EXPECT_EQ(f.t.coverage().size(), 1u);
    // Three calls but one update: only the call that widened the span reported a change.
    EXPECT_EQ(f.updates, updates + 1);
}

TEST(QXTimelineThumbnailerTest, BudgetEvictsTheKeyFarthestFromTheLastQueryButNeverTheNewOne) {
    Fixture f;
    // Rounding up makes two pictures fit and three exceed the budget. With a budget of 10, a third
    // would be 4: two take 8, three take 12.
    const std::size_t third = QXTimelineThumbnailer::kEncodedBudgetBytes / 3 + 1;
    f.t.mainStoreEncoded(bytes(third), 1'000'000, 1'000'000, QXTimelineThumbnailer::DustColor{0.1f, 0.5f, 0.5f});
    f.t.mainStoreEncoded(bytes(third), 50'000'000, 50'000'000, std::nullopt);
    // From 60 s the stored keys lie 59 s and 10 s away and the coming one 30 s, so the 1 s key is
    // the farthest.
    f.t.setLastQueryKeyUs(60'000'000);
    f.t.mainStoreEncoded(bytes(third), 90'000'000, 90'000'000, std::nullopt);
    // Over budget: 1 s is farther from 60 s than 90 s, so it goes with its colour and coverage.
    EXPECT_EQ(f.t.encodedByKey().count(1'000'000), 0u);
    EXPECT_EQ(f.t.dustColors().count(1'000'000), 0u);
    EXPECT_EQ(f.t.coverage().count(1'000'000), 0u);
    EXPECT_LE(f.t.encodedBytes(), QXTimelineThumbnailer::kEncodedBudgetBytes);
    {
        std::lock_guard lock(f.t.shared()->mutex);
        EXPECT_EQ(f.t.shared()->keysToForget, std::vector<std::int64_t>{1'000'000});
    }
    // A single huge picture stays: one key is always kept.
    Fixture g;
    g.t.mainStoreEncoded(bytes(QXTimelineThumbnailer::kEncodedBudgetBytes + 1), 5, 5, std::nullopt);
    EXPECT_EQ(g.t.encodedByKey().size(), 1u);
    // The new key is never its own victim, even when it is the farthest.
    g.t.setLastQueryKeyUs(4);
    // Key 5 is one microsecond from the last query and this key almost 1000 s, so distance alone
    // would pick the new key.
    g.t.mainStoreEncoded(bytes(10), 1'000'000'000, 1'000'000'000, std::nullopt);
    EXPECT_EQ(g.t.encodedByKey().count(1'000'000'000), 1u);
}

TEST(QXTimelineThumbnailerTest, AfterShutdownSnapshotIsNoneAndDeliveriesAreIgnored) {
    Fixture f;
    f.t.mainStoreEncoded(bytes(4), 0, 0, QXTimelineThumbnailer::DustColor{0.2f, 0.3f, 0.4f});
    auto shared = f.t.shared();
    f.t.shutdown();
    EXPECT_TRUE(shared->stop.load());
    EXPECT_EQ(f.t.dustSnapshot(), nullptr);
    const int updates = f.updates;
    f.t.mainStoreEncoded(bytes(4), 7, 7, std::nullopt);
    f.t.mainStoreDustKeys({}, 1);
    EXPECT_EQ(f.updates, updates);
    // Empty shows two things: shutdown released the picture stored at 0, and the late delivery at
    // 7 was not added.
    EXPECT_TRUE(f.t.encodedByKey().empty());
    EXPECT_EQ(f.t.dustColors().size(), 1u);  // dust colours stay until the object goes
    f.t.setQxLogId(9);
    EXPECT_EQ(f.t.qxLogId(), 9u);
}

namespace {
// Real JPEG data, because a lookup decodes the stored bytes before it answers. The stride of 64 is
// 16 pixels of 4 bytes.
QXTimelineThumbnailer::Bytes jpeg() {
    auto px = std::make_shared<std::vector<std::uint8_t>>(16 * 16 * 4, 200);
    return *qxthumb::encodeJpeg(QXTimelinePreviewImage{16, 16, 64, px}, 0.72);
}
}  // namespace

// The cases run against coverage of 10 s to 12 s and of the single point 30 s. At 22.5 s the later
// key is only 7.5 s away, yet there is no picture: once a key lies at or before the time, a nearer
// later one does not replace it.
TEST(QXTimelineThumbnailerTest, LookupPicksTheKeyAtOrBeforeWithinToleranceAndExactOnlyInsideCoverage) {
    Fixture f;  // 100 s: tolerance max(5 s, 10 s) = 10 s
    EXPECT_EQ(f.t.previewImageAt(5.0, nullptr), nullptr);  // no key yet
    f.t.mainStoreEncoded(jpeg(), 10'000'000, 12'000'000, std::nullopt);
    f.t.mainStoreEncoded(jpeg(), 30'000'000, 30'000'000, std::nullopt);
    struct Case {
        double seconds;
        bool picture, exact;
    } cases[] = {
        {5.0, true, false},         // before every key: the first, 5 s away
        {10.0, true, true},
        {12.000001, true, true},    // one microsecond outside the span still counts
        {12.000002, true, false},   // two do not
        {22.5, false, false},       // 12.5 s from the 10 s key
        {30.0, true, true},
        {-1.0, false, false},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of the expected answer, so a lookup that leaves the flag
        // untouched fails, also when it returns no picture.
        bool exact = !c.exact;
        const auto picture = f.t.previewImageAt(c.seconds, &exact);
        EXPECT_EQ(picture != nullptr, c.picture) << c.seconds;
        EXPECT_EQ(exact, c.exact) << c.seconds;
        if (picture) {
            EXPECT_EQ(picture->width, 16);
        }
    }
    // A picture that cannot be decoded is dropped with its coverage and handed back.
    f.t.mainStoreEncoded(QXTimelineThumbnailer::Bytes(40, 7), 50'000'000, 50'000'000, std::nullopt);
    // The 30 s key is 20 s away, beyond the tolerance, so it cannot stand in for the damaged
    // picture.
    EXPECT_EQ(f.t.previewImageAt(50.0, nullptr), nullptr);
    EXPECT_EQ(f.t.encodedByKey().count(50'000'000), 0u);
    EXPECT_EQ(f.t.coverage().count(50'000'000), 0u);
    // Declared after the fixture, so the lock is released before the thumbnailer is destroyed.
    std::lock_guard lock(f.t.shared()->mutex);
    EXPECT_EQ(f.t.shared()->keysToForget, std::vector<std::int64_t>{50'000'000});
}

TEST(QXTimelineThumbnailerTest, DecodedPicturesAreKeptForTheTwelveMostRecentKeys) {
    Fixture f;
    for (int i = 0; i < 14; ++i) f.t.mainStoreEncoded(jpeg(), i * 1'000'000LL, i * 1'000'000LL, std::nullopt);
    // Fourteen different keys are looked up, each at its exact time, so the count below equals the
    // capacity only if older decoded pictures were let go.
    for (int i = 0; i < 14; ++i) ASSERT_NE(f.t.previewImageAt(i, nullptr), nullptr);
    EXPECT_EQ(f.t.decodedPictureCount(), QXTimelineThumbnailer::kDecodedCapacity);
    // The same picture object again while it stays cached.
    EXPECT_EQ(f.t.previewImageAt(13, nullptr), f.t.previewImageAt(13, nullptr));
}

TEST(QXTimelineThumbnailerTest, RepeatedRequestsAreAcceptedOnceAndCancelAndInteractionClearThePendingOne) {
    // Declared before the thumbnailer so that it outlives it and can still run while the worker
    // ends.
    platform::RunLoop loop;  // the worker posts its results here
    auto t = std::make_shared<QXTimelineThumbnailer>(QXThumbnailerSource{"/nonexistent/clip.mkv", 60'000'000, 0},
                                                     nullptr, nullptr, nullptr);
    // A plain reference into the shared state, not to be used once the thumbnailer is reset below.
    auto& s = *t->shared();
    t->requestPreviewAt(-1.0);
    EXPECT_FALSE(t->workerStarted());
    t->requestPreviewAt(4.0);
    const std::int64_t epoch = s.requestEpoch.load();
    t->requestPreviewAt(4.0);
    // An unchanged epoch means the second request for 4 s was not taken as a new one.
    EXPECT_EQ(s.requestEpoch.load(), epoch);
    t->cancelPreviewRequest();
    EXPECT_EQ(s.cancelEpoch.load(), 1);
    t->requestPreviewAt(6.0);
    t->noteInteraction();
    EXPECT_TRUE(s.interacted.load());
    {
        std::lock_guard lock(s.mutex);
        // -1 stands for no pending time; 0 could not, being a valid position. The block gives the
        // mutex back before the thumbnailer is reset.
        EXPECT_EQ(s.pendingHoverUs, -1);
    }
    // The missing file disables the worker; it ends with the thumbnailer.
    t.reset();
    EXPECT_TRUE(loop.runUntil([] { return qxthumb::liveWorkerCount() == 0; }, std::chrono::seconds(5)));
}
