// Stream and frame colour descriptions, layer colour keys, the colour-space
// cache and the specialisation key.
#include "output/ColorDescription.hpp"
#include "output/LayerColorSpaces.hpp"
#include "output/VideoPipelines.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace qx;
using namespace platform;

struct StreamCase {
    int primaries, transfer, matrix, range;
    std::int32_t wantMatrix, wantTransfer, wantGamut;
    bool hdr, declaredPrimaries, declaredMatrix, full;
};

TEST(ColorDescription, StreamHeaderMapping) {
    const StreamCase cases[] = {
        // BT.709 everything, video range
        {1, 1, 1, 1, kMatrixBT709, kTransferSdr, kGamutBT709, false, true, true, false},
        // BT.601 NTSC: matrix from SMPTE 170M, gamut SMPTE C
        {6, 6, 6, 2, kMatrixBT601, kTransferSdr, kGamutSMPTEC, false, true, true, true},
        // PAL: BT.470BG primaries are EBU 3213
        {5, 6, 5, 1, kMatrixBT601, kTransferSdr, kGamutEBU3213, false, true, true, false},
        // HDR10
        {9, 16, 9, 1, kMatrixBT2020, kTransferPQ, kGamutBT2020, true, true, true, false},
        // HLG with constant-luminance matrix
        {9, 18, 10, 1, kMatrixBT2020, kTransferHLG, kGamutBT2020, true, true, true, false},
        // Undeclared primaries with a BT.2020 matrix give the BT.2020 gamut
        {2, 1, 9, 0, kMatrixBT2020, kTransferSdr, kGamutBT2020, false, false, true, false},
        // Unknown matrix decided by the primaries; SMPTE 240M
        {7, 7, 2, 0, kMatrixSMPTE240M, kTransferSdr, kGamutSMPTEC, false, true, false, false},
        // P3 D65 with sRGB transfer; DCI-P3 with ST 428; gamma curves; linear
        {12, 13, 0, 0, kMatrixBT709, kTransferSRGB, kGamutP3D65, false, true, false, false},
        {11, 17, 0, 0, kMatrixBT709, kTransferST428, kGamutDCIP3, false, true, false, false},
        {1, 4, 1, 0, kMatrixBT709, kTransferGamma22, kGamutBT709, false, true, true, false},
        {1, 5, 1, 0, kMatrixBT709, kTransferGamma28, kGamutBT709, false, true, true, false},
        {1, 8, 1, 0, kMatrixBT709, kTransferLinear, kGamutBT709, false, true, true, false},
        // Nothing declared at all (and out-of-range values)
        {0, 0, 0, 0, kMatrixBT709, kTransferSdr, kGamutBT709, false, false, false, false},
        {-5, 999, 999, 7, kMatrixBT709, kTransferSdr, kGamutBT709, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.primaries << "/" << c.transfer << "/" << c.matrix);
        const ColorDescription d = colorDescriptionFromStream(c.primaries, c.transfer, c.matrix, c.range, 0);
        EXPECT_EQ(d.matrix, c.wantMatrix);
        EXPECT_EQ(d.transfer, c.wantTransfer);
        EXPECT_EQ(d.gamut, c.wantGamut);
        EXPECT_EQ(d.hdr, c.hdr);
        EXPECT_EQ(d.declaredPrimaries, c.declaredPrimaries);
        EXPECT_EQ(d.declaredMatrix, c.declaredMatrix);
        EXPECT_EQ(d.fullRange, c.full);
        EXPECT_EQ(d.peakNits, 1000.0f);
    }
    EXPECT_EQ(colorDescriptionFromStream(9, 16, 9, 1, 4000).peakNits, 4000.0f);
}

// Attachments hold their own mutex and do not move: the tags live in a
// holder that outlives the call.
struct Tags {
    Tags(std::initializer_list<std::pair<const char*, const char*>> list) {
        for (const auto& [k, v] : list) map.set(k, std::string(v), AttachmentMode::ShouldPropagate);
    }
    operator const Attachments&() const { return map; }
    Attachments map;
};
using tags = Tags;

TEST(ColorDescription, FrameRefinement) {
    // A BT.709 stream whose frames say PQ becomes HDR.
    ColorDescription d = colorDescriptionFromStream(1, 1, 1, 1, 0);
    EXPECT_TRUE(refineColorDescriptionFromFrame(
        tags({{kCVImageBufferTransferFunctionKey, kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ}}), d));
    EXPECT_EQ(d.transfer, kTransferPQ);
    EXPECT_TRUE(d.hdr);

    // A PQ stream whose frames say BT.709 stays PQ.
    d = colorDescriptionFromStream(9, 16, 9, 1, 0);
    EXPECT_FALSE(refineColorDescriptionFromFrame(
        tags({{kCVImageBufferTransferFunctionKey, kCVImageBufferTransferFunction_ITU_R_709_2}}), d));
    EXPECT_EQ(d.transfer, kTransferPQ);

    // A declared SDR transfer (gamma 2.2) is not replaced by another SDR one.
    d = colorDescriptionFromStream(1, 4, 1, 1, 0);
    EXPECT_FALSE(refineColorDescriptionFromFrame(
        tags({{kCVImageBufferTransferFunctionKey, kCVImageBufferTransferFunction_sRGB}}), d));
    EXPECT_EQ(d.transfer, kTransferGamma22);

    // Undeclared stream: primaries decide gamut and, without a matrix tag, the matrix.
    d = colorDescriptionFromStream(2, 2, 2, 0, 0);
    EXPECT_TRUE(refineColorDescriptionFromFrame(
        tags({{kCVImageBufferColorPrimariesKey, kCVImageBufferColorPrimaries_EBU_3213}}), d));
    EXPECT_EQ(d.gamut, kGamutEBU3213);
    EXPECT_EQ(d.matrix, kMatrixBT601);

    // A matrix tag wins over the primaries' matrix.
    d = colorDescriptionFromStream(2, 2, 2, 0, 0);
    refineColorDescriptionFromFrame(tags({{kCVImageBufferColorPrimariesKey, kCVImageBufferColorPrimaries_ITU_R_2020},
                                          {kCVImageBufferYCbCrMatrixKey, kCVImageBufferYCbCrMatrix_ITU_R_709_2}}),
                                    d);
    EXPECT_EQ(d.gamut, kGamutBT2020);
    EXPECT_EQ(d.matrix, kMatrixBT709);

    // Declared primaries and matrix ignore the frame's.
    d = colorDescriptionFromStream(1, 1, 1, 1, 0);
    EXPECT_FALSE(refineColorDescriptionFromFrame(
        tags({{kCVImageBufferColorPrimariesKey, kCVImageBufferColorPrimaries_ITU_R_2020},
              {kCVImageBufferYCbCrMatrixKey, kCVImageBufferYCbCrMatrix_ITU_R_2020}}),
        d));
    EXPECT_EQ(d.gamut, kGamutBT709);

    // No attachments, or values of the wrong type, change nothing.
    Attachments odd;
    odd.set(kCVImageBufferTransferFunctionKey, std::int64_t{16}, AttachmentMode::ShouldPropagate);
    d = colorDescriptionFromStream(1, 1, 1, 1, 0);
    EXPECT_FALSE(refineColorDescriptionFromFrame(Attachments{}, d));
    EXPECT_FALSE(refineColorDescriptionFromFrame(odd, d));
}

TEST(ColorDescription, LayerKeysAndColourSpaces) {
    EXPECT_EQ(sdrLayerColorKey(true, 1, 1), 0);
    EXPECT_EQ(sdrLayerColorKey(false, 0, 0), 1);
    EXPECT_EQ(sdrLayerColorKey(false, 4, 5), 1 + 4 + 40);

    auto gamma22 = layerColorSpaceForKey(1 + 0 + 8 * 5);
    ASSERT_TRUE(gamma22);
    EXPECT_EQ(gamma22->transfer, kCVImageBufferTransferFunction_UseGamma);
    EXPECT_EQ(gamma22->gammaLevel, 2.2);
    EXPECT_EQ(gamma22->primaries, kCVImageBufferColorPrimaries_ITU_R_709_2);
    EXPECT_EQ(gamma22->matrix, kCVImageBufferYCbCrMatrix_ITU_R_709_2);

    auto pq2020 = layerColorSpaceForKey(1 + 1 + 8 * 1);
    EXPECT_EQ(pq2020->primaries, kCVImageBufferColorPrimaries_ITU_R_2020);
    EXPECT_EQ(pq2020->transfer, kCVImageBufferTransferFunction_SMPTE_ST_2084_PQ);
    EXPECT_EQ(layerColorSpaceForKey(0)->name, kLayerColorSpaceSRGB);
    EXPECT_EQ(layerColorSpaceForKey(-3)->name, kLayerColorSpaceSRGB);
    EXPECT_EQ(layerColorSpaceForKey(1 + 7)->name, kLayerColorSpaceSRGB);  // gamut 7 has no primaries
    EXPECT_EQ(layerColorSpaceForKey(1 + 8 * 5), gamma22);  // cached: the same object
}

// QX_NO_COLORMATCH is read once per process: checked in a fresh one.
TEST(ColorDescriptionDeathTest, NoColourMatchingGivesNoColourSpace) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("QX_NO_COLORMATCH", "", 1);
            std::exit(layerColorSpaceForKey(1) == nullptr && layerColorSpaceForKey(0) == nullptr ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(ColorDescription, SpecialisationKeyRoundTrip) {
    SpecKeyFields f;
    f.matrix = 2;
    f.transfer = 7;
    f.tenBit = true;
    f.fullRange = true;
    f.hdr = false;
    f.dovi = true;
    f.edr = true;
    f.sdrInHdrLayer = true;
    f.planar = true;
    f.sdrBoost = true;
    f.gamut = 5;
    const std::uint32_t key = encodeSpecKey(f);
    EXPECT_EQ(key, 2u | 7u << 4 | 1u << 8 | 1u << 9 | 1u << 11 | 1u << 12 | 1u << 13 | 1u << 14 | 1u << 15 | 5u << 16);
    const auto c = functionConstantsForSpecKey(key);
    EXPECT_EQ(c, (std::array<int, 11>{2, 7, 10, 1, 0, 1, 1, 5, 1, 1, 1}));
    EXPECT_EQ(pixelFormatForSpecKey(key), platform::gpu::PixelFormat::RGBA16Float);
    EXPECT_EQ(pixelFormatForSpecKey(0), platform::gpu::PixelFormat::BGRA8Unorm);
    EXPECT_EQ(functionConstantsForSpecKey(0)[2], 8);
}

}  // namespace
