// The Dolby Vision access-unit splitting, RPU framing, the conversion of
// parsed RPUs into GPU-ready records and the AV1 side, over hand-made units
// and RPUs written bit by bit.
#include "decode/DoviNals.hpp"
#include "decode/DoviParser.hpp"
#include "decode/DoviMetadataConversion.hpp"

#include <brimlo/testing/DoviRpuWriter.hpp>
#include <brimlo/testing/NalWriter.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

extern "C" {
#include <libavutil/dovi_meta.h>
#include <libavutil/mem.h>
}

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace dv = brimlo::testing::dovi;

// Arbitrary bytes closed as an RPU is: CRC-32 and the stop byte.
Bytes rpuWithCrc(Bytes body, bool breakCrc = false) {
    // The CRC covers the body alone, without the 0x19 prefix, and is appended most significant
    // byte first. Flipping its lowest bit is enough to make the check fail while the length and
    // the stop byte stay right.
    std::uint32_t crc = dv::crc32(body.data(), body.size());
    if (breakCrc) crc ^= 1;
    for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<std::uint8_t>(crc >> shift));
    body.push_back(0x80);
    return body;
}

// Covers both unit layouts. A length size of 1 to 4 means each unit follows a big-endian length of
// that many bytes, and 0 means start codes. The split is all or nothing: one bad unit rejects the
// whole access unit and leaves the list empty.
TEST(DoviNalSplit, SplitsOrRejectsAccessUnits) {
    struct Case {
        const char* name;
        Bytes data;
        int lengthSize;
        bool h264;
        std::vector<std::size_t> sizes;  // empty: the split fails
    };
    // In the first case the lengths 2 and 3 give units of 2 and 3 bytes. In the start-code case
    // the first zero of the four-byte code and the zeros at the end belong to no unit, so both
    // units count 3 bytes. HEVC units need their two header bytes, while H.264 accepts a unit of
    // one.
    const std::vector<Case> cases = {
        {"length 4", {0, 0, 0, 2, 0x40, 0x01, 0, 0, 0, 3, 0x7C, 0x01, 0x19}, 4, false, {2, 3}},
        {"length 1", {2, 0x40, 0x01, 2, 0x42, 0x01}, 1, false, {2, 2}},
        {"length runs past the end", {0, 5, 0x40, 0x01}, 2, false, {}},
        {"length below the minimum", {1, 0x40}, 1, false, {}},
        {"length size 5", {0, 0, 0, 0, 2, 0x40, 0x01}, 5, false, {}},
        {"annex b, 3 and 4 byte codes, trailing zeros",
         {0, 0, 0, 1, 0x40, 0x01, 0xAA, 0, 0, 0, 1, 0x7C, 0x01, 0x19, 0, 0},
         0,
         false,
         {3, 3}},
        {"annex b, garbage before the first code", {0x11, 0, 0, 1, 0x40, 0x01}, 0, false, {}},
        {"annex b, no start code", {0x40, 0x01, 0x02, 0x03}, 0, false, {}},
        {"annex b, unit too short", {0, 0, 1, 0x40, 0, 0, 1, 0x42, 0x01}, 0, false, {}},
        {"forbidden bit", {0, 0, 1, 0xC0, 0x01}, 0, false, {}},
        {"hevc temporal id 0", {0, 0, 1, 0x40, 0x00}, 0, false, {}},
        {"h264 one-byte units", {0, 0, 1, 0x1C, 0, 0, 1, 0x65, 0x88}, 0, true, {1, 2}},
        {"empty", {}, 4, false, {}},
    };
    for (const Case& c : cases) {
        // The list starts with a stale entry, so a split that fails without clearing it, or that
        // appends to it, is caught by the size check.
        std::vector<qx::DoviNal> nals{{nullptr, 7}};
        const bool ok = qx::splitDoviNals(c.data.data(), c.data.size(), c.lengthSize, nals, c.h264);
        EXPECT_EQ(ok, !c.sizes.empty()) << c.name;
        // This has to be an assertion that stops the test, because the loop below indexes both
        // lists by the same i.
        ASSERT_EQ(nals.size(), c.sizes.size()) << c.name;
        for (std::size_t i = 0; i < nals.size(); ++i) EXPECT_EQ(nals[i].size, c.sizes[i]) << c.name << " unit " << i;
    }
}

// An emulation prevention byte may be followed only by a value from 0 to 3, so 00 00 03 04 cannot
// come from a correct writer. The payloads here begin at the 0x19 prefix, after the NAL header.
TEST(DoviRpuFraming, UnescapesAndRejectsMalformedEmulationPrevention) {
    struct Case {
        const char* name;
        Bytes payload;
        Bytes unescaped;  // empty: malformed
    };
    // Trailing zeros go before the length is judged: 19 00 00 shrinks to the single byte 19 and is
    // refused for being shorter than two bytes.
    const std::vector<Case> cases = {
        {"00 00 03 01 loses the 03", {0x19, 0x08, 0, 0, 3, 1, 0x55}, {0x19, 0x08, 0, 0, 1, 0x55}},
        {"00 00 03 04 is malformed", {0x19, 0x08, 0, 0, 3, 4, 0x55}, {}},
        {"03 ending the unit is malformed", {0x19, 0x08, 0, 0, 3}, {}},
        {"trailing zeros removed", {0x19, 0x08, 0x44, 0, 0}, {0x19, 0x08, 0x44}},
        {"fewer than two bytes", {0x19, 0, 0}, {}},
    };
    for (const Case& c : cases) {
        Bytes out;
        EXPECT_EQ(qx::unescapeDoviRpu(c.payload, out), !c.unescaped.empty()) << c.name;
        // The output is compared only on success, so its contents after a failure are left open.
        if (!c.unescaped.empty()) {
            EXPECT_EQ(out, c.unescaped) << c.name;
        }
    }
}

// The intact check works on the unescaped RPU without its prefix. It looks for the last nonzero
// byte, which must be 0x80, and compares the four bytes before it with the CRC of what precedes
// them.
TEST(DoviRpuFraming, IntactNeedsStopByteAndMatchingCrc) {
    const Bytes body{0x08, 0x09, 0x10, 0x00, 0x00, 0x22, 0x33};
    EXPECT_TRUE(qx::doviRpuIntact(rpuWithCrc(body)));
    Bytes padded = rpuWithCrc(body);
    // Zeros after the stop byte are padding and must not shift the place where the CRC is looked
    // for.
    padded.insert(padded.end(), {0, 0, 0});
    EXPECT_TRUE(qx::doviRpuIntact(padded));
    EXPECT_FALSE(qx::doviRpuIntact(rpuWithCrc(body, true)));
    Bytes noStop = rpuWithCrc(body);
    noStop.back() = 0x81;
    EXPECT_FALSE(qx::doviRpuIntact(noStop));
    // A stop byte alone leaves no room for the four CRC bytes, so the length has to be checked
    // before they are read.
    EXPECT_FALSE(qx::doviRpuIntact(Bytes{0x80}));
}

// Separates an access unit without an RPU, which gives kDoviNothing, from one whose RPU cannot be
// used, which gives kDoviMalformed. None of the results here may leave a valid record behind.
TEST(DoviParser, AccessUnitResults) {
    const Bytes good = dv::body(dv::profile81());
    const Bytes badCrc = dv::body(dv::profile81(), true);
    const Bytes slice{0x02, 0x01, 0xAF, 0x10};
    // 0x7C is the first header byte of a type 62 unit (0x7C >> 1 = 62), so the parser takes this
    // as an RPU and meets the bad escape inside it.
    Bytes badEscape{0x7C, 0x01, 0x19, 0x08, 0x00, 0x00, 0x03, 0x04, 0x80};
    Bytes wrongPrefix = dv::hevcNal(good);
    // Index 2 is the first byte after the two-byte NAL header, where the 0x19 prefix belongs.
    wrongPrefix[2] = 0x18;
    Bytes wrongType = dv::hevcNal(good);
    wrongType[3] = 0x40;  // rpu_type 1

    struct Case {
        const char* name;
        int profile;
        std::vector<Bytes> units;
        std::int32_t result;
    };
    // The oversized unit is filled with 0x7C so that its header still reads as type 62 and the
    // size limit is what rejects it. The profile 20 case carries a broken CRC on purpose: if the
    // layer 1 unit were read, the result would be kDoviMalformed instead of kDoviNothing.
    const std::vector<Case> cases = {
        {"no RPU", 8, {slice}, qx::kDoviNothing},
        {"CRC failure", 8, {slice, dv::hevcNal(badCrc)}, qx::kDoviMalformed},
        {"00 00 03 04", 8, {badEscape}, qx::kDoviMalformed},
        {"wrong prefix", 8, {wrongPrefix}, qx::kDoviMalformed},
        {"rpu_type other than 2", 8, {wrongType}, qx::kDoviMalformed},
        {"RPU too large", 8, {Bytes(qx::kMaxDoviRpuNalBytes + 1, 0x7C)}, qx::kDoviMalformed},
        // A layer-1 RPU means nothing in a base-layer-only stream.
        {"profile 20 skips layer 1", 20, {dv::hevcNal(badCrc, 1)}, qx::kDoviNothing},
    };
    for (const Case& c : cases) {
        qx::DoviParser parser(c.profile, 1, 0);
        const Bytes au = dv::lengthPrefixed(c.units);
        qx::DoviReshape out;
        // The record starts out valid, so the check below shows that parse clears it on each of
        // these results.
        out.valid = true;
        EXPECT_EQ(parser.parse(au.data(), au.size(), 4, out), c.result) << c.name;
        EXPECT_FALSE(out.valid) << c.name;
    }
    qx::DoviParser parser(8, 1, 0);
    qx::DoviReshape out;
    // The prefix announces 9 bytes and one follows. A failed split is reported as malformed and
    // not as an access unit without an RPU.
    const Bytes broken{0, 0, 0, 9, 0x7C};
    EXPECT_EQ(parser.parse(broken.data(), broken.size(), 4, out), qx::kDoviMalformed);
    // The AVC RPU (type 28) of a profile 9 stream is read, here to its CRC.
    qx::DoviParser avc(9, 2, 0);
    // The broken CRC is what proves the unit was recognised: an ignored unit would give
    // kDoviNothing.
    const Bytes avcAu = dv::lengthPrefixed({dv::avcNal(badCrc)});
    EXPECT_EQ(avc.parse(avcAu.data(), avcAu.size(), 4, out), qx::kDoviMalformed);
}

// A parsed RPU as libavcodec describes it: one polynomial piece per
// component, an identity-like colour block and no extension blocks.
struct Metadata {
    // The allocation holds the header, mapping and colour parts in one block, reached through the
    // accessor functions. It comes zeroed, so the fields not set here, such as pivots[0] and
    // signal_eotf, stay 0.
    Metadata() {
        std::size_t size = 0;
        md.reset(av_dovi_metadata_alloc(&size));
        auto& hdr = *av_dovi_get_header(md.get());
        hdr.rpu_type = 2;
        // Coefficients are fixed point with 23 fractional bits, so 1 << 23 stands for 1.0.
        hdr.coef_log2_denom = 23;
        hdr.bl_bit_depth = hdr.el_bit_depth = hdr.vdr_bit_depth = 10;
        hdr.disable_residual_flag = 1;
        auto& map = *av_dovi_get_mapping(md.get());
        map.num_x_partitions = map.num_y_partitions = 1;
        for (auto& curve : map.curves) {
            curve.num_pivots = 2;
            // With 10-bit samples the highest code is 1023, so the single piece spans the whole
            // range and the pivot converts to 1.0.
            curve.pivots[1] = 1023;
            curve.mapping_idc[0] = AV_DOVI_MAPPING_POLYNOMIAL;
            curve.poly_order[0] = 1;
            curve.poly_coef[0][1] = 1 << 23;
        }
        auto& color = *av_dovi_get_color(md.get());
        // Indices 0, 4 and 8 are the diagonal of a row-major 3 × 3 matrix, which makes both
        // matrices the identity as fractions over 1.
        for (int i = 0; i < 9; ++i) color.ycc_to_rgb_matrix[i] = color.rgb_to_lms_matrix[i] = {i % 4 == 0 ? 1 : 0, 1};
        for (auto& q : color.ycc_to_rgb_offset) q = {1, 2};
        color.source_min_pq = 62;
        color.source_max_pq = 3079;
        color.signal_full_range_flag = 1;
    }
    // Appends an extension block and returns a reference into the allocation, so the caller fills
    // in the fields of its level. The old count serves as the index and is then raised, which
    // keeps the blocks in the order they were added.
    AVDOVIDmData& add(int level) {
        AVDOVIDmData& ext = *av_dovi_get_ext(md.get(), md->num_ext_blocks++);
        ext = AVDOVIDmData{};
        ext.level = static_cast<std::uint8_t>(level);
        return ext;
    }
    // Fills the block with neutral values, 2048 for the trims and 128 for the six-part vectors. A
    // test can then change one field and see the effect of that field alone.
    AVDOVIDmLevel8& addLevel8(int index) {
        AVDOVIDmLevel8& l8 = add(8).l8;
        l8.target_display_index = static_cast<std::uint8_t>(index);
        l8.trim_slope = l8.trim_offset = l8.trim_power = l8.trim_chroma_weight = l8.trim_saturation_gain = 2048;
        l8.ms_weight = l8.target_mid_contrast = l8.clip_trim = 2048;
        for (int i = 0; i < 6; ++i) l8.saturation_vector_field[i] = l8.hue_vector_field[i] = 128;
        return l8;
    }
    // Switches the residual on. In the neutral form offset and slope stay 0, so the enhancement
    // layer has nothing to add even though the flag says it is there. The other form sets both.
    void enableNlq(bool neutral) {
        auto& hdr = *av_dovi_get_header(md.get());
        hdr.disable_residual_flag = 0;
        auto& map = *av_dovi_get_mapping(md.get());
        map.nlq_method_idc = AV_DOVI_NLQ_LINEAR_DZ;
        for (auto& nlq : map.nlq) {
            nlq.vdr_in_max = std::uint64_t{1} << 23;
            if (!neutral) {
                nlq.nlq_offset = 512;
                nlq.linear_deadzone_slope = 1 << 12;
            }
        }
    }
    struct Free {
        // The block comes from libavutil's allocator and has to go back through av_free, not
        // delete.
        void operator()(AVDOVIMetadata* p) const { av_free(p); }
    };
    std::unique_ptr<AVDOVIMetadata, Free> md;
};

// A plain record shows the scaling: pivots are divided by 1023, coefficients by 2 to the power 23,
// and PQ codes by 4095, so 3079 becomes about 0.752.
TEST(DoviReshapeConversion, BaseValues) {
    Metadata m;
    qx::DoviReshape out;
    ASSERT_EQ(qx::acceptDoviMetadata(*m.md, 8, out), qx::kDoviParsed);
    EXPECT_TRUE(out.valid);
    EXPECT_EQ(out.components[0].numPieces, 1);
    EXPECT_FLOAT_EQ(out.components[1].pivots[1], 1.0f);
    EXPECT_FLOAT_EQ(out.components[2].pieces[0].poly[1], 1.0f);
    EXPECT_FLOAT_EQ(out.yccOffset[1], 0.5f);
    EXPECT_FLOAT_EQ(out.maxPq, 3079.0f / 4095.0f);
    EXPECT_FALSE(out.needsEnhancement);
    EXPECT_EQ(out.trimCount, 0);

    // The default record carries the exact single-precision values the GPU
    // path expects when no RPU applies.
    const qx::DoviReshape def;
    EXPECT_FALSE(def.valid);
    EXPECT_FLOAT_EQ(def.yccToRgb[5], 0.13318f);
    EXPECT_FLOAT_EQ(def.rgbToLms[4], 1.042542f);
    EXPECT_FLOAT_EQ(def.maxPq, 3696.0f / 4095.0f);
    // Checks a late slot of the trim table, since a table that is only partly initialised would
    // still look right at its start.
    EXPECT_FLOAT_EQ(def.trims[31].power, 1.0f);
}

// Each case edits one thing in an otherwise acceptable record, so the result can be traced to that
// edit. The same residual data is accepted for profile 7, which may use an enhancement layer, and
// refused for profile 9.
TEST(DoviReshapeConversion, RejectedStructuresAndProfileRules) {
    struct Case {
        const char* name;
        int profile;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*edit)(Metadata&);
        std::int32_t result;
        bool needsEnhancement;
    };
    // Profile 7 needs the enhancement layer only when the residual data is not neutral. The
    // profile 4 pair differs in signal_eotf alone, which is 0 in the first case. That gives
    // kDoviUnsupported and not kDoviMalformed, since the structure itself is sound.
    const std::vector<Case> cases = {
        {"profile 7 with non-neutral NLQ", 7, [](Metadata& m) { m.enableNlq(false); }, qx::kDoviParsed, true},
        {"profile 7 with neutral NLQ", 7, [](Metadata& m) { m.enableNlq(true); }, qx::kDoviParsed, false},
        {"profile 9 with non-neutral NLQ", 9, [](Metadata& m) { m.enableNlq(false); }, qx::kDoviMalformed, false},
        {"partitioned mapping", 8, [](Metadata& m) { av_dovi_get_mapping(m.md.get())->num_x_partitions = 2; },
         qx::kDoviMalformed, false},
        {"one pivot", 8, [](Metadata& m) { av_dovi_get_mapping(m.md.get())->curves[1].num_pivots = 1; },
         qx::kDoviMalformed, false},
        {"decreasing pivots", 8,
         [](Metadata& m) {
             auto& c = av_dovi_get_mapping(m.md.get())->curves[0];
             // The pivots become 0, 800, 700, so the second piece would end before it starts.
             c.num_pivots = 3;
             c.pivots[1] = 800;
             c.pivots[2] = 700;
         },
         qx::kDoviMalformed, false},
        {"zero denominator", 8,
         [](Metadata& m) {
             // A denominator of 0 has to be found before the fraction is turned into a float.
             av_dovi_get_color(m.md.get())->ycc_to_rgb_matrix[3] = {1, 0};
         },
         qx::kDoviMalformed, false},
        {"profile 4 needs the fixed signal values", 4, [](Metadata&) {}, qx::kDoviUnsupported, false},
        {"profile 4 with the fixed signal values", 4,
         [](Metadata& m) { av_dovi_get_color(m.md.get())->signal_eotf = 65535; }, qx::kDoviParsed, false},
    };
    for (const Case& c : cases) {
        Metadata m;
        c.edit(m);
        qx::DoviReshape out;
        EXPECT_EQ(qx::acceptDoviMetadata(*m.md, c.profile, out), c.result) << c.name;
        EXPECT_EQ(out.valid, c.result == qx::kDoviParsed) << c.name;
        // The flag is checked on failures too: the rejected profile 9 record must not report that
        // it needs an enhancement layer.
        EXPECT_EQ(out.needsEnhancement, c.needsEnhancement) << c.name;
    }
}

// Each block builds its own metadata and looks at one group of levels: the active area, trims for
// targets known by index, trims for a target the stream defines, and the inputs of content mapping
// v4.
TEST(DoviReshapeConversion, DisplayManagementLevels) {
    {
        Metadata m;
        auto& l5 = m.add(5).l5;
        l5.left_offset = 10;
        l5.bottom_offset = 140;
        qx::DoviReshape out;
        ASSERT_TRUE(qx::convertDoviMetadata(*m.md, out));
        EXPECT_EQ(out.activeLeft, 10);
        EXPECT_EQ(out.activeBottom, 140);
        // A second level 5 block makes the active area ambiguous, so the four offsets fall back to
        // 0. The same output record is converted into again, so the 10 and 140 from the first pass
        // must be cleared too.
        m.add(5).l5.top_offset = 20;
        ASSERT_TRUE(qx::convertDoviMetadata(*m.md, out));
        EXPECT_EQ(out.activeLeft + out.activeRight + out.activeTop + out.activeBottom, 0);
    }
    {
        // A known level 8 target without level 10: exact when neutral.
        Metadata m;
        m.addLevel8(24);
        // One vector field away from the neutral 128 raises the kind from 2 to 6, while the target
        // stays the same.
        m.addLevel8(24).saturation_vector_field[2] = 140;
        // Index 99 is neither a known target nor defined by a level 10 block, so it adds no trim
        // and the count stays at 2.
        m.addLevel8(99);  // unknown and undefined
        qx::DoviReshape out;
        ASSERT_TRUE(qx::convertDoviMetadata(*m.md, out));
        EXPECT_TRUE(out.hasLevel8);
        ASSERT_EQ(out.trimCount, 2);
        EXPECT_FLOAT_EQ(out.trims[0].targetMaxPq, 0.62197804f);
        EXPECT_EQ(out.trims[0].kind, 2);
        EXPECT_FLOAT_EQ(out.trims[0].slope, 1.0f);
        EXPECT_EQ(out.trims[1].kind, 6);
        EXPECT_TRUE(out.cm4ExactOnly);
    }
    {
        // A level 10 block defining its own target, with custom BT.2020 primaries.
        Metadata m;
        // The level 8 trim finds its target through the index it shares with the level 10 block.
        // The level 8 block is added first, so the lookup cannot depend on the definition coming
        // earlier.
        m.addLevel8(60);
        auto& l10 = m.add(10).l10;
        l10.target_display_index = 60;
        l10.target_max_pq = 2081;
        l10.target_min_pq = 62;
        // Index 255 goes with the primaries spelled out below, and the gamut has to be worked out
        // from those coordinates.
        l10.target_primary_index = 255;
        auto& p = l10.target_display_primaries;
        // Each coordinate is a fraction: 708/1000 is the red x of 0.708 and 292/1000 the red y of
        // 0.292.
        p.prim.r = {{708, 1000}, {292, 1000}};
        p.prim.g = {{170, 1000}, {797, 1000}};
        p.prim.b = {{131, 1000}, {46, 1000}};
        p.wp = {{3127, 10000}, {329, 1000}};
        qx::DoviReshape out;
        ASSERT_TRUE(qx::convertDoviMetadata(*m.md, out));
        ASSERT_EQ(out.trimCount, 1);
        EXPECT_FLOAT_EQ(out.trims[0].targetMaxPq, 2081.0f / 4095.0f);
        // The extra value of this trim is the minimum PQ code of the level 10 target, kept as the
        // code 62 and not divided by 4095.
        EXPECT_FLOAT_EQ(out.trims[0].extra, 62.0f);
        // The gamut is stored plus one, because kind 0 marks a level 2 trim.
        EXPECT_EQ(out.trims[0].kind, qx::kDoviGamutBt2020 + 1);
        EXPECT_FALSE(out.cm4ExactOnly);
    }
    {
        // Content mapping v4 with levels 1, 3 and 254; a second level 254 spoils it.
        Metadata m;
        auto& l1 = m.add(1).l1;
        l1.min_pq = 0;
        l1.avg_pq = 1000;
        l1.max_pq = 3000;
        // Level 3 offsets are centred on 2048, so the middle value is (2560 - 2048) / 2048 = 0.25.
        // It is added to the level 1 maximum: 3000 / 4095 + 0.25 is about 0.983.
        m.add(3).l3 = {2048, 2048 + 512, 2048};
        auto& l254 = m.add(254).l254;
        l254.dm_version_index = 2;
        auto& l2 = m.add(2).l2;
        l2.target_max_pq = 2081;
        l2.trim_slope = 2048;
        // A weight of -1 passes through as the extra value, so the sign must survive the
        // conversion.
        l2.ms_weight = -1;
        qx::DoviReshape out;
        ASSERT_TRUE(qx::convertDoviMetadata(*m.md, out));
        EXPECT_TRUE(out.hasLevel1);
        EXPECT_TRUE(out.cm4Present);
        EXPECT_TRUE(out.cm4Usable);
        EXPECT_FLOAT_EQ(out.cm4MaxPq, 3000.0f / 4095.0f + 0.25f);
        ASSERT_EQ(out.trimCount, 1);
        EXPECT_EQ(out.trims[0].kind, 0);
        EXPECT_FLOAT_EQ(out.trims[0].extra, -1.0f);
        // With two level 254 blocks, content mapping v4 still counts as present but is no longer
        // usable. The two flags therefore have to be read separately.
        m.add(254).l254.dm_version_index = 2;
        ASSERT_TRUE(qx::convertDoviMetadata(*m.md, out));
        EXPECT_TRUE(out.cm4Present);
        EXPECT_FALSE(out.cm4Usable);
    }
}

}  // namespace

namespace {

// Sets bit `index` (most significant first) of a byte string.
Bytes withBit(Bytes bytes, std::size_t index) {
    // The bit is combined with OR, so this can set a bit but not clear one, and a case built on it
    // needs a bit that was 0. Index 44 is byte 5 with mask 0x80 >> 4 = 0x08.
    bytes[index / 8] |= static_cast<std::uint8_t>(0x80 >> (index % 8));
    return bytes;
}

// An RPU long enough that the EMDF payload size takes two groups.
dv::Rpu longRpu() {
    dv::Rpu rpu = dv::profile81();
    // The targets run from 2081 to 2100, so the blocks can be told apart and the last one
    // recognised after parsing.
    for (int i = 0; i < 20; ++i) rpu.dmV1.push_back(dv::level2(2081 + i, {2048, 2048, 2048, 2048, 2048}, 0));
    return rpu;
}

// Feeds the parser bare EMDF containers. An RPU libavcodec cannot read counts as unsupported only
// when its own CRC holds, because otherwise the failure may come from damaged data. Residual data
// that needs an enhancement layer is refused for profile 10.
TEST(DoviParserAv1, EmdfContainerResults) {
    dv::Rpu unreadable = dv::profile81();
    unreadable.rpuFormat = 0x212;  // a format libavcodec has no reader for
    dv::Rpu enhanced = dv::profile81();
    enhanced.disableResidual = false;
    enhanced.nlq.fill({512, 1u << 23, 1u << 12, 0});
    const Bytes good = dv::body(dv::profile81());
    const Bytes longBody = dv::body(longRpu());
    // Without a body over 255 bytes the size would fit one group, and the cases for two and three
    // groups would test nothing.
    ASSERT_GT(longBody.size(), 255u);
    struct Case {
        const char* name;
        Bytes container;
        std::int32_t result;
    };
    // The size field starts at bit 27, and each group is 8 bits followed by a flag saying that
    // another follows. The second flag is therefore bit 27 + 9 + 8 = 44, and setting it announces
    // a third group.
    const std::vector<Case> cases = {
        {"profile 10 RPU", dv::emdf(good), qx::kDoviParsed},
        {"two size groups", dv::emdf(longBody), qx::kDoviParsed},
        {"CRC failure", dv::emdf(dv::body(dv::profile81(), true)), qx::kDoviMalformed},
        {"intact RPU libavcodec cannot read", dv::emdf(dv::body(unreadable)), qx::kDoviUnsupported},
        {"unreadable RPU with a CRC failure", dv::emdf(dv::body(unreadable, true)), qx::kDoviMalformed},
        {"needs the enhancement layer", dv::emdf(dv::body(enhanced)), qx::kDoviMalformed},
        {"third size group", withBit(dv::emdf(longBody), 27 + 9 + 8), qx::kDoviMalformed},
        {"other key id", withBit(dv::emdf(good), 4), qx::kDoviMalformed},
        {"payload below 6 bytes", dv::emdf({0x08, 0x00, 0x80}), qx::kDoviMalformed},
        {"rpu_type 1", dv::emdf(rpuWithCrc({0x04, 0x09, 0x10, 0x00, 0x00, 0x01})), qx::kDoviMalformed},
        {"five bytes", Bytes{0xDF, 0x34, 0x20, 0x80, 0x10}, qx::kDoviMalformed},
    };
    for (const Case& c : cases) {
        qx::DoviParser parser(10, 4, 0);
        qx::DoviReshape out;
        // The flag starts as the opposite of the expected result, so the parser has to write it on
        // success and on failure alike.
        out.valid = c.result != qx::kDoviParsed;
        EXPECT_EQ(parser.parseAV1EMDF(c.container.data(), c.container.size(), out), c.result) << c.name;
        EXPECT_EQ(out.valid, c.result == qx::kDoviParsed) << c.name;
    }
    qx::DoviParser parser(10, 4, 0);
    qx::DoviReshape out;
    const Bytes container = dv::emdf(longBody);
    ASSERT_EQ(parser.parseAV1EMDF(container.data(), container.size(), out), qx::kDoviParsed);
    // The blocks added by longRpu account for all 20 trims. The last target is 2081 + 19 = 2100.
    EXPECT_EQ(out.trimCount, 20);
    EXPECT_FLOAT_EQ(out.trims[19].targetMaxPq, 2100.0f / 4095.0f);
    EXPECT_FLOAT_EQ(out.sceneMaxPq, 2081.0f / 4095.0f);
    // A container whose size field runs past its end.
    Bytes cut = container;
    // The size field near the front survives the cut but still describes more than 255 bytes, so
    // it must be compared with the bytes really there.
    cut.resize(100);
    EXPECT_EQ(parser.parseAV1EMDF(cut.data(), cut.size(), out), qx::kDoviMalformed);
}

// The record is four header bytes followed by OBUs. The parser keeps the sequence header found
// there and reads the reduced still picture flag from it.
TEST(DoviParserAv1, ConfigurationRecordSequenceHeader) {
    const Bytes sequence{0x08, 0x00, 0x00, 0x00, 0x42};  // reduced_still_picture_header set
    // 0x0A is the header of a sequence header OBU that has a size field, and the next byte is that
    // size.
    Bytes record{0x81, 0x00, 0x0C, 0x00, 0x0A, static_cast<std::uint8_t>(sequence.size())};
    record.insert(record.end(), sequence.begin(), sequence.end());

    qx::DoviParser parser(10, 4, 0);
    parser.setAV1Config(record.data(), record.size());
    EXPECT_TRUE(parser.hasAV1Sequence());
    EXPECT_TRUE(parser.av1ReducedStillPicture());

    struct Case {
        const char* name;
        Bytes record;
    };
    Bytes noSizeField = record;
    // 0x08 is the same OBU type without the size field bit, so the end of the OBU cannot be found.
    noSizeField[4] = 0x08;
    Bytes overrun = record;
    // The size claims 40 bytes where 5 follow.
    overrun[5] = 40;
    const std::vector<Case> rejected = {
        {"wrong marker",
         [&] {
             Bytes r = record;
             r[0] = 0x80;
             return r;
         }()},
        {"header only", Bytes{0x81, 0, 0x0C, 0}},
        {"OBU without size field", noSizeField},
        {"OBU past the record", overrun},
    };
    for (const Case& c : rejected) {
        // The good record is set first each time. A rejected record must then drop the sequence
        // header already held, not merely fail to add one.
        parser.setAV1Config(record.data(), record.size());
        parser.setAV1Config(c.record.data(), c.record.size());
        EXPECT_FALSE(parser.hasAV1Sequence()) << c.name;
    }
    EXPECT_FALSE(parser.rememberAV1Sequence(record.data(), 0));
    // One byte above the limit is refused. The temporary vector lives until the end of the full
    // expression, so its pointer holds for the whole call.
    EXPECT_FALSE(parser.rememberAV1Sequence(Bytes(qx::kMaxDoviAv1SequenceBytes + 1, 0).data(),
                                            qx::kMaxDoviAv1SequenceBytes + 1));
    // Leaving out the first byte gives a header that starts with zeros, so the flag set earlier
    // must be replaced and not kept. This call takes the payload alone, without an OBU header.
    EXPECT_TRUE(parser.rememberAV1Sequence(sequence.data() + 1, 4));
    EXPECT_FALSE(parser.av1ReducedStillPicture());
}

}  // namespace

namespace {

Bytes obu(int type, const Bytes& payload, int temporalId = -1, int spatialId = 0) {
    return dv::av1Obu(type, payload, temporalId, spatialId);
}

// Joins the OBUs in the order given, which matters because the parser's result depends on that
// order.
Bytes cat(const std::vector<Bytes>& parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A metadata OBU (type 5) starts with its metadata type, here 4, and the T.35 payload follows.
Bytes doviMetadataObu(const Bytes& t35Payload, int temporalId = -1) {
    Bytes payload{0x04};  // ITU-T T.35
    payload.insert(payload.end(), t35Payload.begin(), t35Payload.end());
    return obu(5, payload, temporalId);
}

// A temporal unit is read as a sequence of states: a sequence header has to come before a frame, a
// frame header needs its tiles before the next frame, and metadata waits until a shown frame takes
// it. Orders that break the bitstream are malformed. Metadata after tile data, several shown
// frames and spatial layers are refused as unsupported.
TEST(DoviParserAv1, TemporalUnitTiesMetadataToTheShownFrame) {
    const Bytes intact = dv::t35(dv::body(dv::profile81()));
    const Bytes sequence = obu(1, {0x00, 0x00, 0x00, 0x42});
    const Bytes unshownHeader = obu(3, {0x00, 0x7F});  // show_existing_frame 0, show_frame 0
    const Bytes tiles = obu(4, {0x11});
    // A type 6 OBU holds the frame header and its tiles together, so it completes a frame by
    // itself. In 0x10 the first bit and the two frame type bits are 0 and the fourth bit is
    // show_frame.
    const Bytes shownFrame = obu(6, {0x10, 0x22});  // show_frame 1
    struct Case {
        const char* name;
        Bytes unit;
        std::int32_t result;
    };
    // In the last case 0x32 is a frame OBU with a size field that claims 9 bytes while one
    // follows. The case with a forbidden bit sets the top bit of the OBU header.
    const std::vector<Case> cases = {
        // The shown frame takes the pending record.
        {"metadata, unshown frame, shown frame",
         cat({obu(2, {}), sequence, doviMetadataObu(intact), unshownHeader, tiles, shownFrame}), qx::kDoviParsed},
        {"no metadata", cat({sequence, shownFrame}), qx::kDoviNothing},
        {"two shown frames", cat({sequence, doviMetadataObu(intact), shownFrame, shownFrame}), qx::kDoviUnsupportedAv1},
        {"five-byte T.35 payload", cat({sequence, doviMetadataObu({0xB5, 0x00, 0x3B, 0x00, 0x00}), shownFrame}),
         qx::kDoviMalformed},
        {"metadata after tile data", cat({sequence, unshownHeader, tiles, doviMetadataObu(intact), shownFrame}),
         qx::kDoviUnsupportedAv1},
        {"frame header without tiles", cat({sequence, unshownHeader, shownFrame}), qx::kDoviMalformed},
        {"frame before any sequence header", cat({shownFrame}), qx::kDoviMalformed},
        {"spatial layer", cat({sequence, obu(6, {0x10}, 0, 1)}), qx::kDoviUnsupportedAv1},
        {"forbidden bit", cat({sequence, Bytes{0x82, 0x00}}), qx::kDoviMalformed},
        {"size past the end", cat({sequence, Bytes{0x32, 0x09, 0x10}}), qx::kDoviMalformed},
    };
    for (const Case& c : cases) {
        // A new parser for each case keeps a sequence header from an earlier case from hiding its
        // absence in this one.
        qx::DoviParser parser(10, 4, 0);
        qx::DoviReshape out;
        EXPECT_EQ(parser.parseAV1(c.unit.data(), c.unit.size(), out), c.result) << c.name;
        EXPECT_EQ(out.valid, c.result == qx::kDoviParsed) << c.name;
    }

    // Metadata taken by one shown frame is not handed to the next unit's.
    qx::DoviParser parser(10, 4, 0);
    qx::DoviReshape out;
    const Bytes first = cat({sequence, doviMetadataObu(intact), shownFrame});
    // This unit has no sequence header and is accepted because the parser remembers the one from
    // the first unit. A new parser calls the same bytes malformed, as the table above shows.
    const Bytes second = cat({shownFrame});
    EXPECT_EQ(parser.parseAV1(first.data(), first.size(), out), qx::kDoviParsed);
    EXPECT_TRUE(out.valid);
    EXPECT_EQ(parser.parseAV1(second.data(), second.size(), out), qx::kDoviNothing);
    EXPECT_FALSE(out.valid);
}

}  // namespace
