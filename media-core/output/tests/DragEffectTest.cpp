// The window-drag depth effect: its two shader stages against the scalar
// reference (DragEffectReference.cpp), the renderer's parameters, pyramid and
// direct draws, its release rules and the pipelines' prewarm.
#include "DragEffectReference.hpp"
#include "RenderSupport.hpp"

#include "output/QXMetalRenderer.hpp"
#include "output/SubmitMailbox.hpp"
#include "output/VideoPipelines.hpp"
#include "output/WindowDragEffect.hpp"

#include "platform/GpuLayer.hpp"
#include "platform/PixelFormat.hpp"
#include "platform/RunLoop.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>

namespace {

using namespace std::chrono_literals;
using namespace platform::gpu;
using dragref::Image;
using qx::QXMetalRenderer;

std::shared_ptr<Library> videoLibrary() { return qx::VideoPipelines::shared().library(outtest::device(), 0); }

// The image as an RGBA16Float texture does hold it.
Image throughHalf(Image im) {
    // Takes each value to half precision and back, so the reference computes from the same numbers
    // the shader reads and the upload loses nothing further.
    for (float& v : im.rgba) v = gputest::halfToFloat(gputest::floatToHalf(v));
    return im;
}

std::shared_ptr<Texture> upload(const Image& im) {
    auto t = outtest::device()->newTexture(TextureDescriptor::texture2D(
        PixelFormat::RGBA16Float, im.width, im.height, TextureUsageShaderRead | TextureUsageRenderTarget));
    if (!t) return nullptr;
    std::vector<std::uint16_t> half(im.rgba.size());
    for (std::size_t i = 0; i < half.size(); ++i) half[i] = gputest::floatToHalf(im.rgba[i]);
    t->replaceRegion(Region::make2D(0, 0, im.width, im.height), half.data(), static_cast<std::size_t>(im.width) * 8);
    return t;
}

// One pass of a drag-effect pipeline into a new target, read back as RGBA floats.
std::vector<float> runPass(PixelFormat format, int width, int height, bool composite,
                           const std::vector<std::shared_ptr<Texture>>& textures, const void* bytes0,
                           std::size_t length0, const void* bytes1 = nullptr, std::size_t length1 = 0) {
    std::string why;
    auto pipeline = qx::dragFxPipeline(outtest::device(), videoLibrary(), format, composite, &why);
    EXPECT_TRUE(pipeline) << why;
    auto target = outtest::device()->newTexture(
        TextureDescriptor::texture2D(format, width, height, TextureUsageRenderTarget | TextureUsageShaderRead));
    SamplerDescriptor sd;
    sd.minFilter = sd.magFilter = SamplerFilter::Linear;
    // Has to match bilinear() in the reference: linear filtering and coordinates held at the edge,
    // or border pixels would differ.
    sd.sAddressMode = sd.tAddressMode = SamplerAddressMode::ClampToEdge;
    auto sampler = outtest::device()->newSamplerState(sd);
    auto queue = outtest::device()->newCommandQueue();
    // Both callers compare the size of the result with ASSERT_EQ first, so an empty vector ends
    // the test before anything is indexed.
    if (!pipeline || !target || !sampler || !queue) return {};
    auto cb = queue->commandBuffer();
    RenderPassDescriptor pass;
    pass.colorAttachments[0].texture = target;
    auto enc = cb->renderCommandEncoder(pass);
    enc->setRenderPipelineState(pipeline);
    for (std::size_t i = 0; i < textures.size(); ++i) {
        enc->setFragmentTexture(textures[i], static_cast<int>(i));
        enc->setFragmentSamplerState(sampler, static_cast<int>(i));
    }
    enc->setFragmentBytes(bytes0, length0, 0);
    if (bytes1) enc->setFragmentBytes(bytes1, length1, 1);
    enc->drawPrimitives(PrimitiveType::Triangle, 0, 3);
    enc->endEncoding();
    cb->commit();
    cb->waitUntilCompleted();
    EXPECT_EQ(cb->status(), CommandBufferStatus::Completed);
    std::vector<float> out(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    const Region all = Region::make2D(0, 0, width, height);
    if (format == PixelFormat::RGBA16Float) {
        std::vector<std::uint16_t> half(out.size());
        EXPECT_TRUE(target->getBytes(half.data(), static_cast<std::size_t>(width) * 8, all));
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = gputest::halfToFloat(half[i]);
    } else {
        // Four bytes per pixel are assumed for every format other than RGBA16Float, and the blue
        // and red bytes change places so both branches return RGBA.
        std::vector<std::uint8_t> b(out.size());
        EXPECT_TRUE(target->getBytes(b.data(), static_cast<std::size_t>(width) * 4, all));
        for (std::size_t i = 0; i < out.size(); i += 4) {  // BGRA
            out[i] = b[i + 2] / 255.0f;
            out[i + 1] = b[i + 1] / 255.0f;
            out[i + 2] = b[i] / 255.0f;
            out[i + 3] = b[i + 3] / 255.0f;
        }
    }
    return out;
}

// A picture with hard coloured edges (where dispersion shows) over smooth ramps.
Image testPicture(int w, int h, float scale) {
    Image im{w, h, std::vector<float>(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4)};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float* p = &im.rgba[(static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)) * 4];
            // Blocks of 6 x 5 pixels alternate like a chessboard: (6, 0) gives 1 + 0, odd, so red
            // is 0.1; (6, 5) gives 1 + 1, even, so red is 0.9. Red and blue jump at block borders
            // while green only ramps along x.
            const bool block = ((x / 6) + (y / 5)) % 2 == 0;
            p[0] = scale * (block ? 0.9f : 0.1f);
            p[1] = scale * (0.2f + 0.6f * static_cast<float>(x) / static_cast<float>(w));
            p[2] = scale * (block ? 0.15f : 0.8f * static_cast<float>(y) / static_cast<float>(h));
            p[3] = 1.0f;
        }
    return im;
}

class DragEffectShader : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so the shader tests use the
    // device without checking it again.
    void SetUp() override { ASSERT_TRUE(outtest::device()); }
};

TEST_F(DragEffectShader, DownsampleMatchesTheReference) {
    const Image src = throughHalf(testPicture(37, 23, 1.0f));
    const auto size = qx::dragFxLevelSize(37, 23, 1);
    // Both sizes are odd, so halving rounds up and the scale is not exactly 2 (37 / 19 is about
    // 1.95); the taps then fall at varying fractions between texels and exercise the bilinear
    // weights.
    ASSERT_EQ(size, (std::array<int, 2>{19, 12}));
    const float texel[4] = {1.0f / 37.0f, 1.0f / 23.0f, 0, 0};
    const auto gpu = runPass(PixelFormat::RGBA16Float, size[0], size[1], false, {upload(src)}, texel, sizeof texel);
    ASSERT_EQ(gpu.size(), static_cast<std::size_t>(size[0] * size[1] * 4));
    const Image want = dragref::downsample(src, size[0], size[1]);
    float worst = 0;
    for (std::size_t i = 0; i < gpu.size(); ++i) worst = std::max(worst, std::fabs(gpu[i] - want.rgba[i]));
    EXPECT_LT(worst, 3e-3f);
}

// Every pixel of the composite against the reference, over anchors,
// strengths, output formats and a picture brighter than reference white.
TEST_F(DragEffectShader, CompositeMatchesTheReference) {
    struct Case {
        const char* name;
        int w, h;
        double ax, ay;
        float strength, colorStrength;
        PixelFormat format;
        float scale;  // of the picture's values
        float tolerance;
    };
    // The 8-bit case gets a tolerance of two and a half output steps, as BGRA8Unorm stores only
    // multiples of 1/255. The case scaled by 3 gets a wider one than the other float cases: half
    // floats between 2 and 4 lie about 0.002 apart, against 0.0005 just below 1.
    const Case cases[] = {
        {"centre, full", 48, 30, 24, 15, 1.0f, 1.0f, PixelFormat::RGBA16Float, 1.0f, 6e-3f},
        {"corner, blur only", 48, 30, 0, 0, 0.6f, 0.0f, PixelFormat::RGBA16Float, 1.0f, 6e-3f},
        {"anchor outside, colour only", 40, 40, -50, 400, 0.0f, 1.0f, PixelFormat::RGBA16Float, 1.0f, 6e-3f},
        {"SDR output", 48, 30, 30, 10, 0.8f, 0.7f, PixelFormat::BGRA8Unorm, 1.0f, 2.5f / 255.0f},
        {"EDR keeps values above 1", 48, 30, 12, 20, 1.0f, 1.0f, PixelFormat::RGBA16Float, 3.0f, 0.02f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Image> levels{throughHalf(testPicture(c.w, c.h, c.scale))};
        for (int i = 1; i < qx::kDragFxLevels; ++i) {
            const auto size = qx::dragFxLevelSize(c.w, c.h, i);
            // Each level is rounded to half floats before the next is made from it, as happens
            // when every pass writes a half-float texture. The pointers taken below stay good only
            // because the vector no longer grows after this loop.
            levels.push_back(throughHalf(dragref::downsample(levels.back(), size[0], size[1])));
        }
        std::vector<std::shared_ptr<Texture>> textures;
        std::array<const Image*, 7> refLevels{};
        for (int i = 0; i < 7; ++i) {
            const int l = std::min(i, qx::kDragFxLevels - 1);
            textures.push_back(upload(levels[static_cast<std::size_t>(l)]));
            refLevels[static_cast<std::size_t>(i)] = &levels[static_cast<std::size_t>(l)];
        }
        const qx::DragFxUniforms u = qx::dragFxUniforms(c.w, c.h, c.ax, c.ay, c.strength, c.colorStrength);
        const float ceiling[4] = {qx::dragFxCeiling(c.format), 0, 0, 0};
        const auto gpu = runPass(c.format, c.w, c.h, true, textures, &u, sizeof u, ceiling, sizeof ceiling);
        ASSERT_EQ(gpu.size(), static_cast<std::size_t>(c.w * c.h * 4));
        float worst = 0, brightest = 0;
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) {
                // Adding 0.5 passes the pixel's centre, where a fragment is shaded; whole
                // coordinates would compare with points half a pixel away.
                dragref::Rgb want = dragref::composite(refLevels, u, ceiling[0], x + 0.5f, y + 0.5f);
                // The 8-bit target clamps to 0..1 when it stores, while the reference returns the
                // unclamped colour.
                if (c.format == PixelFormat::BGRA8Unorm)
                    want = {std::clamp(want.r, 0.0f, 1.0f), std::clamp(want.g, 0.0f, 1.0f), std::clamp(want.b, 0.0f, 1.0f)};
                const float* got = &gpu[(static_cast<std::size_t>(y) * static_cast<std::size_t>(c.w) + static_cast<std::size_t>(x)) * 4];
                worst = std::max({worst, std::fabs(got[0] - want.r), std::fabs(got[1] - want.g),
                                  std::fabs(got[2] - want.b)});
                brightest = std::max({brightest, got[0], got[1], got[2]});
                EXPECT_EQ(got[3], 1.0f);
            }
        EXPECT_LT(worst, c.tolerance);
        // Guards against both sides being clamped alike, which the comparison alone would pass:
        // the source's red reaches 3 * 0.9 = 2.7, so some output has to stay above 1.5.
        if (c.scale > 1.0f) {
            EXPECT_GT(brightest, 1.5f);
        }
    }
}

TEST(DragEffectParameters, StrengthsAreStoredWithinZeroToOne) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // Infinity counts as invalid like NaN and gives 0, while finite values are clamped: 1.5
    // becomes 1 but inf does not.
    const struct {
        double in;
        float stored;
    } table[] = {{nan, 0.0f}, {-1.0, 0.0f}, {1.5, 1.0f}, {inf, 0.0f}, {-inf, 0.0f}, {0.0, 0.0f}, {0.25, 0.25f}};
    for (const auto& row : table) {
        SCOPED_TRACE(row.in);
        EXPECT_EQ(qx::dragFxStrength(row.in), row.stored);
        qx::WindowDragEffect fx;
        fx.setParameters(row.in, row.in, 5, 6);
        EXPECT_EQ(fx.strength(), row.stored);
        EXPECT_EQ(fx.colorStrength(), row.stored);
    }
}

TEST(DragEffectParameters, LevelSizesHalveRoundingUpAndStayAtLeastOne) {
    const struct {
        // Sizes that do not divide evenly show the rounding: 1080 / 32 = 33.75 gives 34, and 23 /
        // 4 = 5.75 gives 6. A height of 1 stays 1 while the width goes on halving, 3840 / 8 = 480.
        int w, h, level, ww, wh;
    } table[] = {{1920, 1080, 1, 960, 540}, {1920, 1080, 5, 60, 34}, {37, 23, 2, 10, 6}, {1, 1, 5, 1, 1},
                 {3840, 1, 3, 480, 1}};
    for (const auto& row : table)
        EXPECT_EQ(qx::dragFxLevelSize(row.w, row.h, row.level), (std::array<int, 2>{row.ww, row.wh}))
            << row.w << "x" << row.h << " level " << row.level;
}

// The pyramid is kept while drags follow each other: the delayed check
// releases it only when the effect is still off and it stayed unused for
// 3 s, the draw's own test from 3,000,001 µs on.
TEST(DragEffectRelease, DelayedCheckAndIdleDrawRelease) {
    ASSERT_TRUE(outtest::device());
    constexpr std::int64_t t0 = 50'000'000;
    const struct {
        const char* name;
        double strengthAfter;  // a new drag when above 0
        std::int64_t elapsedUs;
        bool delayed;  // the delayed check, else the draw's test
        bool released;
    } table[] = {
        {"check after 3 s", 0.0, 3'000'000, true, true},
        {"check just before", 0.0, 2'999'999, true, false},
        {"new drag within the wait", 0.4, 3'100'000, true, false},
        {"draw at 3,000,000", 0.0, 3'000'000, false, false},
        {"draw at 3,000,001", 0.0, 3'000'001, false, true},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        qx::WindowDragEffect fx;
        // The return value tells that the effect has just ended: false here, where it goes from
        // off to on, and true below, where it goes back to 0.
        EXPECT_FALSE(fx.setParameters(1.0, 0.0, 10, 10));
        ASSERT_TRUE(fx.ensureResources(outtest::device(), videoLibrary(), PixelFormat::BGRA8Unorm, 16, 9, t0, 1));
        // The idle time counts from this mark; times are handed in, so the table can test single
        // microseconds without waiting.
        fx.markUsed(t0);
        EXPECT_TRUE(fx.setParameters(0.0, 0.0, 10, 10));  // the effect ended
        // Repeating 0 leaves the effect off; 0.4 stands for a new drag, which must keep the
        // pyramid although more than 3 s have gone by.
        fx.setParameters(row.strengthAfter, 0.0, 10, 10);
        if (row.delayed) fx.delayedReleaseCheck(t0 + row.elapsedUs);
        else fx.releaseIfIdle(t0 + row.elapsedUs);
        EXPECT_EQ(fx.hasPyramid(), !row.released);
    }
}

TEST(DragEffectPrewarm, BuildsBothPipelinesOfTheFormatOnce) {
    ASSERT_TRUE(outtest::device());
    platform::RunLoop loop;
    const PixelFormat format = PixelFormat::RGBA8Unorm;  // drawn into by nothing else
    auto& cache = qx::VideoPipelines::shared();
    // The cache is shared by the whole process, so the later lookup proves something only if the
    // composite pipeline was absent here; a test that draws in this format first would make this
    // fail.
    ASSERT_FALSE(cache.lookup(qx::dragFxPipelineKey(format, true)));
    qx::WindowDragEffect::prewarmPipelines(outtest::device(), videoLibrary(), format, 1);
    qx::WindowDragEffect::prewarmPipelines(outtest::device(), videoLibrary(), format, 1);  // joins the first
    // A hang guard only: llvmpipe compiles on the CPU.
    ASSERT_TRUE(loop.runUntil([&] { return !qx::WindowDragEffect::prewarmRunning(format); }, 60s));
    EXPECT_TRUE(cache.lookup(qx::dragFxPipelineKey(format, false)));
    EXPECT_TRUE(cache.lookup(qx::dragFxPipelineKey(format, true)));
}

// Through the renderer: frames drawn inline on a headless layer.
class DragEffectDraw : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(outtest::device());
        // A headroom of 1 and no colour profile keep the presented bytes as the draw wrote them,
        // so they can be compared as plain 8-bit values.
        layer->setEdrHeadroom(1.0, 1.0);
        layer->setDisplayColorProfile(nullptr);
        layer->setPresenter(presenter.presenter());
        r = QXMetalRenderer::initWithLayer(layer, 4);
        ASSERT_TRUE(r);
        frame = outtest::makeFrame(
            platform::kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 64, 36, [](int, int) { return 150; },
            [](int, int, int) { return 128; });
        ASSERT_TRUE(frame.buffer);
    }
    void TearDown() override {
        // r is null when SetUp failed early. Otherwise a build or mailbox drain still running has
        // to finish before the fixture's members are destroyed.
        if (r) {
            EXPECT_TRUE(loop.runUntil(
                [&] { return !r->specializedBuildRunning() && !r->submitMailbox()->state().drainScheduled; }, 60s));
        }
    }
    std::shared_ptr<const PresentedImage> drawInline() {
        // Read before drawing, so that the wait asks for this frame's picture and cannot be met by
        // an earlier one.
        const auto before = presenter.count();
        EXPECT_TRUE(r->renderPixelBufferInline(frame.buffer));
        EXPECT_TRUE(presenter.waitForCount(before + 1, 60'000'000));  // a hang guard only
        return presenter.lastImage();
    }
    static int value(const PresentedImage& im, int x, int y) {
        // Byte 1 is green in both BGRA and RGBA order, so the test need not know which of them the
        // layer uses; rows are stepped by bytesPerRow, which may exceed width * 4.
        return im.pixels[static_cast<std::size_t>(y) * im.bytesPerRow + static_cast<std::size_t>(x) * 4 + 1];
    }
    platform::RunLoop loop;
    HeadlessPresenter presenter;
    std::shared_ptr<Layer> layer = std::make_shared<Layer>();
    std::shared_ptr<QXMetalRenderer> r;
    outtest::TestFrame frame;
};

TEST_F(DragEffectDraw, EffectDimsTheEdgesThroughAHalvingPyramidAndClearingReleasesIt) {
    r->setViewportPixelSize(64, 36);
    auto direct = drawInline();
    ASSERT_TRUE(direct);
    EXPECT_TRUE(r->dragEffectState().levelSizes.empty());

    r->setDragEffectStrength(1.0, 1.0, 32, 18);
    auto fx = drawInline();
    ASSERT_TRUE(fx);
    const auto s = r->dragEffectState();
    // Level 0 has the viewport's size and each further level halves it, rounding up: the heights
    // go 36, 18, 9, 5, 3, 2.
    const std::vector<std::array<int, 2>> want = {{64, 36}, {32, 18}, {16, 9}, {8, 5}, {4, 3}, {2, 2}};
    EXPECT_EQ(s.levelSizes, want);
    EXPECT_GT(s.lastUseUs, 0);
    // A flat picture: the pointer's surroundings keep nearly their value, the
    // corners are dimmed by about a fifth.
    const int flat = value(*direct, 32, 18);
    // Blur, refraction and fringes cannot alter a picture of one grey, so a difference comes from
    // the dimming. Luma 150 is shown as about 156, which puts the corner between about 109 and
    // 133.
    EXPECT_NEAR(value(*fx, 32, 18), flat, flat * 0.03 + 2);
    EXPECT_LT(value(*fx, 0, 0), flat * 0.85);
    EXPECT_GT(value(*fx, 0, 0), flat * 0.70);

    // Clearing drops the pyramid at once, although the strength is still 1 and no idle time has
    // passed.
    EXPECT_TRUE(r->clearToBlackInline());
    EXPECT_TRUE(r->dragEffectState().levelSizes.empty());
}

TEST_F(DragEffectDraw, OneByOneDrawableGetsSixLevels) {
    r->setViewportPixelSize(1, 1);
    r->setDragEffectStrength(1.0, 0.0, 0, 0);
    ASSERT_TRUE(drawInline());
    // The number of levels does not depend on the size: a drawable of one pixel still gets six,
    // none of them of size 0.
    const std::vector<std::array<int, 2>> want(6, {1, 1});
    EXPECT_EQ(r->dragEffectState().levelSizes, want);
}

TEST_F(DragEffectDraw, BelowTheThresholdTheVideoIsDrawnDirectly) {
    r->setViewportPixelSize(64, 36);
    auto direct = drawInline();
    r->setDragEffectStrength(0.0005, 0.0, 0, 0);
    // The small strength is stored as given; the threshold is applied when drawing, not when
    // setting.
    EXPECT_EQ(r->dragEffectState().strength, 0.0005f);
    auto faint = drawInline();
    ASSERT_TRUE(direct && faint);
    EXPECT_TRUE(r->dragEffectState().levelSizes.empty());
    // The same draw (a specialised pipeline may have taken over: within one step).
    ASSERT_EQ(faint->pixels.size(), direct->pixels.size());
    int worst = 0;
    for (std::size_t i = 0; i < faint->pixels.size(); ++i)
        worst = std::max(worst, std::abs(static_cast<int>(faint->pixels[i]) - static_cast<int>(direct->pixels[i])));
    EXPECT_LE(worst, 1);
}

}  // namespace
