// Read statistics: reads served from the file, bytes, and seeks that left the
// read-ahead slots.
#include "LocalIOFixture.hpp"
#include "DemuxDriver.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Statistics, SequentialReadCountsEveryFileReadAndNoJump) {
    qxtest::LocalIOFixture f(100000, 4096, true);
    std::vector<std::uint8_t> buf(4096);
    std::int64_t total = 0;
    int n;
    while ((n = qx::LocalFileIO::avioRead(&f.io(), buf.data(), 4096)) > 0) total += n;
    EXPECT_EQ(total, 100000);
    const qx::IoStats s = f.io().stats();
    // Every byte comes from the file exactly once, in at most one read per
    // request (the read-ahead makes fewer, larger reads).
    EXPECT_GE(s.readCount, 1u);
    EXPECT_LE(s.readCount, 25u);
    EXPECT_EQ(s.byteCount, 100000u);
    EXPECT_EQ(s.jumpCount, 0u);
}

TEST(Statistics, SeekBackIntoTheBytesJustReadIsNoJumpAndASeekElsewhereIsOne) {
    qxtest::LocalIOFixture f(100000, 4096, false);
    std::vector<std::uint8_t> buf(4096);
    ASSERT_EQ(qx::LocalFileIO::avioSeek(&f.io(), 50000, SEEK_SET), 50000);
    EXPECT_EQ(f.io().stats().jumpCount, 1u);
    ASSERT_EQ(qx::LocalFileIO::avioRead(&f.io(), buf.data(), 4096), 4096);
    // Back into the chunk just read: no jump. A file at rest is read straight
    // into the caller's buffer (no slot keeps a copy), so the step back reads
    // those bytes again from the page cache.
    ASSERT_EQ(qx::LocalFileIO::avioSeek(&f.io(), 51000, SEEK_SET), 51000);
    ASSERT_EQ(qx::LocalFileIO::avioRead(&f.io(), buf.data(), 100), 100);
    EXPECT_EQ(buf[0], qxtest::patternByte(51000));
    EXPECT_EQ(buf[99], qxtest::patternByte(51099));
    EXPECT_EQ(f.io().stats().jumpCount, 1u);
    EXPECT_EQ(f.io().stats().readCount, 2u);
    EXPECT_EQ(f.io().slotCopyBytes(), 0u);
    ASSERT_EQ(qx::LocalFileIO::avioSeek(&f.io(), 0, SEEK_SET), 0);
    EXPECT_EQ(f.io().stats().jumpCount, 2u);
}

TEST(Statistics, DemuxerReportsTheCurrentLocalIo) {
    qxtest::DemuxDriver driver;
    EXPECT_EQ(driver.demuxer().ioStats().readCount, 0u);
    const auto path = brimlo::testing::fixturePath("h264_aac.mp4");
    ASSERT_EQ(driver.open(path.string()).result, 0);
    driver.readAll();
    const qx::IoStats s = driver.demuxer().ioStats();
    EXPECT_GT(s.readCount, 0u);
    EXPECT_GE(s.byteCount, std::filesystem::file_size(path));
    EXPECT_EQ(driver.demuxer().fileSizeBytes(), static_cast<std::int64_t>(std::filesystem::file_size(path)));
    driver.close();
    EXPECT_EQ(driver.demuxer().ioStats().readCount, 0u);
    EXPECT_EQ(driver.demuxer().fileSizeBytes(), 0);
}

}  // namespace
