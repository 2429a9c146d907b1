#include "demux/IndexWait.hpp"

#include "demux/SourceGrowth.hpp"
#include "platform/Clock.hpp"

#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

namespace {

// The probe on a test clock with a chosen writer answer.
class IndexWaitTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::clock::setUptimeOverrideForTesting([this] { return now.load(); });
        qx::setWriterLookupForTesting([this](const std::string&) { return writer.load(); });
        const auto full = brimlo::testing::readFile(brimlo::testing::fixturePath("h264_aac.mp4"));
        // The muxer wrote the movie box last: everything before it is what a download has first.
        moovAt = findBox(full, "moov");
        ASSERT_GT(moovAt, 0u);
        head.assign(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(moovAt));
        tail.assign(full.begin() + static_cast<std::ptrdiff_t>(moovAt), full.end());
    }
    void TearDown() override {
        qx::setWriterLookupForTesting({});
        platform::clock::setUptimeOverrideForTesting({});
    }

    static std::size_t findBox(const std::vector<std::uint8_t>& bytes, const char* type) {
        for (std::size_t i = 4; i + 4 <= bytes.size(); ++i)
            if (std::equal(type, type + 4, bytes.begin() + static_cast<std::ptrdiff_t>(i))) return i - 4;
        return 0;
    }
    void append(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes, std::size_t n) {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(n));
    }

    std::atomic<std::int64_t> now{1'000'000};
    std::atomic<std::int32_t> writer{qx::kWriterPresent};
    std::size_t moovAt = 0;
    std::vector<std::uint8_t> head, tail;
    brimlo::testing::ScratchDir dir;
};

TEST_F(IndexWaitTest, GrowingThenStalledThenReady) {
    const auto path = dir.path() / "clip.mp4.part";
    brimlo::testing::writeFile(path, head);
    qx::IndexWaitState state;
    EXPECT_EQ(qx::qxProbeIndexWait(path.string(), state), qx::kIndexGrowing);
    EXPECT_TRUE(state.nameHint);

    now += 9'000'000;
    EXPECT_EQ(qx::qxProbeIndexWait(path.string(), state), qx::kIndexGrowing);
    now += 1'000'000;  // 10 s without a change while the writer holds it
    EXPECT_EQ(qx::qxProbeIndexWait(path.string(), state), qx::kIndexStalled);

    append(path, tail, 16);  // only the start of the movie box: not complete yet
    EXPECT_EQ(qx::qxProbeIndexWait(path.string(), state), qx::kIndexGrowing);
    append(path, std::vector<std::uint8_t>(tail.begin() + 16, tail.end()), tail.size() - 16);
    EXPECT_EQ(qx::qxProbeIndexWait(path.string(), state), qx::kIndexReady);
}

TEST_F(IndexWaitTest, FilesThatAreNotBeingWritten) {
    // A complete file answers ready at once; one nobody writes is not waited for.
    qx::IndexWaitState complete;
    EXPECT_EQ(qx::qxProbeIndexWait(brimlo::testing::fixturePath("h264_aac.mp4").string(), complete),
              qx::kIndexReady);

    writer = qx::kWriterAbsent;
    const auto path = dir.path() / "old.mp4";
    brimlo::testing::writeFile(path, head);
    qx::IndexWaitState state;
    EXPECT_EQ(qx::qxProbeIndexWait(path.string(), state), qx::kIndexNotGrowingFirst);

    // A writer that was there and went away: growing while it writes, then done.
    writer = qx::kWriterPresent;
    qx::IndexWaitState gone;
    EXPECT_EQ(qx::qxProbeIndexWait(path.string(), gone), qx::kIndexGrowing);
    writer = qx::kWriterAbsent;
    now += 1'000'000;
    EXPECT_EQ(qx::qxProbeIndexWait(path.string(), gone), qx::kIndexNotGrowing);

    qx::IndexWaitState missing;
    EXPECT_EQ(qx::qxProbeIndexWait((dir.path() / "none.mp4").string(), missing), qx::kIndexNotGrowingFirst);
    EXPECT_FALSE(missing.probed);
    EXPECT_EQ(qx::qxProbeIndexWait((dir.path() / "none.mp4").string(), gone), qx::kIndexNotGrowing);
}

}  // namespace
