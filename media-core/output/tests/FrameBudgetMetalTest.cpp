// The frame-budget converter on llvmpipe: creation failures and their codes,
// the conversion parameters of every input format, round trips through the
// half-float RGBA signal, the Dolby Vision path's refusal of frames without
// metadata, and the probe's geometry, downsampling and block match.
#include "RenderSupport.hpp"

#include "output/ColorDescription.hpp"
#include "output/FrameDrawPass.hpp"
#include "output/QXFrameBudgetMetal.hpp"

#include "platform/GpuLibrary.hpp"
#include "platform/PixelFormat.hpp"
#include "platform/PlanarPixelFormats.hpp"

#include <array>
#include <cmath>
#include <cstring>
#include <future>
#include <string>

namespace {

using namespace platform;
using qx::QXFrameBudgetMetal;

// Commits and returns once the completed handlers added so far (the
// write-backs into destination buffers) have run.
void commitAndSettle(const std::shared_ptr<gpu::CommandBuffer>& cb) {
    // The handler captures this local promise by reference, and the wait on its future below keeps
    // the promise alive until the handler has set it. The handler has to be added before the
    // commit, and after the encode calls, so that their write-back handlers come ahead of it.
    std::promise<gpu::CommandBufferStatus> done;
    cb->addCompletedHandler([&done](gpu::CommandBuffer& b) { done.set_value(b.status()); });
    cb->commit();
    EXPECT_EQ(done.get_future().get(), gpu::CommandBufferStatus::Completed);
}

// Returns null on failure, with the reason in `error` when one is passed. The planar formats are
// registered first, so the 16-bit planar inputs are known whichever test runs first; the tests
// call this before they make frames or buffers in those formats.
std::shared_ptr<QXFrameBudgetMetal> make(std::uint32_t w, std::uint32_t h, OSType format, Error* error = nullptr) {
    platform::qxRegisterPlanarPixelFormats();
    return QXFrameBudgetMetal::create(outtest::device(), nullptr, w, h, format, error);
}

TEST(FrameBudgetMetal, CreationFailuresCarryTheirCodes) {
    Error error;
    // A width of 15 is enough for code 1 although the height is fine; 16 x 16 further down is
    // accepted, which pins the boundary from both sides.
    EXPECT_FALSE(make(15, 64, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, &error));
    EXPECT_EQ(error.domain, qx::kFrameBudgetMetalErrorDomain);
    EXPECT_EQ(error.code, 1);
    EXPECT_EQ(error.localizedDescription, "invalid configuration");
    EXPECT_TRUE(make(16, 16, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange));

    error = {};
    // The size is valid here, so code 2 can come only from the input format.
    EXPECT_FALSE(make(64, 64, kCVPixelFormatType_32BGRA, &error));
    EXPECT_EQ(error.code, 2);

    // Withholding is shared state that outlives this call, so it is undone straight after the
    // creation attempt. The check in between is an EXPECT: a failing ASSERT would return early and
    // leave the library withheld for the tests that follow.
    gpu::Library::setWithheldForTesting("FrameBudget", true);
    error = {};
    EXPECT_FALSE(make(64, 64, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, &error));
    gpu::Library::setWithheldForTesting("FrameBudget", false);
    EXPECT_EQ(error.code, 3);
    // rfind with position 0 matches only at the start, so this tests a prefix and leaves the rest
    // of the message, the loader's own text, open.
    EXPECT_EQ(error.localizedDescription.rfind("FrameBudget.metallib: ", 0), 0u) << error.localizedDescription;

    // Now a single kernel is withheld and the library itself still loads, so creation gets one
    // step further: code 4 instead of 3, with the kernel named in the message.
    gpu::Library::setWithheldForTesting("qxBudgetBlockMatch", true);
    error = {};
    EXPECT_FALSE(make(64, 64, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, &error));
    gpu::Library::setWithheldForTesting("qxBudgetBlockMatch", false);
    EXPECT_EQ(error.code, 4);
    EXPECT_NE(error.localizedDescription.find("qxBudgetBlockMatch"), std::string::npos);

    auto metal = make(64, 64, kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange);
    ASSERT_TRUE(metal);
    // The converter is created before the function is withheld, so the failure belongs to the
    // enable call. That call builds its pipeline on demand, and after a failure the converter must
    // still report reconstruction as off.
    gpu::Library::setWithheldForTesting("doviFrameToRGBA", true);
    error = {};
    EXPECT_FALSE(metal->enableDoviReconstructionWithError(&error));
    gpu::Library::setWithheldForTesting("doviFrameToRGBA", false);
    EXPECT_EQ(error.code, 6);
    EXPECT_EQ(error.localizedDescription, "DV reconstruction pipeline");
    EXPECT_FALSE(metal->doviReconstruction());
}

TEST(FrameBudgetMetal, ConversionParametersFollowTheFormatAndMatrix) {
    struct Row {
        OSType input, output;
        bool tenBit, planar;
        // The scales map normalized samples to signal values. 8-bit video range gives 255/219 =
        // 1.1643835 for luma and -128/224 = -0.5714286 for the chroma offset. Bi-planar 10-bit
        // codes sit in the high bits of 16, giving 65535/(64 x 876) = 1.1689320. Planar 16-bit
        // input keeps the code in the low bits, so its yScale is 64 times that, 74.811644, and
        // lumaScale is 64.
        float yScale, cOffset, outYScale, lumaScale;
    };
    const Row rows[] = {
        {kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, false, false,
         1.0f, -0.5019608f, 1.0f, 1},
        {kCVPixelFormatType_420YpCbCr8PlanarFullRange, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, false, true,
         1.0f, -0.5019608f, 1.0f, 1},
        {kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, false, false,
         1.1643835f, -0.5714286f, 1.1643835f, 1},
        {kCVPixelFormatType_420YpCbCr8Planar, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, false, true, 1.1643835f,
         -0.5714286f, 1.1643835f, 1},
        {kCVPixelFormatType_420YpCbCr10BiPlanarFullRange, kCVPixelFormatType_420YpCbCr10BiPlanarFullRange, true, false,
         1.0009623f, -0.5004888f, 1.0009623f, 1},
        {kPlanar16FullRange, kCVPixelFormatType_420YpCbCr10BiPlanarFullRange, true, true, 64.061584f, -0.5004888f,
         1.0009623f, 64},
        {kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange, kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange, true,
         false, 1.1689320f, -0.5714286f, 1.1689320f, 1},
        {kPlanar16VideoRange, kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange, true, true, 74.811644f, -0.5714286f,
         1.1689320f, 64},
    };
    for (const Row& row : rows) {
        auto metal = make(1280, 720, row.input);
        ASSERT_TRUE(metal) << fourCCString(row.input);
        EXPECT_EQ(metal->outputPixelFormat(), row.output) << fourCCString(row.input);
        EXPECT_EQ(metal->tenBit(), row.tenBit);
        EXPECT_EQ(metal->planarInput(), row.planar);
        EXPECT_NEAR(metal->color().yScale, row.yScale, 1e-4f) << fourCCString(row.input);
        EXPECT_NEAR(metal->color().cOffset, row.cOffset, 1e-6f);
        // The output is bi-planar even for planar input, so colorOut lacks the factor of 64: a
        // planar video-range input pairs 74.811644 going in with 1.1689320 going out.
        EXPECT_NEAR(metal->colorOut().yScale, row.outYScale, 1e-5f);
        EXPECT_EQ(metal->lumaScale(), row.lumaScale);
        EXPECT_EQ(metal->color().tenBit, row.tenBit ? 1u : 0u);
        // Without a tag on any frame the matrix follows depth and size: 10-bit gets the BT.2020
        // kr, 8-bit at 1280 x 720 the BT.709 one, and the 720 x 576 converter below the BT.601
        // one.
        EXPECT_NEAR(metal->color().kr, row.tenBit ? 0.2627f : 0.2126f, 1e-6f);
    }

    auto sd = make(720, 576, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange);
    ASSERT_TRUE(sd);
    EXPECT_FLOAT_EQ(sd->color().kr, 0.299f);
    EXPECT_FLOAT_EQ(sd->color().kb, 0.114f);
    // The first frame's 709 matrix is adopted for good; a later one is not looked at.
    auto tagged = outtest::makeFrame(
        kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 32, 32, [](int, int) { return 100; },
        [](int, int, int) { return 128; });
    tagged.buffer->setAttachment(kCVImageBufferYCbCrMatrixKey, std::string(kCVImageBufferYCbCrMatrix_ITU_R_709_2),
                                 AttachmentMode::ShouldPropagate);
    // A null frame is tolerated and does not use up the one-time adoption, since the tagged frame
    // after it still changes the matrix.
    sd->adoptColorMatrixFromFrame(nullptr);
    sd->adoptColorMatrixFromFrame(tagged.buffer);
    // The same buffer is retagged as BT.601. Were it read again, kr would go back to 0.299 and the
    // checks below would fail.
    tagged.buffer->setAttachment(kCVImageBufferYCbCrMatrixKey, std::string(kCVImageBufferYCbCrMatrix_ITU_R_601_4),
                                 AttachmentMode::ShouldPropagate);
    sd->adoptColorMatrixFromFrame(tagged.buffer);
    EXPECT_FLOAT_EQ(sd->color().kr, 0.2126f);
    // Adoption has to reach the output side as well; otherwise the way back from RGBA would use a
    // different matrix from the way in.
    EXPECT_FLOAT_EQ(sd->colorOut().kb, 0.0722f);

    auto dovi = make(64, 64, kPlanar16VideoRange);
    ASSERT_TRUE(dovi);
    ASSERT_TRUE(dovi->enableDoviReconstructionWithError(nullptr));
    // Enabling a second time succeeds too, so callers need not track whether it was done.
    EXPECT_TRUE(dovi->enableDoviReconstructionWithError(nullptr));
    EXPECT_EQ(dovi->outputPixelFormat(), kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange);
    // The chroma scale of 10-bit video range in high bits: 65535/(64 x 896) = 1.1428397.
    EXPECT_NEAR(dovi->colorOut().cScale, 1.1428397f, 1e-5f);
    EXPECT_FLOAT_EQ(dovi->colorOut().kr, 0.2627f);
}

PixelBufferRef newBuffer(int w, int h, OSType format) {
    PixelBufferRef out;
    // ASSERT macros need a function returning void, so a failed creation is only recorded here and
    // the caller still receives `out`.
    EXPECT_EQ(PixelBuffer::create(w, h, format, nullptr, &out), kCVReturnSuccess);
    return out;
}

// The code of a sample as a 10-bit or 8-bit value of its plane.
int codeAt(const PixelBuffer& b, std::size_t plane, int x, int y, int component, int components, bool lowBits) {
    // Rows are stepped by the plane's own stride, which may be larger than the width in bytes.
    const std::uint8_t* row = b.baseAddressOfPlane(plane) + y * b.bytesPerRowOfPlane(plane);
    // Plane 0 decides the sample width for whichever plane is read, so the helper expects the luma
    // and chroma of a format to have the same depth.
    const bool wide = pixelFormatDescription(b.pixelFormatType())->planes[0].bitsPerBlock >= 16;
    if (!wide) return row[x * components + component];
    std::uint16_t v;
    std::memcpy(&v, row + (x * components + component) * 2, 2);
    // High-bit storage keeps a 10-bit code shifted left by 6: code 400 is stored as 25600, and
    // 25600 >> 6 is 400 again. Low-bit storage holds the code as it is.
    return lowBits ? v : v >> 6;
}

// Every format to RGBA and back returns its codes within one, and the RGBA
// signal of a pixel is the matrix's RGB of its codes.
TEST(FrameBudgetMetal, EveryFormatRoundTripsWithinOneCode) {
    constexpr int kW = 48, kH = 32;
    for (const OSType format :
         {kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, kCVPixelFormatType_420YpCbCr8PlanarFullRange,
          kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, kCVPixelFormatType_420YpCbCr8Planar,
          kCVPixelFormatType_420YpCbCr10BiPlanarFullRange, kPlanar16FullRange,
          kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange, kPlanar16VideoRange}) {
        const std::string what = fourCCString(format);
        auto metal = make(kW, kH, format);
        ASSERT_TRUE(metal) << what;
        // With k = 1 the luma codes run from 40 to 199, with k = 4 from 160 to 796, so both depths
        // cover the same part of their range.
        const int k = metal->tenBit() ? 4 : 1;  // codes scaled to the depth
        // Codes inside the video range, so no RGB value is clipped on the way.
        auto frame = outtest::makeFrame(
            format, kW, kH, [k](int x, int y) { return k * (40 + (x * 7 + y * 13) % 160); },
            [k](int cx, int cy, int c) { return k * (c ? 150 - (cx * 5 + cy) % 40 : 100 + (cx + cy * 3) % 50); });
        auto rgba = newBuffer(kW, kH, kCVPixelFormatType_64RGBAHalf);
        // The way back writes the converter's output format, not the input format: planar input
        // returns as bi-planar, and the codes are compared, not the bytes.
        auto back = newBuffer(kW, kH, metal->outputPixelFormat());
        // The encode calls put what the GPU work depends on in here, so it is declared outside
        // both command buffers and stays in scope until each has completed.
        qx::QXBudgetOwners owners;
        auto cb = metal->commandQueue()->commandBuffer();
        ASSERT_TRUE(metal->encodeConvertFrame(frame.buffer, rgba, *cb, owners)) << what;
        EXPECT_FALSE(owners.empty());
        commitAndSettle(cb);
        // The second pass gets its own command buffer after the first has settled, because it
        // reads `rgba`, which holds the picture only once the first pass's write-back has run.
        cb = metal->commandQueue()->commandBuffer();
        ASSERT_TRUE(metal->encodeConvertRGBA(rgba, back, *cb, owners)) << what;
        commitAndSettle(cb);

        // One pixel against the matrix by hand.
        const qx::QXBudgetColorCPU c = metal->color();
        // Pixel (3, 5) shares the chroma sample at (3/2, 5/2) = (1, 2). Before scaling by k its
        // luma code is 40 + (21 + 65) % 160 = 126 and its Cr code 150 - (5 + 2) % 40 = 143.
        const float y0 = frame.sampleOf(frame.luma(3, 5)) * c.yScale + c.yOffset;
        const float cr = frame.sampleOf(frame.chroma(1, 2, 1)) * c.cScale + c.cOffset;
        std::uint16_t half[4];
        std::memcpy(half, rgba->baseAddress() + 5 * rgba->bytesPerRow() + 3 * 8, 8);
        // Red needs only luma and Cr: R = Y + 2(1 - kr)Cr. Half floats between 0.5 and 1 are about
        // 0.0005 apart, so the tolerance is some four steps.
        EXPECT_NEAR(gputest::halfToFloat(half[0]), y0 + 2.0f * (1.0f - c.kr) * cr, 2e-3f) << what;
        EXPECT_EQ(gputest::halfToFloat(half[3]), 1.0f);

        for (int y = 0; y < kH; ++y) {
            for (int x = 0; x < kW; ++x) {
                // Low-bit storage is false for every format, because `back` is bi-planar even when
                // the input was planar. The ASSERT stops at the first bad pixel instead of
                // reporting up to 1536 of them.
                ASSERT_LE(std::abs(codeAt(*back, 0, x, y, 0, 1, false) - frame.luma(x, y)), 1)
                    << what << " luma " << x << "," << y;
            }
        }
        for (int y = 0; y < kH / 2; ++y) {
            for (int x = 0; x < kW / 2; ++x) {
                for (int comp = 0; comp < 2; ++comp) {
                    // Cb and Cr are interleaved in plane 1, hence two components per position and
                    // half the width and height.
                    ASSERT_LE(std::abs(codeAt(*back, 1, x, y, comp, 2, false) - frame.chroma(x, y, comp)), 1)
                        << what << " chroma " << x << "," << y << "," << comp;
                }
            }
        }
    }
}

TEST(FrameBudgetMetal, ReconstructionRefusesFramesWithoutMetadata) {
    auto metal = make(32, 32, kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange);
    ASSERT_TRUE(metal);
    ASSERT_TRUE(metal->enableDoviReconstructionWithError(nullptr));
    auto frame = outtest::makeFrame(
        kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange, 32, 32, [](int, int) { return 400; },
        [](int, int, int) { return 512; });
    auto rgba = newBuffer(32, 32, kCVPixelFormatType_64RGBAHalf);
    qx::QXBudgetOwners owners;
    auto cb = metal->commandQueue()->commandBuffer();
    EXPECT_FALSE(metal->encodeConvertFrame(frame.buffer, rgba, *cb, owners));
    // A refusal must leave nothing behind: no owners, and a command buffer still fit for the
    // successful encode further down, which reuses it.
    EXPECT_TRUE(owners.empty());

    // With a valid block (no enhancement layer needed) the frame converts.
    qx::DoviUniforms block = outtest::reshapedBlock();
    // The block is an array of floats, so its flags are written as 1.0 and 0.0. Clearing the
    // enhancement flag lets the base layer convert alone.
    block.v[qx::dovi_gpu::Valid] = 1.0f;
    block.v[qx::dovi_gpu::NeedsEnhancement] = 0.0f;
    std::vector<std::uint8_t> bytes(sizeof block);
    std::memcpy(bytes.data(), &block, sizeof block);
    frame.buffer->setAttachment(qx::kDoviMetadataAttachmentKey, makeAttachmentBytes(bytes),
                                AttachmentMode::ShouldPropagate);
    EXPECT_TRUE(metal->encodeConvertFrame(frame.buffer, rgba, *cb, owners));
    commitAndSettle(cb);
    // Changed after the conversion has finished, and `bytes` holds its own copy, so the converter
    // does not see these two values. They are for the reference, which is given no enhancement
    // picture.
    block.v[qx::dovi_gpu::Reconstructed] = 0.0f;
    block.v[qx::dovi_gpu::EnhancementTenBit] = 0.0f;
    const qxref::Picture base = outtest::pictureOf(frame);
    const auto want = qxref::doviFrameToRGBA(block, base, nullptr, 7, 9);
    std::uint16_t half[4];
    std::memcpy(half, rgba->baseAddress() + 9 * rgba->bytesPerRow() + 7 * 8, 8);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(gputest::halfToFloat(half[k]), want[k], 2e-3f) << k;
}

TEST(FrameBudgetMetal, ProbeGeometryFollowsTheWidth) {
    // The rows fit a factor of width/240 rounded up, at least 2: 640/240 gives 3. Probe sides
    // round up, 640/3 to 214, while blocks of 4 x 4 probe pixels round down, 135/4 to 33, so a
    // partial block at the edge is dropped.
    struct Case {
        std::uint32_t w, h, factor, probeW, probeH, blocksX, blocksY;
    };
    for (const Case& c : {Case{1920, 1080, 8, 240, 135, 60, 33}, Case{640, 480, 3, 214, 160, 53, 40},
                          Case{320, 240, 2, 160, 120, 40, 30}, Case{16, 16, 2, 8, 8, 2, 2}}) {
        auto metal = make(c.w, c.h, kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange);
        ASSERT_TRUE(metal);
        EXPECT_EQ(metal->probeFactor(), c.factor) << c.w;
        EXPECT_EQ(metal->probeWidth(), c.probeW) << c.w;
        EXPECT_EQ(metal->probeHeight(), c.probeH) << c.w;
        EXPECT_EQ(metal->blocksX(), c.blocksX) << c.w;
        EXPECT_EQ(metal->blocksY(), c.blocksY) << c.w;
    }
}

// A textured picture and the same moved 4 pixels right (2 probe pixels at
// factor 2): the textured blocks inside find that motion with no residual;
// the picture against itself is still.
TEST(FrameBudgetMetal, BlockMatchFindsTheMotionOfTexturedBlocks) {
    constexpr int kW = 320, kH = 240, kShift = 4;
    for (const OSType format : {kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, kPlanar16VideoRange}) {
        auto metal = make(kW, kH, format);
        ASSERT_TRUE(metal);
        const int k = metal->tenBit() ? 4 : 1;
        auto texture = [k](int x, int y) {
            // The value stays within 128 ± 90, that is 38 to 218, inside the 8-bit video range.
            // The cast comes before the scaling, so 10-bit codes are multiples of 4.
            const double v = 128 + 60 * std::sin(x * 0.31) * std::cos(y * 0.23) + 30 * std::sin((x + 2 * y) * 0.11);
            return k * static_cast<int>(v);
        };
        auto earlier = outtest::makeFrame(format, kW, kH, texture, [k](int, int, int) { return 128 * k; });
        // What `earlier` shows at x appears here at x + 4, so the expected vector is positive.
        // Reading the texture at negative x is fine, since it is a formula and not an array.
        auto later = outtest::makeFrame(
            format, kW, kH, [&](int x, int y) { return texture(x - kShift, y); },
            [k](int, int, int) { return 128 * k; });
        auto probeA = metal->newProbeTexture(), probeB = metal->newProbeTexture();
        auto moved = metal->newBlockResultBuffer(), still = metal->newBlockResultBuffer();
        ASSERT_TRUE(probeA && probeB && moved && still);
        qx::QXBudgetOwners owners;
        auto cb = metal->commandQueue()->commandBuffer();
        // Both downsampling passes go in ahead of the matches, which read the probe textures they
        // fill.
        ASSERT_TRUE(metal->encodeDownsampleOfFrame(earlier.buffer, probeA, *cb, owners));
        ASSERT_TRUE(metal->encodeDownsampleOfFrame(later.buffer, probeB, *cb, owners));
        metal->encodeBlockMatchFrom(probeA, probeB, moved, *cb);
        metal->encodeBlockMatchFrom(probeA, probeA, still, *cb);
        gputest::commitAndWait(cb);

        const auto* m = static_cast<const float*>(moved->contents());
        const auto* s = static_cast<const float*>(still->contents());
        int checked = 0;
        // Blocks in the two outer rings are skipped, as content moving in at the border has no
        // counterpart. At 40 x 30 blocks this leaves 36 x 26 = 936. Adding 2 on the left avoids an
        // unsigned subtraction that could wrap.
        for (std::uint32_t by = 2; by + 2 < metal->blocksY(); ++by) {
            for (std::uint32_t bx = 2; bx + 2 < metal->blocksX(); ++bx) {
                // A record is eight floats, in row order: best residual, residual at no motion,
                // dx, dy, texture, and the mean levels of the two pictures; the eighth is not read
                // here.
                const float* r = m + (by * metal->blocksX() + bx) * 8;
                const float* z = s + (by * metal->blocksX() + bx) * 8;
                // A nearly flat block matches equally well at many offsets, so its vector proves
                // nothing.
                if (r[4] < 1.5f / 255.0f) continue;
                ++checked;
                ASSERT_EQ(r[2], 2.0f) << fourCCString(format) << " block " << bx << "," << by;
                ASSERT_EQ(r[3], 0.0f);
                ASSERT_LT(r[0], 1.0f / 255.0f);
                ASSERT_GT(r[1], r[0]);
                ASSERT_EQ(z[2], 0.0f);
                ASSERT_EQ(z[0], 0.0f);
                ASSERT_EQ(z[5], z[6]);
            }
        }
        // Guards against the texture filter skipping so many blocks that the loop passes without
        // testing much.
        EXPECT_GT(checked, 500) << fourCCString(format);
    }
}

}  // namespace
