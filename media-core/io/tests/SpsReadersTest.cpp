// The SPS readers: displayed sizes of H.264 and HEVC sequence parameter sets
// (cropping and conformance windows), the HEVC SPS fields of a configuration
// record and the HEVC VUI timing behind the whole SPS syntax. Hand-written
// parameter sets cover the syntax the encoders of the corpus leave out; the
// corpus's own parameter sets check the readers against real streams.
#include "io/HevcSps.hpp"
#include "io/HevcSpsTiming.hpp"
#include "io/SpsDisplaySize.hpp"

#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes a NAL unit bit by bit: the header bytes, then the RBSP with its stop
// bit, emulation prevention inserted.
class NalWriter {
public:
    // The header goes out as given, without emulation prevention: one byte for H.264, two for
    // HEVC.
    explicit NalWriter(Bytes header) : header_(std::move(header)) {}

    // Appends the low n bits of value, highest bit first, so u(4, 7) gives 0111. With n = 0
    // nothing is written, which ue relies on for the value 0.
    NalWriter& u(int n, std::uint64_t value) {
        for (int i = n - 1; i >= 0; --i) bits_.push_back(((value >> i) & 1) != 0);
        return *this;
    }
    // Unsigned Exp-Golomb: value + 1 in binary behind as many zeros as it has bits after its
    // first. For 4, v is 5 (101) and len is 2, giving 00101. The sum is taken in 64 bits, so the
    // largest 32-bit value does not wrap to 0.
    NalWriter& ue(std::uint32_t value) {
        const std::uint64_t v = std::uint64_t{value} + 1;
        int len = 0;
        while ((v >> len) > 1) ++len;
        u(len, 0);
        return u(len + 1, v);
    }
    // Signed values map onto ue in the order 0, 1, -1, 2, -2: positive ones take the odd codes,
    // the others the even ones. So se(8) writes ue(15).
    NalWriter& se(std::int32_t value) {
        return ue(value > 0 ? static_cast<std::uint32_t>(2 * value - 1) : static_cast<std::uint32_t>(-2 * value));
    }

    // Works on a copy of the bits, so the stop bit and the zero padding never enter bits_. The
    // padding to a whole byte must come before the packing loop, which reads eight bits at a time.
    Bytes unit() const {
        std::vector<bool> bits = bits_;
        bits.push_back(true);
        while (bits.size() % 8) bits.push_back(false);
        Bytes out = header_;
        int zeros = 0;
        for (std::size_t i = 0; i < bits.size(); i += 8) {
            std::uint8_t byte = 0;
            for (int b = 0; b < 8; ++b) byte = static_cast<std::uint8_t>(byte << 1 | bits[i + b]);
            // After two zero bytes, a byte of 0 to 3 would look like a start code or an escape, so
            // a 3 goes in first: 00 00 00 becomes 00 00 03 00. The count then restarts and the
            // byte just written counts again. Header bytes are not counted, which holds as long as
            // the header ends in a non-zero byte.
            if (zeros >= 2 && byte <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(byte);
            zeros = byte == 0 ? zeros + 1 : 0;
        }
        return out;
    }

private:
    Bytes header_;
    std::vector<bool> bits_;
};

// Sizes are in units of 16 samples: 120 x 68 is 1920 x 1088. Without frameMbsOnly a map unit is 32
// rows high. The crop values are in crop units, whose size depends on chroma format and field
// coding. The cropping table fills the members by position, so their order matters.
struct H264Sps {
    int profile = 66;
    int chromaFormat = 1;
    int widthInMbs = 120, heightInMapUnits = 68;
    bool frameMbsOnly = true;
    int cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
};

Bytes h264Sps(const H264Sps& s) {
    NalWriter w({0x67});
    w.u(8, static_cast<std::uint64_t>(s.profile)).u(8, 0).u(8, 40).ue(0);
    // Only the high profile carries the chroma format here; for profile 66 the field is absent,
    // chromaFormat is ignored and 4:2:0 is implied. The extra bit for 4:4:4 is the separate colour
    // plane flag, without which the later fields would shift.
    if (s.profile == 100) {
        w.ue(static_cast<std::uint32_t>(s.chromaFormat));
        if (s.chromaFormat == 3) w.u(1, 0);
        w.ue(0).ue(0).u(1, 0).u(1, 0);  // bit depths, bypass, no scaling matrix
    }
    w.ue(0).ue(2).ue(1).u(1, 0);  // frame_num, POC type 2, one reference, no gaps
    w.ue(static_cast<std::uint32_t>(s.widthInMbs - 1)).ue(static_cast<std::uint32_t>(s.heightInMapUnits - 1));
    w.u(1, s.frameMbsOnly ? 1 : 0);
    // The macroblock-adaptive flag exists only when the stream is not frame-only; the 1 written
    // after it is the direct 8x8 inference flag.
    if (!s.frameMbsOnly) w.u(1, 0);
    w.u(1, 1);
    const bool crop = s.cropLeft || s.cropRight || s.cropTop || s.cropBottom;
    w.u(1, crop ? 1 : 0);
    if (crop) {
        w.ue(static_cast<std::uint32_t>(s.cropLeft)).ue(static_cast<std::uint32_t>(s.cropRight));
        w.ue(static_cast<std::uint32_t>(s.cropTop)).ue(static_cast<std::uint32_t>(s.cropBottom));
    }
    w.u(1, 0);  // no VUI
    return w.unit();
}

TEST(SpsDisplaySize, H264CroppingTable) {
    struct Case {
        const char* what;
        H264Sps sps;
        bool ok;
        int width, height;
    };
    // A crop unit is two samples wide for 4:2:0 and 4:2:2, two rows high for 4:2:0 only, and twice
    // as high again with field coding. The field row has 34 * 32 = 1088 rows and crops 2 * 4 = 8,
    // leaving 1080. "Cropped away entirely" takes 16 * 2 = 32 of 32 columns. The widest accepted
    // picture is 1024 * 16 = 16384 samples.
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
        // The -1 values show that a refused SPS leaves both outputs untouched.
        std::int32_t w = -1, h = -1;
        ASSERT_EQ(qx::h264SpsDisplaySize(sps.data(), sps.size(), w, h), c.ok);
        if (c.ok) {
            EXPECT_EQ(w, c.width);
            EXPECT_EQ(h, c.height);
        } else {
            EXPECT_EQ(w, -1);
            EXPECT_EQ(h, -1);
        }
    }
}

// confBottom counts chroma rows: with 4:2:0 the default 4 removes 8 luma rows, 1088 to 1080. A
// value of 0 leaves the whole conformance window out of the SPS.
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
    // 0x42 holds unit type 33, the SPS, in the six bits above its lowest one.
    NalWriter w({0x42, 0x01});
    w.u(4, 0).u(3, static_cast<std::uint64_t>(s.maxSubLayersMinus1)).u(1, 1);
    // These fields make 12 bytes: 01, 60 00 00 00, 90, five zero bytes and level 93.
    // FieldsOfARecord checks them at indexes 0, 1, 5 and 11 of profileTierLevel.
    w.u(8, 0x01).u(32, 0x60000000).u(8, 0x90).u(32, 0).u(8, 0).u(8, 93);  // general profile, tier, level
    // Each sub-layer has a profile flag and a level flag. If there is any sub-layer, the flags are
    // filled up to eight pairs, 16 bits in all; with none, neither flags nor filling exist.
    for (int i = 0; i < s.maxSubLayersMinus1; ++i) w.u(1, 1).u(1, 1);
    if (s.maxSubLayersMinus1 > 0)
        for (int i = s.maxSubLayersMinus1; i < 8; ++i) w.u(2, 0);
    // Both flags were set above, so each sub-layer brings 88 bits of profile and 8 bits of level.
    for (int i = 0; i < s.maxSubLayersMinus1; ++i) w.u(32, 0x01600000).u(32, 0).u(24, 0).u(8, 90);
    w.ue(0).ue(static_cast<std::uint32_t>(s.chromaFormat));
    if (s.chromaFormat == 3) w.u(1, 0);
    w.ue(static_cast<std::uint32_t>(s.width)).ue(static_cast<std::uint32_t>(s.height));
    w.u(1, s.confBottom ? 1 : 0);
    if (s.confBottom) w.ue(0).ue(0).ue(0).ue(s.confBottom);
    w.ue(static_cast<std::uint32_t>(s.bitDepthMinus8)).ue(static_cast<std::uint32_t>(s.bitDepthMinus8));
    if (s.truncateAfterSize) {
        s.truncateAfterSize(w);
        return w.unit();
    }
    w.ue(4);        // log2_max_pic_order_cnt_lsb_minus4: 8-bit POC LSBs
    w.u(1, 1);      // ordering info for every sub-layer
    for (int i = 0; i <= s.maxSubLayersMinus1; ++i) w.ue(4).ue(2).ue(0);
    w.ue(0).ue(3).ue(0).ue(3).ue(2).ue(2);  // block sizes and depths
    w.u(1, 1).u(1, 1);                      // scaling lists present in the SPS
    for (int sizeId = 0; sizeId < 4; ++sizeId) {
        // For the largest size the matrix index goes 0, 3 instead of 0 to 5. Index 3 is odd, so
        // the prediction branch is still taken there.
        for (int matrixId = 0; matrixId < 6; matrixId += sizeId == 3 ? 3 : 1) {
            if (matrixId % 2 == 1) {
                w.u(1, 0).ue(1);  // predicted from the previous matrix
                continue;
            }
            w.u(1, 1);
            // The two larger sizes carry a separate DC value before their coefficients.
            if (sizeId > 1) w.se(8);
            // The count is 16 for size 0 and 64 from size 1 on; the cap matters from size 2, where
            // the shift gives 256.
            const int coefficients = std::min(64, 1 << (4 + (sizeId << 1)));
            for (int i = 0; i < coefficients; ++i) w.se(i % 3 - 1);
        }
    }
    w.u(1, 1).u(1, 1);                           // AMP, SAO
    w.u(1, 1).u(4, 7).u(4, 7).ue(0).ue(1).u(1, 0);  // PCM
    w.ue(s.shortTermSets);
    // The count is written as asked, but at most 64 sets follow. With 65 the count itself breaks
    // the limit of the standard, so a reader has to refuse it there.
    for (std::uint32_t i = 0; i < s.shortTermSets && i < 64; ++i) {
        if (i == 0) {
            w.ue(2).ue(1);  // two before, one after
            // Distances are stored minus one and add up from picture to picture: the set holds -1,
            // then -1 - 2 = -3, and +1 on the other side, all marked as used.
            w.ue(0).u(1, 1).ue(1).u(1, 1).ue(0).u(1, 1);
        } else if (i == 1) {
            w.u(1, 1).u(1, 0).ue(0);  // predicted from set 0 (3 pictures): 4 entries
            // One entry per picture of set 0 plus one more. A used entry is a single 1; an unused
            // one is a 0 followed by a second flag. The six bits thus read 1, 01, 1, 00, and a
            // reader that took a fixed number of bits per entry would lose its place.
            w.u(1, 1).u(1, 0).u(1, 1).u(1, 1).u(1, 0).u(1, 0);
        } else {
            w.u(1, 0).ue(1).ue(0).ue(0).u(1, 1);
        }
    }
    // The two picture order values, 17 and 200, take 8 bits each because of the ue(4) written
    // after the bit depths (4 + 4). Changing that value means changing the width here.
    w.u(1, 1).ue(2).u(8, 17).u(1, 1).u(8, 200).u(1, 0);  // two long-term pictures
    w.u(1, 1).u(1, 1);                                   // temporal MVP, strong intra smoothing
    w.u(1, s.vui ? 1 : 0);
    if (s.vui) {
        // Aspect ratio code 255 is the one followed by an explicit 16-bit width and height.
        w.u(1, 1).u(8, 255).u(16, 4).u(16, 3);      // extended SAR
        w.u(1, 1).u(1, 0);                          // overscan
        w.u(1, 1).u(3, 5).u(1, 0).u(1, 1).u(24, 0x010101);  // video signal, colour description
        w.u(1, 1).ue(0).ue(0);                      // chroma location
        w.u(1, 0).u(1, 0).u(1, 0);
        // This window sits in the VUI and is separate from the conformance window written earlier.
        w.u(1, 1).ue(0).ue(0).ue(0).ue(2);          // default display window
        w.u(1, s.timing ? 1 : 0);
        if (s.timing) w.u(32, s.numUnitsInTick).u(32, s.timeScale).u(1, 0);
        w.u(1, 0);  // no bitstream restriction
    }
    w.u(1, 0);  // no extension
    return w.unit();
}

TEST(HevcSps, FieldsOfARecord) {
    const Bytes sps = hevcSps({});
    const qx::HevcSpsInfo info = qx::parseHevcSps(sps.data(), sps.size());
    ASSERT_TRUE(info.valid);
    EXPECT_TRUE(info.sizeValid);
    EXPECT_EQ(info.spsId, 0);
    EXPECT_EQ(info.maxSubLayersMinus1, 1);
    EXPECT_EQ(info.temporalIdNesting, 1);
    EXPECT_EQ(info.profileTierLevel[0], 0x01);
    EXPECT_EQ(info.profileTierLevel[1], 0x60);
    EXPECT_EQ(info.profileTierLevel[5], 0x90);
    EXPECT_EQ(info.profileTierLevel[11], 93);
    EXPECT_EQ(info.chromaFormatIdc, 1);
    EXPECT_EQ(info.width, 1920);
    EXPECT_EQ(info.height, 1088);
    EXPECT_EQ(info.confWinBottom, 4);
    EXPECT_EQ(info.bitDepthLuma, 8);

    // Without sub-layers the flag filling and the sub-layer profiles disappear, so the fields
    // behind them are checked at another bit position.
    HevcSps tenBit;
    tenBit.bitDepthMinus8 = 2;
    tenBit.maxSubLayersMinus1 = 0;
    const Bytes sps10 = hevcSps(tenBit);
    const qx::HevcSpsInfo info10 = qx::parseHevcSps(sps10.data(), sps10.size());
    EXPECT_TRUE(info10.valid);
    EXPECT_EQ(info10.bitDepthLuma, 10);
    EXPECT_EQ(info10.bitDepthChroma, 10);

    // 8 + 9 = 17 bits is refused as a depth, but the size comes earlier in the syntax and stays
    // valid.
    HevcSps deep;
    deep.bitDepthMinus8 = 9;
    const Bytes spsDeep = hevcSps(deep);
    const qx::HevcSpsInfo infoDeep = qx::parseHevcSps(spsDeep.data(), spsDeep.size());
    EXPECT_FALSE(infoDeep.valid);
    EXPECT_TRUE(infoDeep.sizeValid);

    HevcSps huge;
    huge.width = 16392;
    const Bytes spsHuge = hevcSps(huge);
    EXPECT_FALSE(qx::parseHevcSps(spsHuge.data(), spsHuge.size()).sizeValid);

    // With its emulation prevention bytes the general level byte lies at index 17, so 15 bytes end
    // inside the profile fields. The result must then keep its defaults of 4:2:0 and 8 bits.
    const Bytes tooShort(sps.begin(), sps.begin() + 15);
    const qx::HevcSpsInfo none = qx::parseHevcSps(tooShort.data(), tooShort.size());
    EXPECT_FALSE(none.valid);
    EXPECT_EQ(none.chromaFormatIdc, 1);
    EXPECT_EQ(none.bitDepthLuma, 8);
}

TEST(SpsDisplaySize, HevcConformanceWindow) {
    struct Case {
        const char* what;
        int chroma, width, height;
        std::uint32_t bottom;
        bool ok;
        int displayWidth, displayHeight;
    };
    // The bottom offset counts two rows per unit for 4:2:0 and one for 4:2:2 and 4:4:4, so 4
    // removes 8 rows or 4. In the last row, doubling 0x80000010 in 32 bits would wrap to 32 and
    // leave a believable height of 32.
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
        const Bytes sps = hevcSps(s);
        std::int32_t w = -1, h = -1;
        ASSERT_EQ(qx::hevcSpsDisplaySize(sps.data(), sps.size(), w, h), c.ok);
        if (c.ok) {
            EXPECT_EQ(w, c.displayWidth);
            EXPECT_EQ(h, c.displayHeight);
        }
    }
    // Not an SPS: a PPS header.
    Bytes pps = hevcSps({});
    // 0x44 is unit type 34. The rest is still a complete SPS, so the refusal can come only from
    // the header.
    pps[0] = 0x44;
    std::int32_t w = 0, h = 0;
    EXPECT_FALSE(qx::hevcSpsDisplaySize(pps.data(), pps.size(), w, h));
}

TEST(HevcSpsTiming, WalksTheWholeSyntaxToTheVuiTiming) {
    std::uint32_t units = 0, scale = 0;
    const Bytes sps = hevcSps({});
    ASSERT_TRUE(qx::hevcSpsTiming(sps.data(), sps.size(), units, scale));
    EXPECT_EQ(units, 1001u);
    EXPECT_EQ(scale, 60000u);

    HevcSps single;
    single.maxSubLayersMinus1 = 0;
    single.numUnitsInTick = 1;
    single.timeScale = 25;
    const Bytes spsSingle = hevcSps(single);
    ASSERT_TRUE(qx::hevcSpsTiming(spsSingle.data(), spsSingle.size(), units, scale));
    EXPECT_EQ(units, 1u);
    EXPECT_EQ(scale, 25u);

    struct Case {
        const char* what;
        HevcSps sps;
    };
    // Each variant changes one field of the default SPS, which the first check of this test
    // accepts, so a refusal comes from that field.
    HevcSps noVui, noTiming, zeroScale, manySets;
    noVui.vui = false;
    noTiming.timing = false;
    zeroScale.timeScale = 0;
    manySets.shortTermSets = 65;
    const std::vector<Case> refused{
        {"no VUI", noVui}, {"no timing", noTiming}, {"zero time scale", zeroScale}, {"65 short-term sets", manySets}};
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        const Bytes bytes = hevcSps(c.sps);
        EXPECT_FALSE(qx::hevcSpsTiming(bytes.data(), bytes.size(), units, scale));
    }
    // Every cut of the SPS is refused without reading past it.
    for (std::size_t cut = 0; cut + 1 < sps.size(); ++cut) {
        // Cuts run from empty to two bytes short of the end. A cut of only the last byte is left
        // out: behind the time scale come three flags and the stop bit, so that byte may hold no
        // timing at all.
        const Bytes part(sps.begin(), sps.begin() + static_cast<std::ptrdiff_t>(cut));
        EXPECT_FALSE(qx::hevcSpsTiming(part.data(), part.size(), units, scale)) << cut;
    }
}

// The first unit of the given type in a raw Annex B file of the corpus.
Bytes firstUnitOfType(const char* fixture, bool hevc, int type) {
    const Bytes file = brimlo::testing::readFile(brimlo::testing::fixturePath(fixture));
    // Only the first 4096 bytes are searched; a unit that crosses this limit comes back cut off
    // there.
    const std::size_t limit = std::min<std::size_t>(file.size(), 4096);
    // Matches the three-byte start code; a four-byte one is found at its second byte.
    auto startCodeAt = [&](std::size_t p) { return p + 3 <= limit && file[p] == 0 && file[p + 1] == 0 && file[p + 2] == 1; };
    for (std::size_t i = 0; i < limit; ++i) {
        if (!startCodeAt(i)) continue;
        const std::size_t begin = i + 3;
        // The unit runs to the next start code or the limit. Zeros at its end are then dropped,
        // since they belong to a four-byte start code or to padding; a unit ends in a non-zero
        // byte because of its stop bit.
        std::size_t end = begin;
        while (end < limit && !startCodeAt(end)) ++end;
        while (end > begin && file[end - 1] == 0) --end;
        // H.264 keeps the type in the low five bits (0x67 gives 7), HEVC in the six bits above the
        // lowest (0x42 gives 33).
        if (end > begin && (hevc ? (file[begin] >> 1) & 0x3F : file[begin] & 0x1F) == type)
            return Bytes(file.begin() + static_cast<std::ptrdiff_t>(begin), file.begin() + static_cast<std::ptrdiff_t>(end));
    }
    // An empty result means no such unit was found; the caller asserts against it before reading.
    return {};
}

TEST(SpsReaders, CorpusStreams) {
    const Bytes h264 = firstUnitOfType("h264.h264", false, 7);
    ASSERT_FALSE(h264.empty());
    std::int32_t w = 0, h = 0;
    ASSERT_TRUE(qx::h264SpsDisplaySize(h264.data(), h264.size(), w, h));
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);

    const Bytes hevc = firstUnitOfType("hevc.hevc", true, 33);
    ASSERT_FALSE(hevc.empty());
    ASSERT_TRUE(qx::hevcSpsDisplaySize(hevc.data(), hevc.size(), w, h));
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);
    const qx::HevcSpsInfo info = qx::parseHevcSps(hevc.data(), hevc.size());
    EXPECT_TRUE(info.valid);
    std::uint32_t units = 0, scale = 0;
    ASSERT_TRUE(qx::hevcSpsTiming(hevc.data(), hevc.size(), units, scale));
    // Compares the ratio, as 1/25 and 1001/25025 describe the same rate.
    EXPECT_EQ(scale, 25u * units);  // 25 frames per second
}

}  // namespace
