// Open failures of ISO base media files without their movie box, and the wait
// for an index that a download writes last.
#include "CoreTestFixture.hpp"

#include "demux/SourceGrowth.hpp"
#include "platform/Clock.hpp"

#include <fstream>

namespace coretest {
namespace {

// Adds counts of the two source callbacks to the events the base class records, so one delegate
// serves the failure checks and the readiness checks alike.
class ReadyDelegate : public RecordingDelegate {
public:
    void playerCoreWaitedSourceBecameReady(QXPlayerCore&) override { ++ready; }
    void playerCoreDidChangeSourceGrowth(QXPlayerCore&) override { ++growth; }
    int ready = 0;
    int growth = 0;
};

// Keeps the whole fixture in memory with the offset of its movie box, so a test can write the part
// before the box first and append the rest later. The answer about who is writing the file comes
// from the writer field, not from the system.
class IndexWaitCoreTest : public CoreTest {
protected:
    void SetUp() override {
        CoreTest::SetUp();
        // The lookup reads writer through this at the time it is called, so a test changes the
        // answer by storing a new value before it opens a file.
        qx::setWriterLookupForTesting([this](const std::string&) { return writer.load(); });
        full = brimlo::testing::readFile(brimlo::testing::fixturePath("h264_aac.mp4"));
        // Finds the box type and steps back over the four size bytes before it: a type at byte
        // 1000 gives a box start of 996. The loop has no break, so the last match counts, and
        // starting at 4 keeps i - 4 from wrapping.
        for (std::size_t i = 4; i + 4 <= full.size(); ++i)
            if (std::equal(full.begin() + static_cast<std::ptrdiff_t>(i),
                           full.begin() + static_cast<std::ptrdiff_t>(i) + 4, "moov"))
                moovAt = i - 4;
        // Zero means that no box was found or that it comes first; either way the truncated file
        // would be empty and the tests would prove nothing.
        ASSERT_GT(moovAt, 0u);
    }
    // The lookup captures this fixture, so it has to be removed before the fixture is destroyed.
    void TearDown() override {
        qx::setWriterLookupForTesting({});
        platform::clock::setUptimeOverrideForTesting({});
    }

    // Hands over the delegate that ready holds at the time of the call, so a test that wants a new
    // one must replace ready first.
    std::unique_ptr<QXPlayerCore> makeReadyCore() {
        auto core = makeCore();
        core->setDelegate(ready);
        return core;
    }
    // Returns the diagnosis of the first failure recorded, or an empty string if there was none.
    std::string failureDiagnosis() const {
        for (const Event& e : ready->events)
            if (e.kind == Event::failure) return e.diagnosis;
        return {};
    }

    std::atomic<std::int32_t> writer{qx::kWriterPresent};
    std::vector<std::uint8_t> full;
    std::size_t moovAt = 0;
    std::shared_ptr<ReadyDelegate> ready = std::make_shared<ReadyDelegate>();
};

// The recording's media data is there, its movie box is not: the open fails
// as an index at the tail of a download, and the window hears once that the
// file can be opened again when the box arrives.
TEST_F(IndexWaitCoreTest, IndexWrittenLastIsWaitedForAndReportedReady) {
    const auto path = scratch.path() / "clip.mp4";
    brimlo::testing::writeFile(path, std::vector<std::uint8_t>(full.begin(), full.begin() + moovAt));
    auto core = makeReadyCore();
    ASSERT_TRUE(openAndSettle(*core, path));
    EXPECT_EQ(core->state(), S::QXPlayerStateFailed);
    EXPECT_EQ(failureDiagnosis(), "indexAtTailDownloading");
    EXPECT_TRUE(core->mediaStatus().sourceWaitingForIndex());
    // Nothing is appended yet, so running into the timeout is the expected result here.
    EXPECT_FALSE(loop.runUntil([&] { return ready->ready > 0; }, std::chrono::milliseconds(1500)));
    EXPECT_FALSE(core->mediaStatus().sourceStalled());

    // The download stops for more than 10 s (the uptime clock jumps ahead and
    // runs on from there): the wait is reported stalled, once.
    const std::int64_t base = platform::clock::uptimeMicros() + 11'000'000;
    const auto since = std::chrono::steady_clock::now();
    // Base and since are captured by value, because the override stays installed after this scope
    // ends, until TearDown. 200 ms after the jump the clock reads base + 200,000.
    platform::clock::setUptimeOverrideForTesting([base, since] {
        return base + std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - since)
                          .count();
    });
    ASSERT_TRUE(loop.runUntil([&] { return core->mediaStatus().sourceStalled(); }, std::chrono::seconds(10)));
    EXPECT_EQ(ready->growth, 1);

    {
        // Appends from moovAt on, which makes the file equal to the full fixture. The inner scope
        // closes the stream, so the bytes are flushed before the loop waits for them.
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out.write(reinterpret_cast<const char*>(full.data() + moovAt),
                  static_cast<std::streamsize>(full.size() - moovAt));
    }
    ASSERT_TRUE(loop.runUntil([&] { return ready->ready > 0; }, std::chrono::seconds(10)));
    EXPECT_FALSE(core->mediaStatus().sourceWaitingForIndex());
    // Leaves time for a second, unwanted ready callback to show up before the count is checked.
    loop.runFor(std::chrono::milliseconds(1500));
    EXPECT_EQ(ready->ready, 1);
    EXPECT_TRUE(ready->allOnMainThread());

    // The ready callback does not reopen the file; that is left to whoever receives it, here the
    // test.
    ASSERT_TRUE(openAndSettle(*core, path));
    EXPECT_EQ(core->state(), S::QXPlayerStatePlaying);
}

TEST_F(IndexWaitCoreTest, DiagnosesOfFilesWithoutTheirMovieBox) {
    const std::vector<std::uint8_t> head(full.begin(), full.begin() + moovAt);
    std::vector<std::uint8_t> shortMdat = head;  // the media data ends before the file: metadata missing
    // These bytes follow the media data, so it no longer reaches the end of the file, which turns
    // the diagnosis from indexAtTail into missingMetadata.
    shortMdat.insert(shortMdat.end(), 70000, 0x33);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        std::int32_t writer;
        const char* diagnosis;
        bool waits;
    };
    // The last case has a writer present and still must not wait: a writer alone is not enough
    // when the head is all zeros.
    const std::vector<Case> cases = {
        {"index at the tail, nobody writing", head, qx::kWriterAbsent, "indexAtTail", false},
        {"media data that stops before the end", shortMdat, qx::kWriterAbsent, "missingMetadata", false},
        {"an empty head", std::vector<std::uint8_t>(100000, 0), qx::kWriterPresent, "zeroHead", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writer = c.writer;
        const auto path = scratch.path() / (std::string(c.what) + ".mp4");
        brimlo::testing::writeFile(path, c.bytes);
        // A fresh delegate per case, since failureDiagnosis returns the first failure and would
        // otherwise repeat the diagnosis of the case before.
        ready = std::make_shared<ReadyDelegate>();
        auto core = makeReadyCore();
        ASSERT_TRUE(openAndSettle(*core, path));
        EXPECT_EQ(core->state(), S::QXPlayerStateFailed);
        EXPECT_EQ(failureDiagnosis(), c.diagnosis);
        EXPECT_EQ(core->mediaStatus().sourceWaitingForIndex(), c.waits);
    }
}

// Opening something else ends the wait: no ready callback follows.
TEST_F(IndexWaitCoreTest, AnotherOpenCancelsTheWait) {
    const auto path = scratch.path() / "clip.mp4";
    brimlo::testing::writeFile(path, std::vector<std::uint8_t>(full.begin(), full.begin() + moovAt));
    auto core = makeReadyCore();
    ASSERT_TRUE(openAndSettle(*core, path));
    ASSERT_TRUE(core->mediaStatus().sourceWaitingForIndex());
    ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath("h264_aac_faststart.mp4")));
    EXPECT_FALSE(core->mediaStatus().sourceWaitingForIndex());
    {
        // Completes the first file just as the download would, which would set off the ready
        // callback if the wait were still alive.
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out.write(reinterpret_cast<const char*>(full.data() + moovAt),
                  static_cast<std::streamsize>(full.size() - moovAt));
    }
    loop.runFor(std::chrono::milliseconds(2500));
    EXPECT_EQ(ready->ready, 0);
}

}  // namespace
}  // namespace coretest
