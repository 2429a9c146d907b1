// Bytes in memory open through the demuxer's own file I/O, as the file they
// came from does, and the memory source cannot be changed under the demuxer.
#include "DemuxDriver.hpp"

#include "brimlo/testing/Fixtures.hpp"
#include "demux/MemorySource.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <vector>

namespace {

// A file that cannot be opened gives an empty vector, which the caller checks for before using the
// bytes.
std::vector<std::uint8_t> fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(MemorySource, OpensThroughOwnIoAndReadsWhatTheFileReads) {
    for (const char* fixture : {"h264_aac.mp4", "h264_flac.mkv", "h264_ac3.m2ts"}) {
        SCOPED_TRACE(fixture);
        const std::string path = brimlo::testing::fixturePath(fixture).string();
        const std::vector<std::uint8_t> bytes = fileBytes(path);
        ASSERT_FALSE(bytes.empty());
        // Declared before the drivers and so destroyed after them: the path it hands out is in use
        // as long as fromMemory has it open.
        const qx::MemorySource source(bytes.data(), bytes.size());
        ASSERT_TRUE(source.valid()) << source.error();

        qxtest::DemuxDriver fromFile;
        const auto fileOpen = fromFile.open(path);
        ASSERT_EQ(fileOpen.result, 0);
        const auto fileRead = fromFile.readAll();

        qxtest::DemuxDriver fromMemory;
        const auto memoryOpen = fromMemory.open(source.path());
        ASSERT_EQ(memoryOpen.result, 0);
        EXPECT_EQ(memoryOpen.formatName, fileOpen.formatName);
        // Shows that the demuxer reads through its own file I/O here and has not left the path to
        // libavformat.
        ASSERT_NE(fromMemory.demuxer().currentLocalIO(), nullptr);
        EXPECT_EQ(fromMemory.demuxer().fileSizeBytes(), static_cast<std::int64_t>(bytes.size()));
        const auto memoryRead = fromMemory.readAll();
        // Reading must stop at the end of the data and not at an error, or equal counts could come
        // from two runs cut short.
        EXPECT_EQ(memoryRead.result, AVERROR_EOF);
        EXPECT_GT(memoryRead.packets, 0);
        EXPECT_EQ(memoryRead.packets, fileRead.packets);
        EXPECT_EQ(memoryRead.bytes, fileRead.bytes);
    }
}

TEST(MemorySource, IsSealedAgainstChange) {
    const std::uint8_t bytes[] = {1, 2, 3, 4};
    const qx::MemorySource source(bytes, sizeof bytes);
    ASSERT_TRUE(source.valid());
    const int fd = ::open(source.path().c_str(), O_RDWR | O_CLOEXEC);
    // A refused open for writing is as good as a seal, so the writes are tried only when it
    // succeeds. Then both overwriting a byte and shrinking from 4 bytes to 1 must fail.
    if (fd >= 0) {
        EXPECT_LT(::pwrite(fd, bytes, 1, 0), 0);
        EXPECT_NE(::ftruncate(fd, 1), 0);
        ::close(fd);
    }
    // Zero bytes still make a valid source; emptiness is not reported as an error at this point.
    const qx::MemorySource empty(bytes, 0);
    EXPECT_TRUE(empty.valid());
}

}  // namespace
