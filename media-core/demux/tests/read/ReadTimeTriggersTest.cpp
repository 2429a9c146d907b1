// The decisions of the read-time repair triggers, on their own.
#include "demux/ReadTimeTriggers.hpp"

#include "brimlo/testing/BytesReader.hpp"
#include "io/AsfPackets.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(ReadTimeTriggers, Mpeg2SequenceHeaderCheckedOnce) {
    const std::vector<std::uint8_t> zeroWidth = {0, 0, 1, 0xB3, 0x00, 0x00, 0xF0, 0x13, 0, 0, 0, 0};
    const std::vector<std::uint8_t> sound = {0, 0, 1, 0xB3, 0x14, 0x00, 0xF0, 0x13, 0, 0, 0, 0};
    const std::vector<std::uint8_t> picture = {0, 0, 1, 0x00, 0x00, 0x08, 0, 0, 0, 0, 0, 0};
    qx::Mpeg2SequenceCheck a;
    EXPECT_TRUE(qx::noteMpeg2VideoPacket(a, zeroWidth.data(), zeroWidth.size(), true));
    EXPECT_TRUE(a.done);
    EXPECT_FALSE(qx::noteMpeg2VideoPacket(a, zeroWidth.data(), zeroWidth.size(), true));  // once only
    qx::Mpeg2SequenceCheck b;
    EXPECT_FALSE(qx::noteMpeg2VideoPacket(b, sound.data(), sound.size(), true));
    EXPECT_TRUE(b.done);
    // Eight packets without a header end the check.
    qx::Mpeg2SequenceCheck c;
    for (int i = 0; i < 7; ++i) EXPECT_FALSE(qx::noteMpeg2VideoPacket(c, picture.data(), picture.size(), true));
    EXPECT_FALSE(c.done);
    EXPECT_FALSE(qx::noteMpeg2VideoPacket(c, picture.data(), picture.size(), true));
    EXPECT_TRUE(c.done);
    qx::Mpeg2SequenceCheck d;
    EXPECT_FALSE(qx::noteMpeg2VideoPacket(d, zeroWidth.data(), zeroWidth.size(), false));
    EXPECT_TRUE(d.done);
}

TEST(ReadTimeTriggers, AviIndexFindings) {
    const std::vector<qx::AviIndexView> index = {
        {1000, 2048, 0}, {4000, 4096, 40000}, {9000, 2048, 80000}, {12000, 2048, 120000}};
    // The size named at the packet's position differs: index size first.
    std::int32_t cursor = -1;
    auto f = qx::checkAviIndexEntry(index, cursor, 1, 4008, 2048);
    EXPECT_TRUE(f.found);
    EXPECT_EQ(f.targetUs, -1);
    EXPECT_EQ(f.text, "同位置长度不同（索引 4096 vs 包 2048）");
    EXPECT_EQ(cursor, 2);
    // A consistent chunk advances the cursor silently.
    f = qx::checkAviIndexEntry(index, cursor, 2, 9008, 2048);
    EXPECT_FALSE(f.found);
    EXPECT_EQ(cursor, 3);
    // The index names a chunk that was never delivered.
    f = qx::checkAviIndexEntry(index, cursor, 3, 20008, 100);
    EXPECT_TRUE(f.found);
    EXPECT_EQ(f.targetUs, 120000);
    EXPECT_EQ(f.text, "索引条目@12000 未交付（本包@20000）");
    EXPECT_EQ(cursor, -1);
    // A packet before the cursor's entry: nothing wrong yet.
    cursor = 3;
    EXPECT_FALSE(qx::checkAviIndexEntry(index, cursor, 3, 11000, 100).found);
    EXPECT_EQ(cursor, 3);
}

// A chunk split into frames by a parser: its length field against the entry
// at its position only; entries passed over (chunks smaller than a frame
// start no frame) are no finding.
TEST(ReadTimeTriggers, AviParsedChunkFindings) {
    const std::vector<qx::AviIndexView> index = {{1000, 384, -1}, {1400, 0, -1}, {4000, 384, -1}};
    const struct Case {
        std::int64_t pos, chunkLength;
        bool found;
        std::int64_t entrySize;
        bool overruns;  // reaches the stream's next chunk
    } cases[] = {
        {1008, 384, false, 384, false},      // as the index says
        {1008, 1600000, true, 384, true},    // a length swallowing the rest of the file
        {1008, 393, true, 384, true},        // up to the next chunk's header
        {1008, 392, true, 384, false},       // longer, but short of the next chunk
        {1008, 200, true, 384, false},       // shorter
        {4000, 384, false, 384, false},      // the entry names the data, not the header
        {4000, 9000, true, 384, false},      // the stream's last chunk: no next to overrun
        {1408, 999, false, 0, false},        // an entry without a length says nothing
        {2008, 384, false, -1, false},       // no entry there: nothing to compare with
    };
    for (const Case& c : cases) {
        std::int64_t entrySize = 7;
        const qx::AviIndexFinding f = qx::checkAviParsedChunk(index, c.pos, c.chunkLength, entrySize);
        EXPECT_EQ(f.found, c.found) << c.pos << " " << c.chunkLength;
        EXPECT_EQ(f.overrunsNextEntry, c.overruns) << c.pos << " " << c.chunkLength;
        EXPECT_EQ(entrySize, c.entrySize) << c.pos << " " << c.chunkLength;
        EXPECT_EQ(f.targetUs, -1);
    }
    std::int64_t entrySize = -1;
    EXPECT_EQ(qx::checkAviParsedChunk(index, 1008, 1600000, entrySize).text,
              "同位置 chunk 长度与索引不同（索引 384 vs chunk 1600000）");
}

TEST(ReadTimeTriggers, AsfPacketsJudged) {
    struct Case {
        std::int64_t pos, last, dataStart;
        bool judged;
    };
    const Case cases[] = {
        {5000, -1, 5000, true},    // the first data packet
        {4999, -1, 5000, false},   // inside the header
        {0, -1, 5000, false},
        {8200, 8200, 5000, false},  // the packet judged last
        {8200, 5000, 5000, true},
        {-1, -1, -1, false},        // no position
        {0, -1, -1, true},          // the header said nothing: every position
    };
    for (const Case& c : cases)
        EXPECT_EQ(qx::asfPacketToJudge(c.pos, c.last, c.dataStart), c.judged) << c.pos << " " << c.last << " " << c.dataStart;
}

// Where the first data packet lies, from the Header Object's size and the
// Data Object's GUID after it.
TEST(ReadTimeTriggers, AsfFirstPacketOffset) {
    auto file = [](std::uint64_t headerSize, bool dataGuid, std::size_t length) {
        std::vector<std::uint8_t> b(length, 0);
        std::copy(qxresil::kAsfHeaderGuid.begin(), qxresil::kAsfHeaderGuid.end(), b.begin());
        for (int i = 0; i < 8; ++i) b[16 + i] = static_cast<std::uint8_t>(headerSize >> (8 * i));
        if (dataGuid && headerSize + 16 <= length)
            std::copy(qxresil::kAsfDataGuid.begin(), qxresil::kAsfDataGuid.end(), b.begin() + static_cast<long>(headerSize));
        return b;
    };
    struct Case {
        std::uint64_t headerSize;
        bool dataGuid;
        std::size_t length;
        std::int64_t want;
    };
    const Case cases[] = {
        {100, true, 400, 150},
        {30, true, 200, 80},           // the smallest Header Object
        {100, false, 400, -1},         // no Data Object after it
        {29, true, 400, -1},           // shorter than its own fields
        {100, true, 149, -1},          // the Data Object's header cut off
        {(16u << 20) + 1, true, 400, -1},  // larger than any header believed
    };
    for (const Case& c : cases) {
        const auto bytes = file(c.headerSize, c.dataGuid, c.length);
        EXPECT_EQ(qxresil::asfFirstPacketOffset(brimlo::testing::readerOver(bytes), static_cast<std::int64_t>(bytes.size())),
                  c.want)
            << c.headerSize << " " << c.length;
    }
    std::vector<std::uint8_t> notAsf(400, 0);
    EXPECT_EQ(qxresil::asfFirstPacketOffset(brimlo::testing::readerOver(notAsf), 400), -1);
}

TEST(ReadTimeTriggers, AsfStartAndDeliveryJumps) {
    EXPECT_EQ(qx::asfExpectedStart(-1, 3200, 500), -1);
    EXPECT_EQ(qx::asfExpectedStart(500, 3200, 500), 3700);
    EXPECT_EQ(qx::asfExpectedStart(100, 200, 5000), 5000);
    EXPECT_TRUE(qx::deliveryJumped(1000, 1000 + 300000, 262144));
    EXPECT_FALSE(qx::deliveryJumped(1000, 1000 + 200000, 262144));
    EXPECT_FALSE(qx::deliveryJumped(-1, 900000, 262144));
    EXPECT_TRUE(qx::deliveryJumped(1000, 1027, 27));  // Ogg: one page header
}

}  // namespace
