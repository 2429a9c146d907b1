// The particle renderer's two passes against reference pixels: grains combine
// by maximum, halos add, only glowing grains get a halo, and sub-pixel grains
// are drawn one pixel wide with their brightness scaled by covered area.
#include "controls/QXDustRenderer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

using namespace platform::gpu;

namespace {

float halfToFloat(std::uint16_t h) {
    const std::uint32_t sign = (h >> 15) & 1, exponent = (h >> 10) & 31, mantissa = h & 1023;
    float value;
    if (exponent == 0) value = std::ldexp(static_cast<float>(mantissa), -24);
    else if (exponent == 31) value = mantissa ? NAN : INFINITY;
    else value = std::ldexp(static_cast<float>(mantissa | 1024), static_cast<int>(exponent) - 25);
    return sign ? -value : value;
}

QXDustGrain grain(float x, float y, float size, float lum, float glow = 0) {
    QXDustGrain g;
    g.pos[0] = x;
    g.pos[1] = y;
    g.size = size;
    g.lum = lum;
    g.col[3] = glow;
    return g;
}

class QXDustRendererTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const auto dir = std::filesystem::temp_directory_path() / "brimlo-gpu-tests-program-cache";
        ::setenv("QX_GPU_CACHE_DIR", dir.c_str(), 0);
    }
    void SetUp() override {
        auto p = QXDustRenderer::compilePipelines();
        ASSERT_TRUE(p) << "no GPU device or the shader failed";
        renderer.install(std::move(*p));
        renderer.layer().setPresenter(headless.presenter());
    }
    // Draws the grains on a 16 x 16 point layer; the red channel of each pixel.
    std::vector<float> draw(const std::vector<QXDustGrain>& grains, float scale = 1) {
        renderer.ensureBuffers(grains.size());
        const auto before = headless.count();
        // A drawable of a new size is made on the device thread: asked again
        // until it is there, as the host does at its ticks.
        bool drawn = false;
        for (int i = 0; i < 5000 && !drawn; ++i) {
            drawn = renderer.render(grains.data(), grains.size(), 16, 16, scale, tuning);
            if (!drawn) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_TRUE(drawn);
        EXPECT_TRUE(headless.waitForCount(before + 1, 10'000'000));
        auto image = headless.lastImage();
        width = image->width;
        std::vector<float> red(static_cast<std::size_t>(image->width * image->height));
        const auto* half = reinterpret_cast<const std::uint16_t*>(image->pixels.data());
        for (std::size_t i = 0; i < red.size(); ++i) red[i] = halfToFloat(half[i * 4]);
        return red;
    }
    float at(const std::vector<float>& red, int x, int y) const { return red[static_cast<std::size_t>(y * width + x)]; }

    QXDustTuning tuning;
    QXDustRenderer renderer;
    HeadlessPresenter headless;
    int width = 0;
};

TEST_F(QXDustRendererTest, OverlappingGrainsKeepTheBrightestNotTheSum) {
    ASSERT_TRUE(renderer.ready());
    // Two 6-point grains centred at x 6 and 9 on row 8: they overlap on columns 6..8.
    auto red = draw({grain(6, 8, 6, 0.6f), grain(9, 8, 6, 0.8f)});
    EXPECT_NEAR(at(red, 4, 8), 0.6f, 2e-3f);
    EXPECT_NEAR(at(red, 7, 8), 0.8f, 2e-3f);
    EXPECT_NEAR(at(red, 11, 8), 0.8f, 2e-3f);
    EXPECT_EQ(at(red, 14, 8), 0.0f);
    EXPECT_EQ(at(red, 7, 1), 0.0f);
    // The round sprite: the square's corner lies outside the circle.
    EXPECT_EQ(at(red, 12, 5), 0.0f);
    EXPECT_EQ(renderer.ringSize(), 3u);
    EXPECT_EQ(renderer.bufferIndex(), 1u);
}

TEST_F(QXDustRendererTest, HalosAddAndOnlyGlowingGrainsHaveThem) {
    // Dark grains (lum 0) leave only the halos.
    const float amp = tuning.haloA / std::max(tuning.grainsPerPt * 1.12f * tuning.haloR, 1.0f);
    auto one = draw({grain(8, 8, 1, 0, 1)});
    EXPECT_NEAR(at(one, 8, 8), amp, 3e-3f);  // close to the centre: exp(-2.5 r^2) ~ 1
    EXPECT_GT(at(one, 4, 8), 0.0f);          // the halo reaches haloR points
    auto two = draw({grain(8, 8, 1, 0, 1), grain(8, 8, 1, 0, 1)});
    EXPECT_NEAR(at(two, 8, 8), 2 * at(one, 8, 8), 2e-3f);
    EXPECT_NEAR(at(two, 5, 8), 2 * at(one, 5, 8), 2e-3f);
    // Glow at or below 0.02 gives no halo fragment at all.
    auto none = draw({grain(8, 8, 1, 0, 0.02f)});
    for (float v : none) ASSERT_EQ(v, 0.0f);
    // The halo amplitude follows glow squared.
    auto half = draw({grain(8, 8, 1, 0, 0.5f)});
    EXPECT_NEAR(at(half, 8, 8), at(one, 8, 8) * 0.25f, 2e-3f);
}

TEST_F(QXDustRendererTest, OnlyGlowingGrainsGoThroughTheHaloPass) {
    // Wherever the glowing grain lies among the others, it alone gets a halo;
    // a frame without one draws no halo pass at all.
    const float amp = tuning.haloA / std::max(tuning.grainsPerPt * 1.12f * tuning.haloR, 1.0f);
    const struct {
        const char* what;
        std::vector<QXDustGrain> grains;
        std::uint64_t halos;
    } cases[] = {
        {"last of three", {grain(2, 2, 1, 0), grain(14, 14, 1, 0, 0.02f), grain(8, 8, 1, 0, 1)}, 1},
        {"first of three", {grain(8, 8, 1, 0, 1), grain(2, 2, 1, 0), grain(14, 14, 1, 0, 0.02f)}, 1},
        {"none", {grain(2, 2, 1, 0), grain(14, 14, 1, 0, 0.02f)}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint64_t before = renderer.halosDrawn();
        auto red = draw(c.grains);
        EXPECT_EQ(renderer.halosDrawn() - before, c.halos);
        EXPECT_NEAR(at(red, 8, 8), c.halos ? amp : 0.0f, 3e-3f);
        EXPECT_EQ(at(red, 1, 1), 0.0f);
        EXPECT_EQ(at(red, 15, 15), 0.0f);
    }
}

TEST_F(QXDustRendererTest, GrainsWithoutLightAreLeftOutOfTheGrainPassAndKeepTheirHalo) {
    // What is drawn is what drawing every grain shows: the lit grain's light,
    // a dark grain's halo, nothing where a dark grain without glow lies.
    const float amp = tuning.haloA / std::max(tuning.grainsPerPt * 1.12f * tuning.haloR, 1.0f);
    const struct {
        const char* what;
        std::vector<QXDustGrain> grains;
        std::uint64_t drawn, halos;
        float lit, halo;  // red at (3, 3) and at (12, 12)
    } cases[] = {
        {"one lit among dark ones", {grain(12, 3, 1, 0), grain(3.5f, 3.5f, 1, 0.7f), grain(12, 12, 1, 0, 1)}, 1, 1, 0.7f, amp},
        {"dark ones only", {grain(3, 12, 1, 0), grain(12, 12, 1, 0, 1)}, 0, 1, 0, amp},
        {"nothing to draw", {grain(3, 12, 1, 0), grain(12, 3, 1, 0)}, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint64_t grains = renderer.grainsDrawn(), halos = renderer.halosDrawn();
        auto red = draw(c.grains);
        EXPECT_EQ(renderer.grainsDrawn() - grains, c.drawn);
        EXPECT_EQ(renderer.halosDrawn() - halos, c.halos);
        EXPECT_NEAR(at(red, 3, 3), c.lit, 2e-3f);
        EXPECT_NEAR(at(red, 12, 12), c.halo, 3e-3f);
        EXPECT_EQ(at(red, 12, 3), 0.0f);
        EXPECT_EQ(at(red, 3, 12), 0.0f);
    }
}

TEST_F(QXDustRendererTest, SubPixelGrainsScaleTheirBrightnessByCoveredArea) {
    // 0.5 points at scale 2: exactly one pixel, full brightness.
    auto full = draw({grain(8.25f, 8.25f, 0.5f, 0.8f)}, 2);  // the centre of pixel (16, 16)
    EXPECT_NEAR(at(full, 16, 16), 0.8f, 2e-3f);
    // At scale 1: one pixel at a quarter of it.
    auto quarter = draw({grain(8.5f, 8.5f, 0.5f, 0.8f)}, 1);
    EXPECT_NEAR(at(quarter, 8, 8), 0.2f, 2e-3f);
    int lit = 0;
    for (float v : quarter) lit += v > 0;
    EXPECT_EQ(lit, 1);
}

TEST_F(QXDustRendererTest, PointerGlowWhitensColouredGrains) {
    auto g = grain(8, 8, 4, 1.0f, 0.0f);
    g.col[0] = 0;  // cyan: no red without whitening
    EXPECT_NEAR(at(draw({g}), 8, 8), 0.0f, 1e-3f);
    g.col[3] = 0.4f;  // whitening min(whitenMax, whitenK x glow) = 0.4 (plus a faint halo)
    const float red = at(draw({g}), 8, 8);
    EXPECT_GT(red, 0.4f - 2e-3f);
    EXPECT_LT(red, 0.5f);
}

// The half-float texels of the texture a renderer keeps its frames in.
std::vector<std::uint16_t> keptTexels(const QXDustRenderer& r) {
    const auto& texture = r.windowTexture();
    if (!texture) return {};
    auto device = Device::shared();
    const std::size_t rowBytes = static_cast<std::size_t>(texture->width()) * 8;
    auto buffer = device->newBuffer(rowBytes * static_cast<std::size_t>(texture->height()));
    auto queue = device->newCommandQueue();
    auto cb = queue->commandBuffer();
    cb->blitCommandEncoder()->copyFromTextureToBuffer(
        texture, Region::make2D(0, 0, texture->width(), texture->height()), buffer, 0, rowBytes);
    cb->commit();
    cb->waitUntilCompleted();
    const auto* texels = static_cast<const std::uint16_t*>(buffer->contents());
    return {texels, texels + rowBytes / 2 * static_cast<std::size_t>(texture->height())};
}

TEST_F(QXDustRendererTest, AFrameDrawnInPartShowsWhatAWholeFrameShows) {
    // Two renderers keep their frames: one draws again only the columns of
    // changed grains (any change counts), the other every frame whole. After
    // each change their texels are the same, bit for bit.
    QXDustRenderer part, whole;
    for (QXDustRenderer* r : {&part, &whole}) {
        auto p = QXDustRenderer::compilePipelines();
        ASSERT_TRUE(p);
        r->install(std::move(*p));
        r->setDrawsIntoOwnTexture(true);
    }
    part.setRedrawTolerance(0, 0);
    std::vector<QXDustGrain> grains;
    for (int i = 0; i < 160; ++i) {
        auto g = grain(0.4f * static_cast<float>(i) + 0.2f, 3 + static_cast<float>((i * 7) % 10), 0.5f + (i % 4),
                       0.2f + 0.1f * static_cast<float>(i % 8), i % 9 == 0 ? 0.5f : 0.0f);
        g.col[0] = 0.3f + 0.05f * static_cast<float>(i % 10);
        grains.push_back(g);
    }
    const auto renderAll = [&](QXDustRenderer& r) {
        r.ensureBuffers(grains.size());
        bool drawn = false;
        for (int i = 0; i < 5000 && !drawn; ++i) {
            drawn = r.render(grains.data(), grains.size(), 64, 16, 2, tuning);
            if (!drawn) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        EXPECT_TRUE(drawn);
    };
    const struct {
        const char* what;
        std::function<void(std::vector<QXDustGrain>&)> change;
        int frames, inPart;  // frames drawn by the first renderer, of them in part
    } steps[] = {
        {"the first frame", [](auto&) {}, 1, 0},
        {"a grain jumps across", [](auto& g) { g[5].pos[0] = 60; }, 1, 1},
        {"a grain starts to glow", [](auto& g) { g[40].col[3] = 0.9f; }, 1, 1},
        {"nothing changes", [](auto&) {}, 0, 0},
        {"a grain goes dark and one creeps", [](auto& g) { g[70].lum = 0; g[120].pos[0] += 0.001f; }, 1, 1},
        {"a glowing grain moves over others", [](auto& g) { g[9].pos[0] = 33.3f; g[9].pos[1] = 8; }, 1, 1},
        {"every grain moves", [](auto& g) { for (auto& x : g) x.pos[0] += 1.5f; }, 1, 0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.change(grains);
        const auto frames = part.framesDrawn(), inPart = part.framesDrawnInPart();
        renderAll(part);
        whole.setRedrawTolerance(0, 0);  // forgets the kept frame: drawn whole
        renderAll(whole);
        EXPECT_EQ(part.framesDrawn() - frames, static_cast<std::uint64_t>(step.frames));
        EXPECT_EQ(part.framesDrawnInPart() - inPart, static_cast<std::uint64_t>(step.inPart));
        const auto a = keptTexels(part), b = keptTexels(whole);
        ASSERT_EQ(a.size(), 128u * 32u * 4u);
        EXPECT_TRUE(a == b);
        int lit = 0;
        for (std::size_t i = 0; i < b.size(); i += 4) lit += b[i] != 0;
        EXPECT_GT(lit, 500);
    }
}

TEST(QXDustRendererContentsTest, FramesBecomeSrgbPremultipliedContentsClampedToWhite) {
    auto half = [](float f) -> std::uint16_t {
        // Exact halves for the values used here.
        if (f == 0) return 0;
        int e = 0;
        const float m = std::frexp(f, &e);  // f = m * 2^e, m in [0.5, 1)
        return static_cast<std::uint16_t>(((e + 14) << 10) | static_cast<int>((m * 2 - 1) * 1024));
    };
    PresentedImage frame;
    frame.width = 3;
    frame.height = 1;
    frame.pixelFormat = PixelFormat::RGBA16Float;
    frame.bytesPerRow = 24;
    const std::uint16_t px[12] = {half(2.0f), half(1.0f), half(0.0f), half(1.0f),   // above white: clamped
                                  half(0.25f), half(0.25f), half(0.25f), half(0.5f),  // half covered mid grey
                                  0, 0, 0, 0};
    frame.pixels.assign(reinterpret_cast<const std::uint8_t*>(px), reinterpret_cast<const std::uint8_t*>(px) + 24);
    auto image = QXDustRenderer::layerContents(frame, 2);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->scale, 2.0);
    EXPECT_EQ(image->pixels[0], 0xFFFFFF00u);
    // 0.25 / 0.5 = 0.5 linear -> sRGB 188, premultiplied by half -> 94; alpha 128.
    EXPECT_EQ(image->pixels[1], 0x805E5E5Eu);
    EXPECT_EQ(image->pixels[2], 0u);
    frame.pixelFormat = PixelFormat::RGBA8Unorm;
    EXPECT_EQ(QXDustRenderer::layerContents(frame, 1), nullptr);
    frame.pixelFormat = PixelFormat::RGBA16Float;
    frame.pixels.resize(10);  // short buffer
    EXPECT_EQ(QXDustRenderer::layerContents(frame, 1), nullptr);
}

}  // namespace
