// A record parsed from a written RPU, packed into the GPU parameter block:
// every packed slot carries the record's value, trims as kind × 8192 + extra.
#include "decode/DoviParser.hpp"
#include "decode/DoviMetadataConversion.hpp"
#include "dovi/DoviGpuBlock.hpp"

#include <brimlo/testing/DoviRpuWriter.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

namespace dv = brimlo::testing::dovi;
namespace g = qx::dovi_gpu;

// The packed slots are compared with the parsed record itself, so this checks the copy into the
// block and not the conversion. The RPU is built to fill the optional parts as well: residual
// data, an MMR piece, level 1 and 5 blocks, and one trim from level 2 and one from level 8.
TEST(DoviGpuPack, WrittenRecordFillsThePackedSlots) {
    dv::Rpu rpu = dv::profile81();
    rpu.disableResidual = false;
    rpu.nlq.fill({512, 1u << 23, 1u << 12, 0});
    // Three pivots bound two pieces. The second one is an MMR piece of order 2, which gives the
    // MMR slots below something other than defaults to carry.
    rpu.curves[2] = {{0, 512, 1023}, {dv::identityPiece(), dv::Piece{1, 2, false, {}, 1 << 22, {{}, {}}}}};
    rpu.curves[2].pieces[1].mmr[0][0] = 1 << 23;
    dv::Level8 l8;
    l8.targetDisplayIndex = 1;
    rpu.dmV1 = {dv::level1(10, 3000, 1000), dv::level2(2081, {2048, 2100, 2048, 2048, 2048}, 300),
                dv::level5(0, 0, 140, 140)};
    rpu.dmV2 = {dv::level254(0, 2), dv::level8(l8)};

    qx::DoviParser parser(8, 1, 0);
    qx::DoviReshape record;
    // The units are joined with length prefixes, which the 4 passed to parse below has to match.
    const std::vector<std::uint8_t> au = dv::lengthPrefixed({dv::hevcNal(dv::body(rpu))});
    ASSERT_EQ(parser.parse(au.data(), au.size(), 4, record), qx::kDoviParsed);
    ASSERT_GE(record.trimCount, 2);

    // The fill value -7 is none of the expected values, so a slot the packer leaves untouched
    // shows up as a failure.
    std::vector<float> v(g::FloatCount, -7.0f);
    qx::doviToGpuFloats(record, v.data());
    EXPECT_EQ(v[g::Valid], 1.0f);
    EXPECT_EQ(v[g::HasCurves], 1.0f);
    EXPECT_EQ(v[g::NeedsEnhancement], record.needsEnhancement ? 1.0f : 0.0f);
    EXPECT_EQ(v[g::HasLevel1], 1.0f);
    EXPECT_EQ(v[g::MaxPq], record.maxPq);
    EXPECT_EQ(v[g::SceneMaxPq], record.sceneMaxPq);
    EXPECT_EQ(v[g::ActiveTop], 140.0f);
    EXPECT_EQ(v[g::ActiveBottom], 140.0f);
    EXPECT_EQ(v[g::Cm4Status], record.cm4Usable ? 1.0f : 2.0f);
    EXPECT_EQ(v[g::HasLevel8], 1.0f);
    EXPECT_EQ(v[g::TrimCount], static_cast<float>(record.trimCount));
    for (int c = 0; c < 3; ++c) {
        const auto& comp = record.components[static_cast<std::size_t>(c)];
        const int base = g::Components + g::ComponentStride * c;
        EXPECT_EQ(v[base], static_cast<float>(comp.numPieces)) << c;
        // The piece count sits at the base and the pivots follow from base + 1, which puts
        // pivots[1] at base + 2.
        EXPECT_EQ(v[base + 2], comp.pivots[1]) << c;
        EXPECT_EQ(v[g::Nlq + g::NlqStride * c + 1], record.nlq[static_cast<std::size_t>(c)].slope) << c;
    }
    EXPECT_EQ(v[g::NlqMaxCr], record.nlq[2].max);
    // Component 2, piece 1 is an order-2 MMR piece.
    const int mmr = g::Mmr + (2 * g::MaxPieces + 1) * g::MmrStride;
    // The MMR table is indexed by component times MaxPieces plus piece. Each entry starts with the
    // order, then the constant, then the coefficients.
    EXPECT_EQ(v[mmr], 2.0f);
    EXPECT_EQ(v[mmr + 1], record.components[2].pieces[1].mmrConstant);
    EXPECT_EQ(v[mmr + 2], record.components[2].pieces[1].mmr[0][0]);
    for (int k = 0; k < record.trimCount; ++k) {
        const qx::DoviTrim& t = record.trims[static_cast<std::size_t>(k)];
        const float* e = v.data() + g::TrimTable + 7 * k;
        EXPECT_EQ(e[0], t.targetMaxPq) << k;
        EXPECT_EQ(e[2], t.offset) << k;
        // Kind and extra share one float: kind 2 with extra 62 packs as 2 × 8192 + 62 = 16446.
        EXPECT_EQ(e[6], static_cast<float>(t.kind) * 8192.0f + t.extra) << k;
    }
    // Entry 1 is the level 8 trim, because the level 2 trim comes first. Its kind is at least 1,
    // so the packed value reaches 8192.
    const float* level8 = v.data() + g::TrimTable + 7 * 1;
    EXPECT_GE(level8[6], 8192.0f);
    // The slots the renderer and the preparation own stay 0.
    for (const int slot : {g::Reconstructed, g::PublicCurveEnabled, g::EnhancementTenBit, g::SdrInHdrLayer,
                           g::TrimEnabled, g::Cm4Selected, g::ElLumaOffsetX, g::PublicCurveC1})
        EXPECT_EQ(v[slot], 0.0f) << slot;
}

}  // namespace
