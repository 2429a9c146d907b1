// Truncation evidence at the end of a file: MP3 headers, the Matroska Segment
// extent and a zero-filled tail.
#include "io/TruncationEvidence.hpp"

#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>

namespace {

using Bytes = std::vector<std::uint8_t>;

// A sparse file: its size and the few stretches that hold bytes.
struct SparseFile {
    std::int64_t size = 0;
    std::map<std::int64_t, Bytes> data;
    qx::PositionalReader reader() const {
        return [this](std::int64_t offset, std::uint8_t* buffer, std::uint64_t length) -> std::int64_t {
            if (offset < 0) return -22;
            if (offset >= size) return 0;
            const auto n = static_cast<std::int64_t>(std::min<std::uint64_t>(length, size - offset));
            std::memset(buffer, 0, static_cast<std::size_t>(n));
            for (const auto& [at, bytes] : data) {
                const std::int64_t from = std::max(at, offset);
                const std::int64_t to = std::min(at + static_cast<std::int64_t>(bytes.size()), offset + n);
                if (from < to)
                    std::memcpy(buffer + (from - offset), bytes.data() + (from - at), static_cast<std::size_t>(to - from));
            }
            return n;
        };
    }
};

// An MPEG-1 layer III stereo frame header with a Xing header declaring `bytes`.
Bytes xingFrame(std::uint32_t bytes) {
    Bytes f(64, 0);
    f[0] = 0xFF;
    f[1] = 0xFB;
    f[2] = 0x90;
    f[3] = 0x00;
    std::memcpy(&f[36], "Xing", 4);
    f[43] = 0x03;  // frames and bytes
    f[44 + 4] = static_cast<std::uint8_t>(bytes >> 24);
    f[45 + 4] = static_cast<std::uint8_t>(bytes >> 16);
    f[46 + 4] = static_cast<std::uint8_t>(bytes >> 8);
    f[47 + 4] = static_cast<std::uint8_t>(bytes);
    return f;
}

TEST(TruncationEvidence, Mp3XingDeclaredSize) {
    SparseFile f;
    f.data[0] = xingFrame(10000000);
    f.size = 9000000;
    EXPECT_TRUE(qx::mp3HeaderDeclaresTruncation(f.reader(), f.size));
    f.size = 9500000;
    EXPECT_FALSE(qx::mp3HeaderDeclaresTruncation(f.reader(), f.size));

    // Behind an ID3v2 tag of 100 bytes.
    SparseFile tagged;
    tagged.data[0] = {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 100};
    tagged.data[110] = xingFrame(10000000);
    tagged.size = 110 + 9000000;
    EXPECT_TRUE(qx::mp3HeaderDeclaresTruncation(tagged.reader(), tagged.size));
    // A syncsafe size with a top bit set: no evidence.
    tagged.data[0][9] = 0x80 | 100;
    EXPECT_FALSE(qx::mp3HeaderDeclaresTruncation(tagged.reader(), tagged.size));
}

TEST(TruncationEvidence, Mp3OfTheCorpusIsWhole) {
    const Bytes bytes = brimlo::testing::readFile(brimlo::testing::fixturePath("mp3.mp3"));
    SparseFile f;
    f.size = static_cast<std::int64_t>(bytes.size());
    f.data[0] = bytes;
    EXPECT_FALSE(qx::mp3HeaderDeclaresTruncation(f.reader(), f.size));
    // Cut in half, its Info header (when the encoder wrote one) names more.
    const std::int64_t half = f.size / 2;
    f.size = half;
    f.data[0].resize(static_cast<std::size_t>(half));
    const std::string head(bytes.begin(), bytes.begin() + std::min<std::size_t>(bytes.size(), 4096));
    const bool hasHeader = head.find("Info") != std::string::npos || head.find("Xing") != std::string::npos;
    if (hasHeader) {
        EXPECT_TRUE(qx::mp3HeaderDeclaresTruncation(f.reader(), f.size));
    }
}

TEST(TruncationEvidence, MatroskaSegmentBeyondTheFile) {
    const Bytes bytes = brimlo::testing::readFile(brimlo::testing::fixturePath("h264_flac.mkv"));
    SparseFile f;
    f.size = static_cast<std::int64_t>(bytes.size());
    f.data[0] = bytes;
    EXPECT_FALSE(qx::mkvSegmentExceedsFile(f.reader(), f.size));
    f.size -= 1000;
    f.data[0].resize(static_cast<std::size_t>(f.size));
    EXPECT_TRUE(qx::mkvSegmentExceedsFile(f.reader(), f.size));
    f.data[0][0] = 0;  // not EBML
    EXPECT_FALSE(qx::mkvSegmentExceedsFile(f.reader(), f.size));
}

TEST(TruncationEvidence, ZeroTailOfAPreallocatedFile) {
    constexpr std::int64_t kMiB = 1 << 20;
    SparseFile f;
    f.size = 1024 * kMiB;
    f.data[0] = Bytes(4096, 0x55);
    const std::int64_t contentEnd = 300 * kMiB;
    EXPECT_TRUE(qx::zeroFilledTail(f.reader(), f.size, contentEnd, {}));
    // Data at three of the seven samples: 4 of 7 are still zero.
    const std::int64_t span = f.size - 4096 - contentEnd;
    for (int j : {0, 2, 4}) f.data[contentEnd + j * span / 7] = Bytes(16, 1);
    EXPECT_TRUE(qx::zeroFilledTail(f.reader(), f.size, contentEnd, {}));
    f.data[contentEnd + 6 * span / 7] = Bytes(16, 1);  // now only 3 of 7
    EXPECT_FALSE(qx::zeroFilledTail(f.reader(), f.size, contentEnd, {}));
    // Less than 16 KiB past the content end, or data in the last block.
    SparseFile shortTail;
    shortTail.size = 100000;
    EXPECT_FALSE(qx::zeroFilledTail(shortTail.reader(), shortTail.size, shortTail.size - 16000, {}));
    EXPECT_TRUE(qx::zeroFilledTail(shortTail.reader(), shortTail.size, shortTail.size - 16384, {}));
    shortTail.data[shortTail.size - 1] = {1};
    EXPECT_FALSE(qx::zeroFilledTail(shortTail.reader(), shortTail.size, shortTail.size - 16384, {}));
    // An abort answers no.
    EXPECT_FALSE(qx::zeroFilledTail(f.reader(), f.size, contentEnd, [] { return true; }));
}

}  // namespace
