// The planners' reader outside an open: small reads are served from two
// 64 KiB blocks of the open source, so a planner's many header reads cost a
// few hand-offs to the reader thread, and every answer is the file's bytes.
#include "DemuxDriver.hpp"

#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

#include <thread>

extern "C" {
#include <libavcodec/packet.h>
#include <libavutil/error.h>
}

#include <sys/stat.h>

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

// A planner on another thread than the one reading the packets (a scan, a
// worker) reads through the reader thread, in 64 KiB blocks.
TEST_F(PlannerReader, SmallClusteredReadsCostFewHandOffsAndShowTheFile) {
    auto& d = driver_.demuxer();
    const std::uint64_t before = handoffs(d);
    int wrong = 0, reads = 0;
    bool consistent = false;
    std::thread([&] {
    consistent = d.withFileReader(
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
        false);
    }).join();
    EXPECT_TRUE(consistent);
    EXPECT_EQ(wrong, 0);
    const std::uint64_t used = handoffs(d) - before;
    EXPECT_GE(used, 1u);
    EXPECT_LE(used, 3u) << reads << " small reads took " << used << " hand-offs";
}

// The read-time checks run on the thread reading the packets: the bytes just
// read still sit in the read slots and are copied from there, with no hand-off.
TEST(PlannerReaderOnTheReadingThread, JudgesWhatItJustReadFromMemory) {
    // A file at rest: bytes of a file that may still be written are never kept.
    const std::string path = brimlo::testing::fixturePath("h264_aac_30s.ts");
    const std::vector<std::uint8_t> stored = brimlo::testing::readFile(path);
    qxtest::DemuxDriver driver;
    ASSERT_EQ(driver.open(path).result, 0);
    auto& d = driver.demuxer();
    AVPacket* pkt = av_packet_alloc();
    std::int64_t lastPos = -1;
    for (int i = 0; i < 3000 && lastPos < 640 * 1024 && d.readPacket(pkt) == 1; ++i) {
        if (pkt->pos >= 0) lastPos = std::max<std::int64_t>(lastPos, pkt->pos + pkt->size);
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    ASSERT_GT(lastPos, 600 * 1024) << "the packets read reach past the first fills";
    const std::uint64_t before = handoffs(d);
    int wrong = 0;
    ASSERT_TRUE(d.withFileReader(
        path,
        [&](const qx::PositionalReader& read, std::int64_t) {
            std::uint8_t buf[4096];
            for (std::int64_t at = lastPos - 64 * 1024; at + 4096 <= lastPos; at += 3000)
                wrong += read(at, buf, sizeof buf) != 4096 ||
                         std::memcmp(buf, stored.data() + at, sizeof buf) != 0;
        },
        false));
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(handoffs(d) - before, 0u);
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
                    if (r > 0) {
                        EXPECT_TRUE(matches(c.offset, buf.data(), r)) << c.what << " round " << round;
                    }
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

// A planner asking for a path that is a FIFO gets no reader, at once: the
// open never waits for a writer.
TEST(PlannerReaderPaths, AFifoIsRefusedWithoutBlocking) {
    brimlo::testing::ScratchDir dir;
    const auto fifo = dir.path() / "pipe.ts";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    qx::Demuxer d;
    bool ran = false;
    EXPECT_FALSE(d.withFileReader(
        fifo.string(), [&](const qx::PositionalReader&, std::int64_t) { ran = true; }, false));
    EXPECT_FALSE(ran);
    EXPECT_FALSE(d.withFileReader(
        dir.path().string(), [&](const qx::PositionalReader&, std::int64_t) { ran = true; }, false));
    EXPECT_FALSE(ran);
}

// The patched readers show what is installed; the raw ones the file as stored.
TEST_F(PlannerReader, PatchedReadersShowTheInstalledPatches) {
    auto& d = driver_.demuxer();
    ASSERT_TRUE(d.installPatches({qxresil::Patch{1000, {0xAB, 0xCD}}, qxresil::Patch{1001, {0xEF}}}, true));
    struct Case {
        const char* name;
        bool (qx::Demuxer::*run)(const qx::Demuxer::ReaderCallback&);
        bool patched;
    };
    const Case cases[] = {
        {"patched file reader", &qx::Demuxer::withPatchedFileReader, true},
        {"local reader", &qx::Demuxer::withLocalReader, false},
        {"patched local reader", &qx::Demuxer::withPatchedLocalReader, true},
    };
    for (const auto& c : cases) {
        std::uint8_t buf[4] = {};
        std::int64_t got = 0, size = 0;
        ASSERT_TRUE((d.*c.run)([&](const qx::PositionalReader& read, std::int64_t s) {
            got = read(999, buf, 4);
            size = s;
        })) << c.name;
        EXPECT_EQ(size, static_cast<std::int64_t>(stored_.size())) << c.name;
        ASSERT_EQ(got, 4) << c.name;
        if (c.patched) {
            EXPECT_EQ(buf[0], stored_[999]) << c.name;
            EXPECT_EQ(buf[1], 0xAB) << c.name;
            EXPECT_EQ(buf[2], 0xEF) << c.name;  // installed later, wins
            EXPECT_EQ(buf[3], stored_[1002]) << c.name;
        } else {
            EXPECT_TRUE(matches(999, buf, 4)) << c.name;
        }
    }
    // An aborted source runs no planner off the open thread.
    driver_.abort();
    bool ran = false;
    EXPECT_FALSE(d.withPatchedLocalReader([&](const qx::PositionalReader&, std::int64_t) { ran = true; }));
    EXPECT_FALSE(ran);
}

}  // namespace
