// The EBML readers over a real Matroska file and over hand-made elements.
#include "io/EbmlReader.hpp"

#include "io/AsfPayloadCount.hpp"

#include "brimlo/testing/BytesReader.hpp"
#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace {

using brimlo::testing::readerOver;

// Runs the EBML header and child readers over a Matroska clip and over short byte arrays. The clip
// test chains reads: each element's payload offset plus size gives the start of the next, until
// the Tracks payload goes to the child parser straight from the loaded bytes. The second test
// feeds headers that are unsized, malformed, short or out of range, then an entry whose child
// overruns it.
TEST(EbmlReader, TracksOfAMatroskaClip) {
    const auto bytes = brimlo::testing::readFile(brimlo::testing::fixturePath("h264_srt_ass.mkv"));
    const qx::PositionalReader reader = readerOver(bytes);
    qxresil::EbmlHeader ebml, segment, element;
    ASSERT_TRUE(qxresil::readEbmlHeaderAt(reader, 0, 8, ebml));
    EXPECT_EQ(ebml.id, 0x1A45DFA3u);
    ASSERT_TRUE(qxresil::readEbmlHeaderAt(reader, ebml.payloadOffset + ebml.payloadSize, 8, segment));
    EXPECT_EQ(segment.id, 0x18538067u);

    std::vector<qxresil::MkvTrackRecord> tracks;
    std::int64_t at = segment.payloadOffset;
    // The bound of 64 keeps a bad chain of sizes finite; if Tracks is not reached, the list stays
    // empty and the count check below fails.
    for (int i = 0; i < 64 && qxresil::readEbmlHeaderAt(reader, at, 8, element); ++i) {
        if (element.id == 0x1654AE6B) {  // Tracks
            ASSERT_FALSE(element.unknownSize);
            qxresil::parseEbmlChildren(tracks, bytes.data() + element.payloadOffset,
                                       static_cast<std::size_t>(element.payloadSize));
            break;
        }
        // An element of unknown size gives no offset for its next sibling, so the walk cannot go
        // on past it.
        ASSERT_FALSE(element.unknownSize);
        at = element.payloadOffset + element.payloadSize;
    }
    ASSERT_EQ(tracks.size(), 4u);
    EXPECT_EQ(tracks[0].number, 1u);
    EXPECT_EQ(tracks[0].type, 1u);
    EXPECT_EQ(tracks[0].codecId, "V_MPEG4/ISO/AVC");
    EXPECT_EQ(tracks[0].pixelWidth, 320u);
    EXPECT_EQ(tracks[0].pixelHeight, 240u);
    EXPECT_EQ(tracks[1].type, 2u);
    EXPECT_EQ(tracks[1].codecId, "A_AAC");
    EXPECT_EQ(tracks[1].channels, 2u);
    EXPECT_EQ(tracks[1].samplingFrequency, 48000.0);
    EXPECT_EQ(tracks[2].type, 17u);
    EXPECT_EQ(tracks[2].codecId, "S_TEXT/UTF8");
    EXPECT_EQ(tracks[3].codecId, "S_TEXT/ASS");
    // The + 1 turns less-than into at-most: entries may touch but not overlap.
    EXPECT_LT(tracks[0].entryEnd, tracks[1].entryOffset + 1);

    // A payload cut inside the third entry keeps the two whole ones.
    std::vector<qxresil::MkvTrackRecord> cut;
    // The loop left through its break, so element still describes Tracks. The third entry's offset
    // counts from the payload start and so serves as a length.
    qxresil::parseEbmlChildren(cut, bytes.data() + element.payloadOffset, tracks[2].entryOffset + 5);
    EXPECT_EQ(cut.size(), 2u);
}

TEST(EbmlReader, HeaderEdgeCases) {
    // A Cluster of unknown size.
    const std::vector<std::uint8_t> unknown = {0x1F, 0x43, 0xB6, 0x75, 0x01, 0xFF, 0xFF, 0xFF,
                                               0xFF, 0xFF, 0xFF, 0xFF, 0,    0,    0,    0};
    qxresil::EbmlHeader h;
    ASSERT_TRUE(qxresil::readEbmlHeaderAt(readerOver(unknown), 0, 8, h));
    EXPECT_EQ(h.id, 0x1F43B675u);
    EXPECT_TRUE(h.unknownSize);
    // Four ID bytes and eight size bytes.
    EXPECT_EQ(h.payloadOffset, 12);

    const std::vector<std::uint8_t> noId = {0x00, 0x81, 0, 0, 0, 0, 0, 0};
    EXPECT_FALSE(qxresil::readEbmlHeaderAt(readerOver(noId), 0, 8, h));
    // 0xAE is a whole one-byte ID, but a size starting with 0x00 has no length marker.
    const std::vector<std::uint8_t> noSize = {0xAE, 0x00, 0, 0, 0, 0, 0, 0};
    EXPECT_FALSE(qxresil::readEbmlHeaderAt(readerOver(noSize), 0, 8, h));
    const std::vector<std::uint8_t> shortRead = {0xAE, 0x81, 0x01};
    EXPECT_FALSE(qxresil::readEbmlHeaderAt(readerOver(shortRead), 0, 8, h));  // below the minimum
    EXPECT_TRUE(qxresil::readEbmlHeaderAt(readerOver(shortRead), 0, 2, h));
    EXPECT_EQ(h.payloadSize, 1);
    EXPECT_FALSE(qxresil::readEbmlHeaderAt(readerOver(shortRead), 5, 1, h));  // past the end

    // A child claiming more than its parent ends its entry without reading past it.
    const std::uint8_t entry[] = {0xAE, 0x84, 0xD7, 0x88, 0x01, 0x02};
    std::vector<qxresil::MkvTrackRecord> tracks;
    // The entry holds 4 bytes; its child's header takes 2 and claims 8 more where 2 remain.
    qxresil::parseEbmlChildren(tracks, entry, sizeof entry);
    ASSERT_EQ(tracks.size(), 1u);
    EXPECT_EQ(tracks[0].number, 0u);
    EXPECT_TRUE(qxresil::planAsfPayloadCount(readerOver(unknown), 16, 0, 16).empty());
}

}  // namespace
