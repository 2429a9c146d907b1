// The raw Matroska parsers over hand-made elements and a real file.
#include "io/MkvParsers.hpp"

#include "brimlo/testing/BytesReader.hpp"
#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

using brimlo::testing::readerOver;

using Bytes = std::vector<std::uint8_t>;

// Builds Matroska elements byte by byte and checks what the parsers accept, what they refuse and
// which offsets they report. Small helpers make blocks and cluster heads, which are joined into
// payloads; many accepted inputs are then altered in one place to show that the same parser turns
// them down. The last test works on a clip instead: the track numbers read from it are passed to
// the block scan of each cluster visited, and each cluster's end is the start of the next.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A SimpleBlock of track 1 with `payload` frame bytes.
Bytes simpleBlock(std::uint8_t track, std::uint8_t flags, std::size_t payload) {
    // The 4 counts the track number, two timecode bytes and the flags. The size must fit one byte:
    // 10 frame bytes give 0x80 | 14 = 0x8E, and a sum of 127 would read as unknown size.
    Bytes b = {0xA3, static_cast<std::uint8_t>(0x80 | (4 + payload)), static_cast<std::uint8_t>(0x80 | track), 0x00,
               0x10, flags};
    b.resize(b.size() + payload, 0x55);
    return b;
}

// The size is written as given, so the caller must count everything after the size field: 3 bytes
// for the Timestamp, 6 more with a CRC, and the blocks.
Bytes clusterHead(std::uint8_t timestamp, std::uint64_t size, bool crc = false) {
    Bytes b = {0x1F, 0x43, 0xB6, 0x75, 0x01, 0, 0, 0, 0, 0, 0, 0};
    // Big-endian into the seven bytes after the 0x01 marker: i = 0 takes bits 48 to 55, i = 6 the
    // lowest eight, so a size of 61 lands in b[11].
    for (int i = 0; i < 7; ++i) b[5 + i] = static_cast<std::uint8_t>(size >> (8 * (6 - i)));
    // The CRC element goes in before the Timestamp, as the first child.
    if (crc) b.insert(b.end(), {0xBF, 0x84, 1, 2, 3, 4});
    b.insert(b.end(), {0xE7, 0x81, timestamp});
    return b;
}

TEST(MkvParsers, EbmlVintLengthsAndUnknownSizes) {
    // The length marker is not part of the value: 0x40 0x02 is 2. A value with all its bits set,
    // such as 0x7F from 0xFF, means unknown size.
    struct Case {
        Bytes bytes;
        int length;
        std::uint64_t value;
        bool unknown;
    } cases[] = {
        {{0x81}, 1, 1, false},
        {{0xFF}, 1, 0x7F, true},
        {{0x40, 0x02}, 2, 2, false},
        {{0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 8, 0xFFFFFFFFFFFFFFULL, true},
        {{0x00}, 0, 0, false},
        {{0x20, 0x00}, 0, 0, false},  // cut short
    };
    for (const Case& c : cases) {
        std::uint64_t v = 0;
        bool unknown = false;
        EXPECT_EQ(qxresil::readEbmlVint(c.bytes.data(), c.bytes.size(), v, unknown), c.length);
        // Length 0 is the refusal, and the outputs are not compared for it.
        if (c.length) {
            EXPECT_EQ(v, c.value);
            EXPECT_EQ(unknown, c.unknown);
        }
    }
}

TEST(MkvParsers, BlocksOfKnownTracksAndSoundGroupsOnly) {
    const qx::MkvTrackNumbers tracks = {1, 2};
    qx::MkvBlockInfo info;
    Bytes b = simpleBlock(1, 0x80, 10);
    ASSERT_TRUE(qx::parseMkvBlock(b.data(), b.size(), tracks, 1000, info));
    // The total covers ID and size too: 2 + 4 + 10 = 16 bytes.
    EXPECT_EQ(info.totalLength, static_cast<std::int64_t>(b.size()));
    EXPECT_EQ(info.track, 1);
    EXPECT_EQ(info.timecode, 0x10);
    EXPECT_FALSE(info.inGroup);
    // Unknown track, reserved flags, over the limit, cut short.
    Bytes other = simpleBlock(3, 0x80, 10);
    EXPECT_FALSE(qx::parseMkvBlock(other.data(), other.size(), tracks, 1000, info));
    Bytes reserved = simpleBlock(1, 0x10, 10);
    EXPECT_FALSE(qx::parseMkvBlock(reserved.data(), reserved.size(), tracks, 1000, info));
    EXPECT_FALSE(qx::parseMkvBlock(b.data(), b.size(), tracks, 5, info));
    // The size byte still promises 14 bytes, but 13 follow it.
    EXPECT_FALSE(qx::parseMkvBlock(b.data(), b.size() - 1, tracks, 1000, info));

    // A BlockGroup with one Block and a ReferenceBlock.
    const Bytes block = {0xA1, 0x86, 0x81, 0x00, 0x00, 0x00, 0xAA, 0xBB};
    const Bytes ref = {0xFB, 0x81, 0x01};
    // The group's size is 8 + 3 = 11, so its two children fill it exactly.
    Bytes group = cat({{0xA0, static_cast<std::uint8_t>(0x80 | (block.size() + ref.size()))}, block, ref});
    ASSERT_TRUE(qx::parseMkvBlock(group.data(), group.size(), tracks, 1000, info));
    EXPECT_TRUE(info.inGroup);
    EXPECT_TRUE(info.referenced);
    Bytes twoBlocks = cat({{0xA0, static_cast<std::uint8_t>(0x80 | (2 * block.size()))}, block, block});
    EXPECT_FALSE(qx::parseMkvBlock(twoBlocks.data(), twoBlocks.size(), tracks, 1000, info));
    // The group counts one byte more than its Block, a lone ID with no size after it.
    Bytes leftover = cat({{0xA0, static_cast<std::uint8_t>(0x80 | (block.size() + 1))}, block, {0xFB}});
    EXPECT_FALSE(qx::parseMkvBlock(leftover.data(), leftover.size(), tracks, 1000, info));
}

TEST(MkvParsers, LacingMustFitThePayload) {
    const qx::MkvTrackNumbers tracks = {1};
    qx::MkvBlockInfo info;
    // Xiph lacing (flags 0x02): 3 frames, sizes 2 and 3, then the rest.
    Bytes xiph = {0xA3, 0x80, 0x81, 0x00, 0x00, 0x82, 0x02, 0x02, 0x03, 1, 1, 2, 2, 2, 3};
    // The size byte is filled in once the array is complete: 15 bytes less the 2 of ID and size.
    // The lace count byte holds frames minus one, so 0x02 means three; sizes 2 and 3 leave 1 of
    // the 6 frame bytes for the last.
    xiph[1] = static_cast<std::uint8_t>(0x80 | (xiph.size() - 2));
    EXPECT_TRUE(qx::parseMkvBlock(xiph.data(), xiph.size(), tracks, 100, info));
    Bytes xiphLong = xiph;
    // Index 8 is the second frame's size; 48 cannot fit in 6 bytes.
    xiphLong[8] = 0x30;  // a lace larger than the payload
    EXPECT_FALSE(qx::parseMkvBlock(xiphLong.data(), xiphLong.size(), tracks, 100, info));
    // Fixed lacing (flags 0x04): 2 frames over 5 bytes does not divide.
    Bytes fixed = {0xA3, 0x80, 0x81, 0x00, 0x00, 0x84, 0x01, 1, 2, 3, 4, 5};
    fixed[1] = static_cast<std::uint8_t>(0x80 | (fixed.size() - 2));
    EXPECT_FALSE(qx::parseMkvBlock(fixed.data(), fixed.size(), tracks, 100, info));
    // Six bytes divide into two frames of 3. The size byte has to be set again, or the new byte
    // would lie outside the block.
    fixed.push_back(6);
    fixed[1] = static_cast<std::uint8_t>(0x80 | (fixed.size() - 2));
    EXPECT_TRUE(qx::parseMkvBlock(fixed.data(), fixed.size(), tracks, 100, info));
    // EBML lacing (flags 0x06): 3 frames, first 2, then +1 (3), then the rest.
    Bytes ebml = {0xA3, 0x80, 0x81, 0x00, 0x00, 0x86, 0x02, 0x82, 0xC0, 1, 1, 2, 2, 2, 3};
    ebml[1] = static_cast<std::uint8_t>(0x80 | (ebml.size() - 2));
    // 0xC0 holds 64, and taking off the bias of 63 gives +1. Frames of 2 and 3 bytes leave 1 for
    // the last.
    EXPECT_TRUE(qx::parseMkvBlock(ebml.data(), ebml.size(), tracks, 100, info));
    Bytes negative = ebml;
    negative[8] = 0x80;  // 2 + (0 - 63) is negative
    EXPECT_FALSE(qx::parseMkvBlock(negative.data(), negative.size(), tracks, 100, info));
}

TEST(MkvParsers, ClusterHeadsInfoAndWalk) {
    const qx::MkvTrackNumbers tracks = {1};
    const Bytes blocks = cat({simpleBlock(1, 0x00, 20), simpleBlock(1, 0x80, 20)});
    // The payload is 3 + 52 + 6 = 61 bytes, each block being 26 long.
    const Bytes head = clusterHead(42, 3 + blocks.size() + 6, true);
    // Four bytes of another element's ID follow, so the cluster does not end with the file.
    const Bytes file = cat({head, blocks, {0x1C, 0x53, 0xBB, 0x6B}});
    const auto reader = readerOver(file);
    EXPECT_EQ(qx::readMkvClusterHead(reader, 0), 42);
    qx::MkvClusterInfo info;
    ASSERT_TRUE(qx::readMkvClusterInfo(reader, 0, info));
    EXPECT_EQ(info.sizeLength, 8);
    EXPECT_EQ(info.payloadStart, 12);
    EXPECT_TRUE(info.hasCrc);
    EXPECT_EQ(info.crc, 0x04030201u);  // stored little-endian
    // The CRC element takes 6 bytes from payload start 12.
    EXPECT_EQ(info.afterCrc, 18);

    // Four small children before the Timestamp: not a cluster head.
    Bytes crowded = {0x1F, 0x43, 0xB6, 0x75, 0x9F, 0xA7, 0x81, 0, 0xAB, 0x81, 0, 0xEC, 0x81, 0, 0xBF, 0x81, 0, 0xE7, 0x81, 5};
    // The head declares 31 payload bytes after its 5 header bytes, so 40 bytes hold the whole
    // element and the refusal does not come from a cut buffer.
    crowded.resize(40, 0);
    EXPECT_EQ(qx::readMkvClusterHead(readerOver(crowded), 0), -1);

    // The walk reaches the payload's end; garbage stops it where it starts.
    const Bytes payload = cat({{0xBF, 0x84, 1, 2, 3, 4, 0xE7, 0x81, 42}, blocks});
    std::size_t stop = 0, last = 0;
    EXPECT_TRUE(qx::scanMkvClusterBlocks(payload.data(), payload.size(), 0, tracks, stop, last));
    EXPECT_EQ(stop, payload.size());
    Bytes damaged = payload;
    // CRC and Timestamp take 9 bytes and the first block 26, so this is offset 35.
    damaged[9 + 26] = 0x00;  // the second block's ID
    EXPECT_FALSE(qx::scanMkvClusterBlocks(damaged.data(), damaged.size(), 0, tracks, stop, last));
    EXPECT_EQ(stop, 9u + 26u);
    std::int16_t tc = 0;
    // The first block's flags are 0x00; the second carries the keyframe bit 0x80.
    EXPECT_TRUE(qx::findMkvKeyframe(payload.data(), payload.size(), 0, tracks, 1, tc));

    // Backward search from the end finds the head at 0.
    std::int64_t ts = -1;
    EXPECT_EQ(qx::findMkvClusterBackward(reader, static_cast<std::int64_t>(file.size()), ts, nullptr), 0);
    EXPECT_EQ(ts, 42);
    // Nothing lies before offset 0, so the search reports -1.
    EXPECT_EQ(qx::findMkvClusterBackward(reader, 0, ts, nullptr), -1);
}

TEST(MkvParsers, PatternSearchAcrossReadsAndRangeEnd) {
    Bytes file(300000, 0);
    const std::uint8_t pattern[4] = {0x1F, 0x43, 0xB6, 0x75};
    // Straddles the first read's end (64 KiB).
    std::memcpy(&file[65534], pattern, 4);
    // A second copy, well past the first, gives later searches something to find.
    std::memcpy(&file[200000], pattern, 4);
    const auto reader = readerOver(file);
    std::int64_t found = -1;
    ASSERT_TRUE(qxresil::findPatternForward(reader, 0, 300000, pattern, found, nullptr, nullptr));
    EXPECT_EQ(found, 65534);
    // Starting one byte into the first copy must skip it and go on to the next.
    ASSERT_TRUE(qxresil::findPatternForward(reader, 65535, 300000, pattern, found, nullptr, nullptr));
    EXPECT_EQ(found, 200000);
    // A pattern that would end beyond `end` is not found.
    EXPECT_FALSE(qxresil::findPatternForward(reader, 199000, 200003, pattern, found, nullptr, nullptr));
    // With a cache, a second search inside the window reads nothing.
    qxresil::PatternSearchCache cache;
    std::int64_t reads = 0;
    const auto counting = readerOver(file, &reads);
    ASSERT_TRUE(qxresil::findPatternForward(counting, 150000, 300000, pattern, found, nullptr, &cache));
    const std::int64_t before = reads;
    // The start and end differ from the first search; the equal read count below shows that the
    // cache, not the reader, supplied the bytes.
    ASSERT_TRUE(qxresil::findPatternForward(counting, 199999, 250000, pattern, found, nullptr, &cache));
    EXPECT_EQ(found, 200000);
    EXPECT_EQ(reads, before);
    // Aborted before the first read.
    const std::function<bool()> stop = [] { return true; };
    EXPECT_FALSE(qxresil::findPatternForward(reader, 0, 300000, pattern, found, &stop, nullptr));
}

TEST(MkvParsers, TracksOfARealFile) {
    const Bytes file = brimlo::testing::readFile(brimlo::testing::fixturePath("h264_flac.mkv"));
    const auto reader = readerOver(file);
    const auto size = static_cast<std::int64_t>(file.size());
    const qx::MkvTrackNumbers numbers = qx::readMkvTrackNumbers(reader, size, nullptr);
    EXPECT_EQ(numbers, (qx::MkvTrackNumbers{1, 2}));
    // The start value fails the check for a positive offset below unless the call stores one.
    std::int64_t firstCluster = -2;
    const auto tracks = qx::readMkvTracks(reader, size, nullptr, &firstCluster);
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[0].type, 1u);
    ASSERT_GT(firstCluster, 0);
    EXPECT_GE(qx::readMkvClusterHead(reader, firstCluster), 0);
    // Every cluster of the file walks to its end.
    std::int64_t at = firstCluster;
    int clusters = 0;
    while (at + 8 < size) {
        qx::MkvClusterInfo info;
        // An element that does not read as a Cluster ends the loop, and so does an unknown size,
        // which gives no next offset.
        if (!qx::readMkvClusterInfo(reader, at, info) || info.unknownSize) break;
        std::size_t stop = 0, last = 0;
        // This has to come before the scan, which takes a raw pointer and length into the file
        // bytes; a larger size would let it read beyond them.
        ASSERT_LE(info.payloadStart + info.size, size);
        EXPECT_TRUE(qx::scanMkvClusterBlocks(file.data() + info.payloadStart, static_cast<std::size_t>(info.size), 0,
                                             numbers, stop, last));
        ++clusters;
        at = info.payloadStart + info.size;
    }
    // The loop can end without scanning anything, so this makes sure at least one cluster was
    // walked.
    EXPECT_GE(clusters, 1);
}

}  // namespace
