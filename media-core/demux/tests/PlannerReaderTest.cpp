// The planners' reader outside an open: small reads are served from two
// 64 KiB blocks of the open source, so a planner's many header reads cost a
// few hand-offs to the reader thread, and every answer is the file's bytes.
#include "DemuxDriver.hpp"

#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/error.h>
}

#include <algorithm>
#include <cstring>

namespace {

std::uint64_t handoffs(qx::Demuxer& d) { return d.currentLocalIO()->readerHandoffs(); }

class PlannerReader : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = dir_.copyOf("mpeg2_mp2.mpg");
        stored_ = brimlo::testing::readFile(path_);
        ASSERT_GT(stored_.size(), 300u * 1024);
        ASSERT_EQ(driver_.open(path_.string()).result, 0);
        // This thread is no longer the open's: the reader is the abandonable one.
    }

    bool matches(std::int64_t offset, const std::uint8_t* bytes, std::int64_t n) const {
        return offset >= 0 && offset + n <= static_cast<std::int64_t>(stored_.size()) &&
               std::memcmp(bytes, stored_.data() + offset, static_cast<size_t>(n)) == 0;
    }

    brimlo::testing::ScratchDir dir_;
    std::filesystem::path path_;
    std::vector<std::uint8_t> stored_;
    qxtest::DemuxDriver driver_;
};

TEST_F(PlannerReader, SmallClusteredReadsCostFewHandOffsAndShowTheFile) {
    auto& d = driver_.demuxer();
    const std::uint64_t before = handoffs(d);
    int wrong = 0, reads = 0;
    ASSERT_TRUE(d.withFileReader(
        path_.string(),
        [&](const qx::PositionalReader& read, std::int64_t size) {
            EXPECT_EQ(size, static_cast<std::int64_t>(stored_.size()));
            std::uint8_t buf[188];
            // Small header reads every 188 bytes over 120 KiB, then back over
            // the first 60 KiB: two blocks hold all of it.
            for (std::int64_t at = 0; at + 188 <= 120 * 1024; at += 188, ++reads)
                wrong += read(at, buf, 188) != 188 || !matches(at, buf, 188);
            for (std::int64_t at = 60 * 1024; at >= 0; at -= 1000, ++reads)
                wrong += read(at, buf, 16) != 16 || !matches(at, buf, 16);
        },
        false));
    EXPECT_EQ(wrong, 0);
    const std::uint64_t used = handoffs(d) - before;
    EXPECT_GE(used, 1u);
    EXPECT_LE(used, 3u) << reads << " small reads took " << used << " hand-offs";
}

TEST_F(PlannerReader, EdgesOfTheBlocks) {
    auto& d = driver_.demuxer();
    const auto size = static_cast<std::int64_t>(stored_.size());
    struct Case {
        const char* what;
        std::int64_t offset;
        std::uint64_t length;
        std::int64_t expected;  // bytes, or the error
    };
    const Case cases[] = {
        {"inside the first block", 100, 4000, 4000},
        {"across the end of the block", 64 * 1024 - 10, 100, 100},
        {"the largest cached read", 200 * 1024, 32 * 1024, 32 * 1024},
        {"above it, straight through", 10, 40 * 1024, 40 * 1024},
        {"short at the end of the file", size - 50, 200, 50},
        {"at the end of the file", size, 16, 0},
        {"nothing", 10, 0, 0},
        {"a negative offset", -1, 16, AVERROR(EINVAL)},
        {"an end past every offset", INT64_MAX - 4, 16, AVERROR(EINVAL)},
    };
    ASSERT_TRUE(d.withFileReader(
        path_.string(),
        [&](const qx::PositionalReader& read, std::int64_t) {
            for (int round = 0; round < 2; ++round)  // the second round is served from the blocks
                for (const auto& c : cases) {
                    std::vector<std::uint8_t> buf(std::max<std::uint64_t>(c.length, 1));
                    const std::int64_t r = read(c.offset, buf.data(), c.length);
                    EXPECT_EQ(r, c.expected) << c.what << " round " << round;
                    if (r > 0) EXPECT_TRUE(matches(c.offset, buf.data(), r)) << c.what << " round " << round;
                }
        },
        false));
}

TEST_F(PlannerReader, AnAbortEndsTheReads) {
    auto& d = driver_.demuxer();
    std::int64_t afterAbort = 0;
    d.withFileReader(
        path_.string(),
        [&](const qx::PositionalReader& read, std::int64_t) {
            std::uint8_t buf[64];
            ASSERT_EQ(read(0, buf, 64), 64);
            driver_.abort();
            afterAbort = read(0, buf, 64);  // even a read the blocks could serve
        },
        false);
    EXPECT_EQ(afterAbort, AVERROR_EXIT);
}

}  // namespace
