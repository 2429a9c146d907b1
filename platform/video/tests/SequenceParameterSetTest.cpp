// The sequence parameter set reader: displayed sizes of H.264 and HEVC
// sequence parameter sets (cropping and conformance windows), the fields of a
// configuration record and the VUI timing behind the whole SPS syntax.
// Hand-written parameter sets cover the syntax the encoders of the corpus
// leave out; the corpus's own parameter sets check the reader against real
// streams.
#include "TestMedia.hpp"
#include "platform/SequenceParameterSet.hpp"

#include "brimlo/testing/NalWriter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace {

using platform::parseH264SequenceParameterSet;
using platform::parseHevcSequenceParameterSet;
using videotest::Bytes;

using brimlo::testing::NalWriter;

// The defaults describe 1920 x 1088 coded samples, 120 x 16 by 68 x 16. The test table fills this
// struct by position, so reordering the fields would silently change its cases. Crop values are in
// the units of the bitstream, not in samples.
struct H264Sps {
    int profile = 66;
    int chromaFormat = 1;
    int widthInMbs = 120, heightInMapUnits = 68;
    bool frameMbsOnly = true;
    int cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
    std::uint32_t numUnitsInTick = 0, timeScale = 0;  // VUI timing when set
};

// Writes the fields in bitstream order. Nothing in the stream marks where a field starts, so one
// bit too many or too few shifts everything a reader finds after it.
Bytes h264Sps(const H264Sps& s) {
    NalWriter w;
    w.bits(static_cast<std::uint64_t>(s.profile), 8).bits(0, 8).bits(40, 8).ue(0);
    // Only profile 100 carries the chroma format among the profiles used here. With 66 the field
    // is left out whatever chromaFormat says, and the reader has to assume 4:2:0.
    if (s.profile == 100) {
        w.ue(static_cast<std::uint32_t>(s.chromaFormat));
        if (s.chromaFormat == 3) w.bits(0, 1);
        w.ue(0).ue(0).bits(0, 1).bits(0, 1);  // bit depths, bypass, no scaling matrix
    }
    w.ue(0).ue(2).ue(1).bits(0, 1);  // frame_num, POC type 2, one reference, no gaps
    // Both sizes are stored less one: 120 macroblocks are written as 119. In field coding a map
    // unit spans two macroblock rows, so 34 units make 68 rows.
    w.ue(static_cast<std::uint32_t>(s.widthInMbs - 1)).ue(static_cast<std::uint32_t>(s.heightInMapUnits - 1));
    w.bits(s.frameMbsOnly ? 1 : 0, 1);
    if (!s.frameMbsOnly) w.bits(0, 1);
    w.bits(1, 1);
    // With all four offsets at zero the window is left out altogether, which gives the uncropped
    // cases a stream without crop fields.
    const bool crop = s.cropLeft || s.cropRight || s.cropTop || s.cropBottom;
    w.bits(crop ? 1 : 0, 1);
    if (crop) {
        w.ue(static_cast<std::uint32_t>(s.cropLeft)).ue(static_cast<std::uint32_t>(s.cropRight));
        w.ue(static_cast<std::uint32_t>(s.cropTop)).ue(static_cast<std::uint32_t>(s.cropBottom));
    }
    // Either value alone is enough to write the VUI. The zero-scale check depends on this:
    // numUnitsInTick stays 1001, so the timing fields are in the stream and the reader must reject
    // their value.
    const bool timing = s.numUnitsInTick || s.timeScale;
    w.bits(timing ? 1 : 0, 1);  // vui_parameters_present_flag
    if (timing) {
        w.bits(1, 1).bits(1, 8);             // aspect ratio 1:1
        w.bits(0, 1).bits(0, 1).bits(0, 1);  // no overscan, video signal or chroma location
        w.bits(1, 1).bits(s.numUnitsInTick, 32).bits(s.timeScale, 32).bits(1, 1);  // timing, fixed rate
        w.bits(0, 1).bits(0, 1).bits(0, 1).bits(0, 1);  // no HRD, no picture structure, no restriction
    }
    return w.unit({0x67});
}

TEST(SequenceParameterSet, H264CroppingTable) {
    struct Case {
        const char* what;
        H264Sps sps;
        bool ok;
        int width, height;
    };
    // Crop units depend on chroma format and field coding. In 4:2:0 frames 4 rows mean 8 samples,
    // 1088 - 8 = 1080; in field coding the unit doubles, so 2 means 8 as well. The refused crops
    // leave nothing to show: 16 columns of two samples use up a 32-sample width, and 40 + 40 rows
    // go far beyond it.
    const std::vector<Case> cases{
        {"1080p: 120 x 68 macroblocks, 4 crop rows of 4:2:0", {66, 1, 120, 68, true, 0, 0, 0, 4}, true, 1920, 1080},
        {"no cropping", {66, 1, 20, 15, true, 0, 0, 0, 0}, true, 320, 240},
        {"4:4:4 crops in single samples", {100, 3, 20, 15, true, 1, 3, 2, 0}, true, 316, 238},
        {"4:2:2 crops columns by two, rows by one", {100, 2, 20, 15, true, 1, 0, 0, 3}, true, 318, 237},
        {"monochrome", {100, 0, 20, 15, true, 2, 0, 0, 2}, true, 318, 238},
        {"field coding doubles the rows and the crop unit", {66, 1, 120, 34, false, 0, 0, 0, 2}, true, 1920, 1080},
        {"1024 macroblocks wide", {66, 1, 1024, 10, true, 0, 0, 0, 0}, true, 16384, 160},
        {"1025 macroblocks wide", {66, 1, 1025, 10, true, 0, 0, 0, 0}, false, 0, 0},
        {"cropped away entirely", {66, 1, 2, 2, true, 16, 0, 0, 0}, false, 0, 0},
        {"crop past the picture", {66, 1, 2, 2, true, 0, 0, 40, 40}, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes sps = h264Sps(c.sps);
        const auto info = parseH264SequenceParameterSet(sps);
        ASSERT_EQ(info.has_value(), c.ok);
        // A refused set has no info to look into, so the field checks must be skipped.
        if (!c.ok) continue;
        EXPECT_EQ(info->width, c.width);
        EXPECT_EQ(info->height, c.height);
        EXPECT_EQ(info->codedWidth, 16 * c.sps.widthInMbs);
        // The parsed crop values are in samples, unlike those in the table, so shown and cropped
        // parts add up to the coded size, as in 1080 + 8 = 1088.
        EXPECT_EQ(info->width + info->cropLeft + info->cropRight, info->codedWidth);
        EXPECT_EQ(info->height + info->cropTop + info->cropBottom, info->codedHeight);
        EXPECT_EQ(info->frameMbsOnly, c.sps.frameMbsOnly);
        EXPECT_FALSE(info->vuiPresent);
        EXPECT_FALSE(info->timingPresent);
    }
}

TEST(SequenceParameterSet, H264VuiTiming) {
    H264Sps s;
    s.numUnitsInTick = 1001;
    s.timeScale = 60000;
    const auto info = parseH264SequenceParameterSet(h264Sps(s));
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->vuiRead);
    EXPECT_TRUE(info->timingPresent);
    EXPECT_EQ(info->numUnitsInTick, 1001u);
    EXPECT_EQ(info->timeScale, 60000u);
    EXPECT_TRUE(info->fixedFrameRate);
    EXPECT_FALSE(info->hrdPresent);

    // The geometry stands without the VUI: a cut inside it leaves the size
    // and drops the timing.
    Bytes cut = h264Sps(s);
    // The last six bytes reach back into the timing values, while the size fields lie well before
    // the cut and stay whole.
    cut.resize(cut.size() - 6);
    const auto partial = parseH264SequenceParameterSet(cut);
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->width, 1920);
    EXPECT_FALSE(partial->timingPresent);
    EXPECT_FALSE(partial->vuiRead);

    s.timeScale = 0;  // a zero scale is no timing
    EXPECT_FALSE(parseH264SequenceParameterSet(h264Sps(s))->timingPresent);
}

// The defaults give 1920 x 1088 coded samples in 4:2:0 with two sub-layers; confBottom 4 crops 8
// rows to 1080. A confBottom of zero leaves the conformance window out, and bitDepthMinus8 serves
// luma and chroma alike.
struct HevcSps {
    int maxSubLayersMinus1 = 1;
    int chromaFormat = 1;
    int width = 1920, height = 1088;
    std::uint32_t confBottom = 4;
    int bitDepthMinus8 = 0;
    bool vui = true;
    bool timing = true;
    std::uint32_t numUnitsInTick = 1001, timeScale = 60000;
    std::uint32_t shortTermSets = 3;
    std::function<void(NalWriter&)> truncateAfterSize;  // replaces everything after the size when set
};

// An SPS exercising sub-layer profiles, scaling lists, PCM, inter-predicted
// reference picture sets, long-term pictures and a full VUI up to its timing.
Bytes hevcSps(const HevcSps& s) {
    NalWriter w;
    w.bits(0, 4).bits(static_cast<std::uint64_t>(s.maxSubLayersMinus1), 3).bits(1, 1);
    // These fields fill twelve bytes: 0x01, four from 0x60000000, 0x90, five zeros and the level
    // 93. The record test reads them back at indexes 0, 1, 5 and 11.
    w.bits(0x01, 8).bits(0x60000000, 32).bits(0x90, 8).bits(0, 32).bits(0, 8).bits(93, 8);  // general profile, tier,
                                                                                            // level
    for (int i = 0; i < s.maxSubLayersMinus1; ++i) w.bits(1, 1).bits(1, 1);
    // The presence flags are padded to eight pairs as soon as there is a sub-layer below the
    // highest. With maxSubLayersMinus1 at 1, one real pair and seven padding pairs make 16 bits;
    // at 0 neither is written.
    if (s.maxSubLayersMinus1 > 0)
        for (int i = s.maxSubLayersMinus1; i < 8; ++i) w.bits(0, 2);
    // Both presence flags were set, so each lower sub-layer brings 88 bits of profile and 8 of
    // level, twelve bytes in all.
    for (int i = 0; i < s.maxSubLayersMinus1; ++i) w.bits(0x01600000, 32).bits(0, 32).bits(0, 24).bits(90, 8);
    w.ue(0).ue(static_cast<std::uint32_t>(s.chromaFormat));
    if (s.chromaFormat == 3) w.bits(0, 1);
    w.ue(static_cast<std::uint32_t>(s.width)).ue(static_cast<std::uint32_t>(s.height));
    w.bits(s.confBottom ? 1 : 0, 1);
    // Only the bottom offset varies. It counts chroma rows, so 4 means 8 luma rows in 4:2:0 but 4
    // in 4:2:2.
    if (s.confBottom) w.ue(0).ue(0).ue(0).ue(s.confBottom);
    w.ue(static_cast<std::uint32_t>(s.bitDepthMinus8)).ue(static_cast<std::uint32_t>(s.bitDepthMinus8));
    if (s.truncateAfterSize) {
        s.truncateAfterSize(w);
        return w.unit({0x42, 0x01});
    }
    w.ue(4);       // log2_max_pic_order_cnt_lsb_minus4: 8-bit POC LSBs
    w.bits(1, 1);  // ordering info for every sub-layer
    // The loop includes its upper bound because the count is stored less one. Each triple gives
    // the buffering less one, the reorder depth and the latency; the record test expects the 4 and
    // the 2.
    for (int i = 0; i <= s.maxSubLayersMinus1; ++i) w.ue(4).ue(2).ue(0);
    // The first two values set the coding block sizes: a minimum of 8 doubled 3 times gives the 64
    // expected as ctbSize.
    w.ue(0).ue(3).ue(0).ue(3).ue(2).ue(2);  // block sizes and depths
    w.bits(1, 1).bits(1, 1);                // scaling lists present in the SPS
    for (int sizeId = 0; sizeId < 4; ++sizeId) {
        // The largest size has only matrices 0 and 3, hence the step of 3. Odd matrices are
        // predicted and even ones spelled out, so each size exercises both forms.
        for (int matrixId = 0; matrixId < 6; matrixId += sizeId == 3 ? 3 : 1) {
            if (matrixId % 2 == 1) {
                w.bits(0, 1).ue(1);  // predicted from the previous matrix
                continue;
            }
            w.bits(1, 1);
            if (sizeId > 1) w.se(8);
            // Sizes 0 to 3 would give 16, 64, 256 and 1024 coefficients, but at most 64 are coded.
            // The two capped sizes carry a separate DC value first.
            const int coefficients = std::min(64, 1 << (4 + (sizeId << 1)));
            // The values cycle through -1, 0 and 1, so signed codes of different lengths appear.
            for (int i = 0; i < coefficients; ++i) w.se(i % 3 - 1);
        }
    }
    w.bits(1, 1).bits(1, 1);                                    // AMP, SAO
    w.bits(1, 1).bits(7, 4).bits(7, 4).ue(0).ue(1).bits(0, 1);  // PCM
    w.ue(s.shortTermSets);
    // The count is written as given, but at most 64 sets follow. With 65, the reader has to give
    // up on the count itself and still keep the size it has already read.
    for (std::uint32_t i = 0; i < s.shortTermSets && i < 64; ++i) {
        if (i == 0) {
            w.ue(2).ue(1);  // two before, one after
            // Each distance is stored less one, relative to the picture before it in its
            // direction: 0 and 1 give -1 and -3, and the last 0 gives +1.
            w.ue(0).bits(1, 1).ue(1).bits(1, 1).ue(0).bits(1, 1);
        } else if (i == 1) {
            w.bits(1, 1).bits(0, 1).ue(0);  // predicted from set 0 (3 pictures): 4 entries
            // An entry takes one bit when its picture is used and a second bit when it is not. The
            // four entries read 1, 01, 1, 00, so a reader that took one bit for each would lose
            // its place.
            w.bits(1, 1).bits(0, 1).bits(1, 1).bits(1, 1).bits(0, 1).bits(0, 1);
        } else {
            w.bits(0, 1).ue(1).ue(0).ue(0).bits(1, 1);
        }
    }
    // The values 17 and 200 take 8 bits because the POC LSB length written above is 4 + 4.
    // Changing that length means changing these widths too.
    w.bits(1, 1).ue(2).bits(17, 8).bits(1, 1).bits(200, 8).bits(0, 1);  // two long-term pictures
    w.bits(1, 1).bits(1, 1);                                            // temporal MVP, strong intra smoothing
    w.bits(s.vui ? 1 : 0, 1);
    if (s.vui) {
        w.bits(1, 1).bits(255, 8).bits(4, 16).bits(3, 16);                 // extended SAR
        w.bits(1, 1).bits(0, 1);                                           // overscan
        w.bits(1, 1).bits(5, 3).bits(0, 1).bits(1, 1).bits(0x010101, 24);  // video signal, colour description
        w.bits(1, 1).ue(0).ue(0);                                          // chroma location
        w.bits(0, 1).bits(0, 1).bits(0, 1);
        // This window must not affect the displayed size: the tests expect 1080 rows from the
        // conformance window alone, despite the offset of 2 here.
        w.bits(1, 1).ue(0).ue(0).ue(0).ue(2);  // default display window
        w.bits(s.timing ? 1 : 0, 1);
        if (s.timing) w.bits(s.numUnitsInTick, 32).bits(s.timeScale, 32).bits(0, 1);
        w.bits(0, 1);  // no bitstream restriction
    }
    w.bits(0, 1);  // no extension
    return w.unit({0x42, 0x01});
}

TEST(SequenceParameterSet, HevcFieldsOfARecord) {
    const Bytes sps = hevcSps({});
    const auto info = parseHevcSequenceParameterSet(sps);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->spsId, 0);
    EXPECT_EQ(info->maxSubLayers, 2);
    EXPECT_TRUE(info->temporalIdNesting);
    EXPECT_EQ(info->generalProfileTierLevel[0], 0x01);
    EXPECT_EQ(info->generalProfileTierLevel[1], 0x60);
    EXPECT_EQ(info->generalProfileTierLevel[5], 0x90);
    EXPECT_EQ(info->generalProfileTierLevel[11], 93);
    EXPECT_EQ(info->profile, 1);
    EXPECT_EQ(info->level, 93);
    EXPECT_TRUE(info->progressiveFramesOnly(true));
    EXPECT_EQ(info->chromaFormat, 1);
    EXPECT_EQ(info->codedWidth, 1920);
    EXPECT_EQ(info->codedHeight, 1088);
    EXPECT_EQ(info->cropBottom, 8);
    EXPECT_EQ(info->bitDepthLuma, 8);
    EXPECT_EQ(info->log2MaxPocLsb, 8);
    EXPECT_EQ(info->maxDecPicBufferingMinus1, 4u);
    EXPECT_EQ(info->maxNumReorderPics, 2u);
    EXPECT_EQ(info->ctbSize, 64);

    HevcSps tenBit;
    tenBit.bitDepthMinus8 = 2;
    // A single sub-layer also drops the presence flags and their padding, so the bit depth is read
    // from a different position.
    tenBit.maxSubLayersMinus1 = 0;
    const auto info10 = parseHevcSequenceParameterSet(hevcSps(tenBit));
    ASSERT_TRUE(info10);
    EXPECT_EQ(info10->bitDepthLuma, 10);
    EXPECT_EQ(info10->bitDepthChroma, 10);

    // A depth of 8 + 9 = 17 bits must be refused. The width 16392 is a multiple of the 8-sample
    // minimum block, so its size is the only reason to refuse it.
    HevcSps deep, huge;
    deep.bitDepthMinus8 = 9;
    huge.width = 16392;
    EXPECT_FALSE(parseHevcSequenceParameterSet(hevcSps(deep)));
    EXPECT_FALSE(parseHevcSequenceParameterSet(hevcSps(huge)));
    // Fifteen bytes hold no more than the two-byte header, the sub-layer byte and the general
    // profile, so the cut comes before the size.
    EXPECT_FALSE(parseHevcSequenceParameterSet(Bytes(sps.begin(), sps.begin() + 15)));
}

TEST(SequenceParameterSet, HevcConformanceWindow) {
    struct Case {
        const char* what;
        int chroma, width, height;
        std::uint32_t bottom;
        bool ok;
        int displayWidth, displayHeight;
    };
    // The last case guards the arithmetic: 0x80000010 doubled in 32 bits wraps to 32 and would
    // leave a believable picture of 32 rows. In the case cropped away, 32 units of two rows
    // consume all 64.
    const std::vector<Case> cases{
        {"1080p 4:2:0, 8 rows cropped as 4", 1, 1920, 1088, 4, true, 1920, 1080},
        {"4:2:2 crops rows one by one", 2, 1920, 1088, 4, true, 1920, 1084},
        {"4:4:4", 3, 1920, 1088, 8, true, 1920, 1080},
        {"cropped away", 1, 64, 64, 32, false, 0, 0},
        {"height zero", 1, 64, 0, 0, false, 0, 0},
        {"window beyond 31 bits", 1, 64, 64, 0x80000010u, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HevcSps s;
        s.chromaFormat = c.chroma;
        s.width = c.width;
        s.height = c.height;
        s.confBottom = c.bottom;
        const auto info = parseHevcSequenceParameterSet(hevcSps(s));
        ASSERT_EQ(info.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(info->width, c.displayWidth);
            EXPECT_EQ(info->height, c.displayHeight);
        }
    }
    // Not an SPS: a PPS header.
    Bytes pps = hevcSps({});
    // The type is in the upper bits of the first byte: 0x44 >> 1 is 34, where an SPS has 33. The
    // rest is still a valid SPS, so the refusal must come from the header.
    pps[0] = 0x44;
    EXPECT_FALSE(parseHevcSequenceParameterSet(pps));
}

TEST(SequenceParameterSet, HevcTimingBehindTheWholeSyntax) {
    const Bytes sps = hevcSps({});
    const auto info = parseHevcSequenceParameterSet(sps);
    // The timing comes after nearly all other fields, so reading exactly 1001 and 60000 shows that
    // the reader consumed the right number of bits on the way.
    ASSERT_TRUE(info && info->timingPresent);
    EXPECT_EQ(info->numUnitsInTick, 1001u);
    EXPECT_EQ(info->timeScale, 60000u);
    EXPECT_TRUE(info->vuiRead);
    EXPECT_FALSE(info->hrdPresent);

    HevcSps single;
    single.maxSubLayersMinus1 = 0;
    single.numUnitsInTick = 1;
    single.timeScale = 25;
    const auto one = parseHevcSequenceParameterSet(hevcSps(single));
    ASSERT_TRUE(one && one->timingPresent);
    EXPECT_EQ(one->numUnitsInTick, 1u);
    EXPECT_EQ(one->timeScale, 25u);

    struct Case {
        const char* what;
        HevcSps sps;
    };
    HevcSps noVui, noTiming, zeroScale, manySets;
    noVui.vui = false;
    noTiming.timing = false;
    zeroScale.timeScale = 0;
    manySets.shortTermSets = 65;
    const std::vector<Case> untimed{
        {"no VUI", noVui}, {"no timing", noTiming}, {"zero time scale", zeroScale}, {"65 short-term sets", manySets}};
    for (const Case& c : untimed) {
        SCOPED_TRACE(c.what);
        const auto parsed = parseHevcSequenceParameterSet(hevcSps(c.sps));
        ASSERT_TRUE(parsed);  // the geometry still reads
        EXPECT_FALSE(parsed->timingPresent);
    }
    // No cut of the SPS gives timing, and none reads past its end.
    for (std::size_t cut = 0; cut + 1 < sps.size(); ++cut) {
        const auto part =
            parseHevcSequenceParameterSet(Bytes(sps.begin(), sps.begin() + static_cast<std::ptrdiff_t>(cut)));
        EXPECT_FALSE(part && part->timingPresent) << cut;
    }
}

// Real parameter sets of the corpus with what the encoder was asked for and
// ffprobe reports: size, cropping, bit depth, profile and 25 frames a second.
TEST(SequenceParameterSet, CorpusStreams) {
    struct Case {
        const char* fixture;
        std::size_t stream;  // which SPS of the file (raw) or which stream (container)
        bool hevc;
        int width, height, cropBottom, bitDepth, profile;
    };
    const std::vector<Case> cases{
        {"h264.h264", 0, false, 320, 240, 0, 8, 100},
        {"paramchange.h264", 1, false, 176, 144, 0, 8, 66},  // its second SPS
        {"h264_aac.mp4", 0, false, 320, 240, 0, 8, 100},
        {"thumb_anamorphic.mp4", 0, false, 240, 240, 0, 8, 100},
        {"two_video.mkv", 1, false, 160, 120, 8, 8, 100},  // 8 rows below 120 cropped
        {"hevc.hevc", 0, true, 320, 240, 0, 8, 1},
        {"hevc_aac.mp4", 0, true, 320, 240, 0, 8, 1},
        {"hevc10_eac3.mkv", 0, true, 320, 240, 0, 10, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        const std::string name = c.fixture;
        const int type = c.hevc ? 33 : 7;
        // Raw streams carry their parameter sets between start codes, containers in the
        // configuration record, so the extension picks the function that collects them.
        const bool raw = name.ends_with(".h264") || name.ends_with(".hevc");
        const std::vector<Bytes> all =
            raw ? videotest::annexBUnitsOfType(c.fixture, c.hevc, type) : videotest::recordUnitsOfType(c.fixture, type);
        // Must stay an assertion that ends the test, since the next line indexes the list.
        ASSERT_GT(all.size(), c.stream);
        const Bytes& sps = all[c.stream];
        const auto info = c.hevc ? parseHevcSequenceParameterSet(sps) : parseH264SequenceParameterSet(sps);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->width, c.width);
        EXPECT_EQ(info->height, c.height);
        EXPECT_EQ(info->cropBottom, c.cropBottom);
        EXPECT_EQ(info->cropLeft + info->cropRight + info->cropTop, 0);
        EXPECT_EQ(info->bitDepthLuma, c.bitDepth);
        EXPECT_EQ(info->profile, c.profile);
        EXPECT_TRUE(info->progressiveFramesOnly(c.hevc));
        ASSERT_TRUE(info->timingPresent);
        // H.264 counts a tick per field.
        EXPECT_EQ(info->timeScale, 25u * info->numUnitsInTick * (c.hevc ? 1 : 2));
    }
}

}  // namespace
