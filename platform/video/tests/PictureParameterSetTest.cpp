// The picture parameter set header reader: the identifiers and leading flags
// of real parameter sets of the corpus, and the ranges and cuts it refuses.
#include "TestMedia.hpp"
#include "platform/PictureParameterSet.hpp"

#include <gtest/gtest.h>

namespace {

using videotest::Bytes;

TEST(PictureParameterSet, CorpusStreams) {
    struct Case {
        const char* fixture;
        std::size_t index;  // which PPS of the file
        bool hevc;
        bool entropyCodingMode;
    };
    // The High-profile streams code with CABAC, the Baseline one with CAVLC.
    const Case cases[] = {{"h264.h264", 0, false, true},
                          {"paramchange.h264", 0, false, true},
                          {"paramchange.h264", 1, false, false},
                          {"hevc.hevc", 0, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fixture << " " << c.index);
        const std::vector<Bytes> all = videotest::annexBUnitsOfType(c.fixture, c.hevc, c.hevc ? 34 : 8);
        ASSERT_GT(all.size(), c.index);
        const Bytes& pps = all[c.index];
        const auto h = c.hevc ? platform::parseHevcPictureParameterSetHeader(pps)
                              : platform::parseH264PictureParameterSetHeader(pps);
        ASSERT_TRUE(h);
        EXPECT_TRUE(h->flagsRead);
        EXPECT_EQ(h->ppsId, 0u);
        EXPECT_EQ(h->spsId, 0u);
        EXPECT_EQ(h->entropyCodingMode, c.entropyCodingMode);
        if (!c.hevc) {
            EXPECT_EQ(h->entropyCodingModeBit, 2u);  // after two one-bit codes
            EXPECT_EQ(h->numSliceGroupsMinus1, 0u);
        }
        // A PPS is not read as the other codec's.
        EXPECT_FALSE(c.hevc ? platform::parseH264PictureParameterSetHeader(pps)
                            : platform::parseHevcPictureParameterSetHeader(pps));
    }
}

TEST(PictureParameterSet, RangesAndCuts) {
    struct Case {
        const char* what;
        Bytes unit;
        bool hevc;
        bool ok;
        bool flagsRead;
    };
    const Case cases[] = {
        // ue(255) is 00000000 100000000: the largest H.264 pps id.
        {"H.264 pps id 255", {0x68, 0x00, 0x80, 0x6C}, false, true, true},
        {"H.264 pps id 256", {0x68, 0x00, 0x80, 0xEC}, false, false, false},
        // pps id 0, then ue(32) = 00000 100001 for the sps id.
        {"H.264 sps id 32", {0x68, 0x82, 0x1B}, false, false, false},
        {"H.264 ids without flags", {0x68, 0xC0}, false, true, false},
        // ue(64) = 000000 1000001: one past the HEVC pps ids.
        {"HEVC pps id 64", {0x44, 0x01, 0x02, 0x0C, 0x10}, true, false, false},
        // pps id 0, sps id ue(16) = 0000 10001.
        {"HEVC sps id 16", {0x44, 0x01, 0x84, 0x41}, true, false, false},
        {"HEVC header only", {0x44, 0x01}, true, false, false},
        // pps id ue(3) = 00100, sps id 0, two flags: the extra-bits field is cut.
        {"HEVC ids without flags", {0x44, 0x01, 0x24}, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto h = c.hevc ? platform::parseHevcPictureParameterSetHeader(c.unit)
                              : platform::parseH264PictureParameterSetHeader(c.unit);
        ASSERT_EQ(h.has_value(), c.ok);
        if (h) {
            EXPECT_EQ(h->flagsRead, c.flagsRead);
        }
    }
}

}  // namespace
