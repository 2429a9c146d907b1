// Sequential reading keeps a read-ahead in flight on the reader thread;
// positional reads from other threads and seeks in between never change what
// either of them sees.
#include "LocalIOFixture.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

constexpr std::int64_t kSize = 3 << 20;

void expectPattern(const std::vector<std::uint8_t>& bytes, std::int64_t at, std::int64_t n) {
    for (std::int64_t i = 0; i < n; ++i)
        ASSERT_EQ(bytes[static_cast<size_t>(i)], qxtest::patternByte(at + i)) << "offset " << at + i;
}

TEST(ReadAhead, PositionalReadsFromAnotherThreadDoNotDisturbSequentialReads) {
    qxtest::LocalIOFixture f(kSize, 65536, true);
    std::thread other([&] {
        std::vector<std::uint8_t> buf(5000);
        for (std::int64_t at = kSize - 5000; at > 0; at -= 150001) {
            ASSERT_EQ(f.io().readAt(at, buf.data(), 5000, true), 5000);
            expectPattern(buf, at, 5000);
        }
    });
    std::vector<std::uint8_t> buf(65536);
    std::int64_t pos = 0;
    int n;
    while ((n = qx::LocalFileIO::avioRead(&f.io(), buf.data(), 65536)) > 0) {
        expectPattern(buf, pos, n);
        pos += n;
    }
    other.join();
    EXPECT_EQ(pos, kSize);
}

TEST(ReadAhead, LocalReadsStayInlineUntilAReadNeedsTheThread) {
    qxtest::LocalIOFixture f(kSize, 65536, true);
    std::vector<std::uint8_t> buf(65536);
    std::int64_t pos = 0;
    int n;
    while ((n = qx::LocalFileIO::avioRead(&f.io(), buf.data(), 65536)) > 0) pos += n;
    EXPECT_EQ(pos, kSize);
    EXPECT_TRUE(f.io().workerMode());
    EXPECT_FALSE(f.io().readerThreadStarted());
    ASSERT_EQ(f.io().readAt(100, buf.data(), 5000, false), 5000);
    expectPattern(buf, 100, 5000);
    EXPECT_TRUE(f.io().readerThreadStarted());
}

TEST(ReadAhead, SeeksAwayAndBackReadTheRightBytes) {
    qxtest::LocalIOFixture f(kSize, 65536, true);
    std::vector<std::uint8_t> buf(65536);
    // A positional read starts the reader thread, so the sequential runs
    // below keep read-aheads in flight.
    ASSERT_EQ(f.io().readAt(0, buf.data(), 1, false), 1);
    for (std::int64_t start : {std::int64_t{0}, std::int64_t{1 << 20}, std::int64_t{100}, kSize - 70000}) {
        ASSERT_EQ(qx::LocalFileIO::avioSeek(&f.io(), start, SEEK_SET), start);
        std::int64_t pos = start;
        for (int i = 0; i < 6; ++i) {  // long enough to start a read-ahead, then leave it
            const int n = qx::LocalFileIO::avioRead(&f.io(), buf.data(), 65536);
            if (n <= 0) break;
            expectPattern(buf, pos, n);
            pos += n;
        }
    }
}

// A seek away from a read-ahead still in flight settles it: sequential
// reading after the seek reads ahead again, in a few large file reads
// rather than one per request.
TEST(ReadAhead, ASeekPastAReadAheadInFlightKeepsReadingAhead) {
    constexpr std::int64_t kBig = 12 << 20;
    constexpr int kSlot = 1 << 20;
    constexpr int kRequest = 65536;
    constexpr std::int64_t kRun = 8 << 20;
    qxtest::LocalIOFixture f(kBig, kSlot, true);
    std::vector<std::uint8_t> buf(kRequest);
    ASSERT_EQ(f.io().readAt(0, buf.data(), 1, false), 1);  // starts the reader thread
    auto readRun = [&](std::int64_t start) {
        const std::uint64_t before = f.io().stats().readCount;
        std::int64_t pos = start;
        while (pos < start + kRun) {
            const int n = qx::LocalFileIO::avioRead(&f.io(), buf.data(), kRequest);
            if (n <= 0) break;
            expectPattern(buf, pos, n);
            pos += n;
        }
        EXPECT_EQ(pos, start + kRun);
        return f.io().stats().readCount - before;
    };
    // Two requests: the second posts a read-ahead of the next megabyte.
    ASSERT_EQ(qx::LocalFileIO::avioRead(&f.io(), buf.data(), kRequest), kRequest);
    ASSERT_EQ(qx::LocalFileIO::avioRead(&f.io(), buf.data(), kRequest), kRequest);
    ASSERT_EQ(qx::LocalFileIO::avioSeek(&f.io(), 3 << 20, SEEK_SET), 3 << 20);
    const std::uint64_t reads = readRun(3 << 20);
    EXPECT_LE(reads, 12u) << "8 MiB after the seek took " << reads << " file reads";
}

}  // namespace
