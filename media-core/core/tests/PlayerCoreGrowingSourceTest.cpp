// Sources still being written, seen through a core: the growing, waiting and
// stalled reports while the test plays the writer, a download that gets its
// final name, the not-yet-downloaded stretches of a download filled in
// pieces, and the content scan of a file with a missing stretch.
#include "CoreTestFixture.hpp"
#include "core/status/SourceGrowthWatch.hpp"

#include "demux/SourceGrowth.hpp"
#include "platform/Clock.hpp"

#include <algorithm>
#include <fstream>
#include <thread>

namespace coretest {
namespace {

using namespace std::chrono_literals;

struct GrowthReport {
    bool growing, waiting, stalled, searching;
    std::string path;
};

class GrowthDelegate : public RecordingDelegate {
public:
    void playerCoreDidChangeSourceGrowth(QXPlayerCore& core) override {
        reports.push_back({core.mediaStatus().sourceGrowing(), core.mediaStatus().sourceWaiting(),
                           core.mediaStatus().sourceStalled(), core.mediaStatus().contentSearching(),
                           core.currentFilePath().value_or("")});
    }
    std::vector<GrowthReport> reports;
};

// The uptime every part of the engine reads: it runs with the real clock
// until the test freezes it, and then moves only when the test moves it.
class TestClock {
public:
    TestClock() : base_(platform::clock::uptimeMicros()), start_(std::chrono::steady_clock::now()) {}
    std::int64_t now() const {
        if (frozen_.load()) return frozenAt_.load();
        return base_ + std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_)
                           .count();
    }
    void freeze() {
        frozenAt_.store(now());
        frozen_.store(true);
    }
    void advance(std::int64_t us) { frozenAt_.fetch_add(us); }

private:
    const std::int64_t base_;
    const std::chrono::steady_clock::time_point start_;
    std::atomic<bool> frozen_{false};
    std::atomic<std::int64_t> frozenAt_{0};
};

class GrowingSourceCoreTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        qx::setWriterLookupForTesting([this](const std::string&) { return writer.load(); });
        platform::clock::setUptimeOverrideForTesting([this] { return clock.now(); });
    }
    void TearDown() override {
        core.reset();
        qx::setWriterLookupForTesting({});
        platform::clock::setUptimeOverrideForTesting({});
    }

    void makeGrowthCore() {
        core = makeCore();
        core->setDelegate(growth);
    }
    // Writes the first `head` bytes of `full` to `partial` and plays it with
    // the clock frozen: an audio-only session of a download in progress.
    void playPartial(const std::vector<std::uint8_t>& full, std::size_t head, const std::filesystem::path& partial) {
        brimlo::testing::writeFile(partial, std::vector<std::uint8_t>(full.begin(), full.begin() + head));
        makeGrowthCore();
        clock.freeze();
        ASSERT_TRUE(openAndSettle(*core, partial));
        ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
        ASSERT_TRUE(core->mediaStatus().audioOnlySession());
    }
    qx::SourceGrowthWatch& watch() { return qx::sourceGrowthForTesting(*core); }
    qx::SourceGrowthSnapshot sourceState() { return qx::demuxPumpForTesting(*core).services().sourceGrowthState(); }
    static void append(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes, std::size_t from) {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out.write(reinterpret_cast<const char*>(bytes.data() + from), static_cast<std::streamsize>(bytes.size() - from));
    }

    TestClock clock;
    std::atomic<std::int32_t> writer{qx::kWriterPresent};
    std::shared_ptr<GrowthDelegate> growth = std::make_shared<GrowthDelegate>();
    std::unique_ptr<QXPlayerCore> core;
};

// A download of an audio file: the test is the writer and moves the clock.
// The application hears growing, then waiting (a read waited more than
// 0.5 s), then stalled (nothing arrived for 10 s), then the file's final name
// in one report of its own, and waiting ends as soon as data arrives.
TEST_F(GrowingSourceCoreTest, StatesAreReportedInOrderWhileTheWriterAppends) {
    const auto full = brimlo::testing::readFile(brimlo::testing::fixturePath("aac.aac"));
    const std::size_t head = full.size() * 3 / 5;
    const auto partial = scratch.path() / "song.aac.part";
    const auto final = scratch.path() / "song.aac";
    ASSERT_NO_FATAL_FAILURE(playPartial(full, head, partial));

    // The reader reaches the end of what was written and waits there; with
    // the clock standing still it has not waited long.
    ASSERT_TRUE(loop.runUntil([&] { return !growth->reports.empty(); }, 20s));
    ASSERT_TRUE(sourceState().waiting);
    loop.runFor(300ms);  // more reports of the audio-only timer change nothing
    ASSERT_EQ(growth->reports.size(), 1u);
    EXPECT_TRUE(growth->reports[0].growing);
    EXPECT_FALSE(growth->reports[0].waiting);
    EXPECT_FALSE(growth->reports[0].stalled);
    EXPECT_TRUE(core->mediaStatus().sourceGrowing());

    clock.advance(600'000);
    ASSERT_TRUE(loop.runUntil([&] { return growth->reports.size() >= 2; }, 10s));
    EXPECT_TRUE(growth->reports[1].waiting);
    EXPECT_FALSE(growth->reports[1].stalled);

    clock.advance(10'000'000);
    ASSERT_TRUE(loop.runUntil([&] { return growth->reports.size() >= 3; }, 10s));
    EXPECT_TRUE(growth->reports[2].waiting);
    EXPECT_TRUE(growth->reports[2].stalled);
    EXPECT_TRUE(core->mediaStatus().sourceStalled());

    // The download is moved to its final name: the reader follows it at its
    // next look at the path, and the core's file path follows the reader.
    std::filesystem::rename(partial, final);
    clock.advance(1'100'000);
    ASSERT_TRUE(loop.runUntil([&] { return growth->reports.size() >= 4; }, 10s));
    EXPECT_EQ(growth->reports[3].path, final.string());
    EXPECT_TRUE(growth->reports[3].stalled);
    EXPECT_EQ(core->currentFilePath().value_or(""), final.string());

    append(final, full, head);
    clock.advance(200'000);
    ASSERT_TRUE(loop.runUntil([&] { return growth->reports.size() >= 5; }, 10s));
    EXPECT_TRUE(growth->reports[4].growing);
    EXPECT_FALSE(growth->reports[4].waiting);
    EXPECT_FALSE(growth->reports[4].stalled);
    loop.runFor(300ms);
    EXPECT_EQ(growth->reports.size(), 5u);
    for (const GrowthReport& r : growth->reports) EXPECT_FALSE(r.searching);
    EXPECT_TRUE(growth->allOnMainThread());

    // A stop clears every indicator (without telling: the session is gone).
    core->stop();
    EXPECT_FALSE(core->mediaStatus().sourceGrowing());
    EXPECT_FALSE(core->mediaStatus().sourceWaiting());
    EXPECT_FALSE(core->mediaStatus().sourceStalled());
}

// A browser's download filled in pieces: the zero-filled hole is a pending
// stretch of the timeline until the downloader fills it and the writer
// leaves; then the stretch goes, once.
TEST_F(GrowingSourceCoreTest, NotYetDownloadedStretchIsScannedAndRetired) {
    const auto full = brimlo::testing::readFile(brimlo::testing::fixturePath("h264_aac.ts"));
    const std::int64_t size = static_cast<std::int64_t>(full.size());
    const std::int64_t holeStart = 40 * 1024, holeEnd = 112 * 1024;
    ASSERT_GT(size, holeEnd + 4096);
    const auto path = scratch.path() / "movie.ts.part";
    brimlo::testing::writeWithHole(path, full, holeStart, holeEnd);
    makeGrowthCore();
    ASSERT_TRUE(openAndSettle(*core, path));
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    const double duration = core->duration();
    ASSERT_GT(duration, 0);

    // The growth reports the render tick would make, made by the test.
    auto report = [&] {
        watch().publishIfChanged();
        return false;
    };
    ASSERT_TRUE(loop.runUntil([&] { return report() || !watch().pendingSpansUs().empty(); }, 20s));
    const qx::TimeSpans spans = watch().pendingSpansUs();
    ASSERT_EQ(spans.size(), 1u);
    const double from = static_cast<double>(spans[0].first) / 1e6, until = static_cast<double>(spans[0].second) / 1e6;
    EXPECT_NEAR(from, duration * static_cast<double>(holeStart) / static_cast<double>(size), 0.25);
    EXPECT_NEAR(until, duration * static_cast<double>(holeEnd) / static_cast<double>(size), 0.25);
    EXPECT_EQ(watch().scanSpanChangesForTesting(), 1);
    EXPECT_TRUE(core->mediaStatus().sourceGrowing());
    // The timeline draws it as pending: one record of the whole file, not per track.
    const auto snapshot = core->mediaStatus().damageSnapshot();
    ASSERT_NE(snapshot, nullptr);
    ASSERT_EQ(QXDamageSnapshot::recordCount(snapshot->pending()), 1u);
    const QXDamageSpanRecord pending = QXDamageSnapshot::record(snapshot->pending(), 0);
    EXPECT_EQ(pending.kind, 4);
    EXPECT_EQ(pending.track, -1);
    EXPECT_EQ(pending.startUs, spans[0].first);
    EXPECT_EQ(pending.endUs, spans[0].second);

    // The downloader fills the hole and finishes: the file settles and the
    // pending stretch is dropped, with one change of the list.
    brimlo::testing::patchFile(path, holeStart,
                               std::vector<std::uint8_t>(full.begin() + holeStart, full.begin() + holeEnd));
    writer = qx::kWriterAbsent;
    ASSERT_TRUE(loop.runUntil([&] { return report() || watch().pendingSpansUs().empty(); }, 30s));
    EXPECT_EQ(watch().scanSpanChangesForTesting(), 2);
    const auto settled = core->mediaStatus().damageSnapshot();
    EXPECT_TRUE(!settled || settled->pending().empty());
    EXPECT_TRUE(!settled || settled->generation() > snapshot->generation());
}

// A download of an audio file played while it arrives: the duration the
// header's first part suggested grows with the content played past it, and
// stays grown when the download ends with the playback.
TEST_F(GrowingSourceCoreTest, DurationGrowsWithDeliveredContent) {
    const auto full = brimlo::testing::readFile(brimlo::testing::fixturePath("aac.aac"));
    const std::size_t head = full.size() * 2 / 5;
    const auto partial = scratch.path() / "song.aac.part";
    ASSERT_NO_FATAL_FAILURE(playPartial(full, head, partial));
    const double claimed = core->duration();
    ASSERT_LT(claimed, 1.5);  // the file is 2.06 s long

    // The reader waits at the end of what was written; the clock moves on
    // and playback reaches the end of the delivered audio.
    ASSERT_TRUE(loop.runUntil([&] { return sourceState().waiting; }, 20s));
    append(partial, full, head);
    std::vector<double> durations{claimed};
    ASSERT_TRUE(loop.runUntil(
        [&] {
            clock.advance(20'000);
            if (core->duration() != durations.back()) durations.push_back(core->duration());
            return core->duration() > 1.9;
        },
        20s))
        << "duration stayed at " << core->duration();
    EXPECT_TRUE(std::is_sorted(durations.begin(), durations.end()));
    EXPECT_LE(core->duration(), 2.1);
    EXPECT_LE(core->position(), core->duration());

    // The writer leaves: the playback ends at the grown duration.
    writer = qx::kWriterAbsent;
    ASSERT_TRUE(loop.runUntil(
        [&] {
            clock.advance(20'000);
            return core->state() == S::QXPlayerStateEnded;
        },
        20s));
    EXPECT_GT(core->duration(), 1.9);
    EXPECT_DOUBLE_EQ(core->position(), core->duration());
}

// A Matroska file with a zeroed stretch in its middle and no usable index:
// a seek into the stretch makes the demuxer hand over its content scan, which
// finds the stretch without content. A result that arrives after another
// open is dropped.
class ContentScanCoreTest : public CoreTest {
protected:
    std::filesystem::path zeroedCopy() {
        const auto path = scratch.copyOf("h264_aac_30s.mkv");
        auto bytes = brimlo::testing::readFile(path);
        const auto a = static_cast<std::ptrdiff_t>(static_cast<double>(bytes.size()) * 0.4);
        const auto b = static_cast<std::ptrdiff_t>(static_cast<double>(bytes.size()) * 0.6);
        std::fill(bytes.begin() + a, bytes.begin() + b, 0);
        static constexpr std::uint8_t kCues[4] = {0x1C, 0x53, 0xBB, 0x6B};
        const auto at = std::search(bytes.begin() + b, bytes.end(), kCues, kCues + 4);
        if (at != bytes.end()) std::fill(at, at + 4, 0);
        brimlo::testing::writeFile(path, bytes);
        return path;
    }
};

TEST_F(ContentScanCoreTest, StretchWithoutContentIsFoundAfterASeekIntoIt) {
    const auto path = zeroedCopy();
    auto core = makeCore();
    ASSERT_TRUE(openAndSettle(*core, path));
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    auto& watch = qx::sourceGrowthForTesting(*core);
    core->transport().seekTo(15.0);
    ASSERT_TRUE(loop.runUntil(
        [&] {
            watch.publishIfChanged();
            return !watch.noContentSpansUs().empty();
        },
        20s));
    const qx::TimeSpans spans = watch.noContentSpansUs();
    const bool covers = std::any_of(spans.begin(), spans.end(), [](const auto& s) {
        return s.first <= 15'000'000 && 15'000'000 < s.second && s.second - s.first < 15'000'000;
    });
    EXPECT_TRUE(covers) << "first span " << spans[0].first << ".." << spans[0].second;
    EXPECT_TRUE(watch.contentScanStarted());
    EXPECT_FALSE(core->mediaStatus().sourceGrowing());

    // The timeline shows the stretch as pending, and a seek into it lands at its end.
    const auto stretch = std::find_if(spans.begin(), spans.end(),
                                      [](const auto& s) { return s.first <= 15'000'000 && 15'000'000 < s.second; });
    ASSERT_NE(stretch, spans.end());
    const auto snapshot = core->mediaStatus().damageSnapshot();
    ASSERT_NE(snapshot, nullptr);
    bool shown = false;
    for (std::size_t i = 0; i < QXDamageSnapshot::recordCount(snapshot->pending()); ++i) {
        const QXDamageSpanRecord r = QXDamageSnapshot::record(snapshot->pending(), i);
        shown = shown || (r.kind == 4 && r.startUs == stretch->first && r.endUs == stretch->second);
    }
    EXPECT_TRUE(shown);
    ASSERT_LT(stretch->second, static_cast<std::int64_t>(core->duration() * 1e6) - 500'000);
    core->transport().seekTo(static_cast<double>(stretch->first + stretch->second) / 2e6, true);
    // At its end, or just past a missing stretch the playback recorded right after it.
    EXPECT_GE(core->position(), static_cast<double>(stretch->second) / 1e6 - 1e-6);
    EXPECT_LT(core->position(), static_cast<double>(stretch->second) / 1e6 + 0.5);

    // A stop forgets the spans; the next session may scan again.
    core->stop();
    EXPECT_TRUE(watch.noContentSpansUs().empty());
    EXPECT_FALSE(watch.contentScanStarted());
}

TEST_F(ContentScanCoreTest, ResultOfAScanThatOutlivedItsOpenIsDropped) {
    const auto path = zeroedCopy();
    auto core = makeCore();
    ASSERT_TRUE(openAndSettle(*core, path));
    auto& watch = qx::sourceGrowthForTesting(*core);
    core->transport().seekTo(15.0);
    ASSERT_TRUE(loop.runUntil(
        [&] {
            watch.publishIfChanged();
            return watch.contentScanStarted();
        },
        20s));
    // The scan finishes and posts its result, which waits for the main thread
    // while another open begins.
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath("h264_aac.mp4")));
    loop.runFor(1500ms);
    EXPECT_TRUE(watch.noContentSpansUs().empty());
    EXPECT_EQ(watch.scanSpanChangesForTesting(), 0);
}

}  // namespace
}  // namespace coretest
