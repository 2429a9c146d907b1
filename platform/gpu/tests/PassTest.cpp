/*
 * Runs render and compute passes on a device and compares the texels read back with values worked
 * out on the CPU. The GpuPass fixture supplies a device, the GpuCheck library, a queue and a
 * patterned source texture to the tinting tests, while the blend and convention tests compile
 * their own shaders and draw points into 8 by 8 half-float targets. The tests share one order:
 * build the pipeline, encode, end the encoding, commit and wait, then call getBytes. Reading
 * before the wait could return pixels the GPU has not written yet.
 */
#include "GpuTestSupport.hpp"

#include <cstdlib>
#include <vector>

namespace {

using namespace platform::gpu;

// A deterministic picture: every channel its own ramp.
std::vector<std::uint8_t> pattern(int w, int h) {
    std::vector<std::uint8_t> p(static_cast<std::size_t>(w * h * 4));
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            auto* px = &p[static_cast<std::size_t>((y * w + x) * 4)];
            // The casts wrap modulo 256: at x = 36, y = 22 red is 274 and is stored as 18. Alpha
            // does not wrap at the fixture's size, running from 255 down to 197.
            px[0] = static_cast<std::uint8_t>(x * 7 + y);
            px[1] = static_cast<std::uint8_t>(y * 11 + 3);
            px[2] = static_cast<std::uint8_t>((x ^ y) * 5);
            px[3] = static_cast<std::uint8_t>(255 - x - y);
        }
    }
    return p;
}

// Scale first, then bias. Blue is inverted (1 - b) and alpha passes through. Green in the pattern
// runs from 3 to 245, which gives about -0.185 to 1.001, so it leaves the 0..1 range at both ends:
// an 8-bit target has to clamp it, a half-float target keeps it.
constexpr gputest::Tint kTint{{0.5f, 1.25f, -1.0f, 1.0f}, {0.1f, -0.2f, 1.0f, 0.0f}};

// SetUp builds everything anew for each test, and a failed ASSERT in it keeps the test body from
// running, so the tests can use these members without checking them again.
class GpuPass : public ::testing::Test {
protected:
    void SetUp() override {
        dev = gputest::device();
        ASSERT_TRUE(dev);
        platform::Error error;
        library = dev->newDefaultLibrary("GpuCheck", &error);
        ASSERT_TRUE(library) << error.localizedDescription;
        queue = dev->newCommandQueue();
        source = dev->newTexture(TextureDescriptor::texture2D(PixelFormat::RGBA8Unorm, kW, kH));
        pixels = pattern(kW, kH);
        // The row stride is 37 * 4 = 148 bytes, with no padding between rows.
        ASSERT_TRUE(source->replaceRegion(Region::make2D(0, 0, kW, kH), pixels.data(), kW * 4));
    }

    static constexpr int kW = 37, kH = 23;  // not a multiple of the 16 x 16 work groups
    std::shared_ptr<Device> dev;
    std::shared_ptr<Library> library;
    std::shared_ptr<CommandQueue> queue;
    std::shared_ptr<Texture> source;
    std::vector<std::uint8_t> pixels;
};

// The full-screen render pass matches the scalar reference on every pixel,
// with and without the red/blue swap specialisation.
TEST_F(GpuPass, RenderPassMatchesReferencePixelByPixel) {
    for (const bool swap : {false, true}) {
        SCOPED_TRACE(swap ? "swapped" : "plain");
        FunctionConstantValues constants;
        constants.setConstant("QX_SWAP_RB", swap);
        RenderPipelineDescriptor pd;
        pd.vertexFunction = library->newFunction("qx_fullscreen_v");
        pd.fragmentFunction = library->newFunction("qx_tint_f", constants);
        pd.colorAttachments[0].pixelFormat = PixelFormat::RGBA8Unorm;
        platform::Error error;
        auto pipeline = dev->newRenderPipelineState(pd, &error);
        ASSERT_TRUE(pipeline) << error.localizedDescription << error.stringInfo(kGpuErrorLogKey);

        auto target = dev->newTexture(
            TextureDescriptor::texture2D(PixelFormat::RGBA8Unorm, kW, kH, TextureUsageRenderTarget));
        RenderPassDescriptor pass;
        // The clear colour exposes pixels the draw misses: expected red is at most 0.5 + 0.1 =
        // 0.6, while an uncovered pixel would keep red at 1.
        pass.colorAttachments[0] = {target, LoadAction::Clear, StoreAction::Store, {1, 0, 1, 1}};
        auto cb = queue->commandBuffer();
        auto enc = cb->renderCommandEncoder(pass);
        ASSERT_TRUE(enc);
        enc->setRenderPipelineState(pipeline);
        enc->setFragmentTexture(source, 0);
        enc->setFragmentBytes(&kTint, sizeof kTint, 0);
        // No vertex buffer is bound; a single triangle from three vertex indexes has to cover the
        // whole target.
        enc->drawPrimitives(PrimitiveType::Triangle, 0, 3);
        enc->endEncoding();
        gputest::commitAndWait(cb);

        std::vector<std::uint8_t> out(pixels.size());
        ASSERT_TRUE(target->getBytes(out.data(), kW * 4, Region::make2D(0, 0, kW, kH)));
        for (std::size_t p = 0; p < out.size() / 4; ++p) {
            for (int c = 0; c < 4; ++c) {
                // The swap applies to the sampled colour, before the tint: output red takes source
                // blue (2 - 0 = 2) but still uses the red scale and bias. Green maps to itself,
                // and alpha is left out because 2 - 3 would be negative.
                const int from = swap && c != 3 ? 2 - c : c;
                const auto expected = gputest::toUnorm8(gputest::unorm8(pixels[p * 4 + from]) * kTint.scale[c] + kTint.bias[c]);
                // One step of slack covers rounding. A source red of 0 gives 0.1, which is 25.5 in
                // 8 bits and may end up as 25 or 26.
                ASSERT_LE(std::abs(out[p * 4 + c] - expected), 1) << "pixel " << p << " channel " << c;
            }
        }
    }
}

// The compute kernel writes half floats; one invocation per pixel, none outside.
TEST_F(GpuPass, ComputePassMatchesReferencePixelByPixel) {
    platform::Error error;
    auto pipeline = dev->newComputePipelineState(library->newFunction("qx_tint_k"), &error);
    ASSERT_TRUE(pipeline) << error.localizedDescription << error.stringInfo(kGpuErrorLogKey);
    EXPECT_EQ(pipeline->threadgroupSize(), (std::array<int, 3>{16, 16, 1}));

    // The target is 42 by 28, five more than the grid each way. Whole 16 by 16 groups would cover
    // 48 by 32, so any invocation that writes past the grid lands in this margin and is noticed.
    auto target = dev->newTexture(TextureDescriptor::texture2D(PixelFormat::RGBA16Float, kW + 5, kH + 5,
                                                               TextureUsageShaderWrite | TextureUsageShaderRead));
    // Sentinel outside the grid: the kernel must not touch it.
    std::vector<std::uint16_t> sentinel(static_cast<std::size_t>((kW + 5) * (kH + 5) * 4), gputest::floatToHalf(-7.0f));
    // A texel is four half floats, 8 bytes, so a row takes 42 * 8 = 336 bytes. The value -7 is
    // exact in half precision and lies far outside what the tint can produce.
    ASSERT_TRUE(target->replaceRegion(Region::make2D(0, 0, kW + 5, kH + 5), sentinel.data(), (kW + 5) * 8));

    auto cb = queue->commandBuffer();
    auto enc = cb->computeCommandEncoder();
    enc->setComputePipelineState(pipeline);
    enc->setTexture(source, 0);
    enc->setTexture(target, 1);
    enc->setBytes(&kTint, sizeof kTint, 0);
    // The grid is counted in pixels, not groups: 37 by 23 takes 3 by 2 groups, the last ones only
    // partly used.
    enc->dispatchThreads({kW, kH, 1}, {16, 16, 1});
    enc->endEncoding();
    gputest::commitAndWait(cb);

    const int tw = kW + 5;
    std::vector<std::uint16_t> out(static_cast<std::size_t>(tw * (kH + 5) * 4));
    ASSERT_TRUE(target->getBytes(out.data(), tw * 8, Region::make2D(0, 0, tw, kH + 5)));
    for (int y = 0; y < kH + 5; ++y) {
        for (int x = 0; x < tw; ++x) {
            for (int c = 0; c < 4; ++c) {
                const float got = gputest::halfToFloat(out[static_cast<std::size_t>((y * tw + x) * 4 + c)]);
                float expected = -7.0f;
                // The two images have different row lengths: pixel (0, 1) is number 37 in the
                // source but number 42 in the output. Nothing is clamped here, as the half-float
                // target stores values below 0 and above 1.
                if (x < kW && y < kH) {
                    expected = gputest::unorm8(pixels[static_cast<std::size_t>((y * kW + x) * 4 + c)]) * kTint.scale[c] +
                               kTint.bias[c];
                }
                // Half precision: 11 significant bits.
                ASSERT_NEAR(got, expected, 1e-3f + std::fabs(expected) / 1024.0f) << x << "," << y << " c" << c;
            }
        }
    }
}

// A BGRA texture is written in B, G, R, A byte order and samples as RGBA.
TEST_F(GpuPass, BgraSamplesAsRgba) {
    auto bgra = dev->newTexture(TextureDescriptor::texture2D(PixelFormat::BGRA8Unorm, 1, 1));
    // In memory order this is blue 10, green 20, red 30, alpha 40.
    const std::uint8_t pixel[4] = {10, 20, 30, 40};
    ASSERT_TRUE(bgra->replaceRegion(Region::make2D(0, 0, 1, 1), pixel, 4));
    RenderPipelineDescriptor pd;
    pd.vertexFunction = library->newFunction("qx_fullscreen_v");
    pd.fragmentFunction = library->newFunction("qx_tint_f");
    auto pipeline = dev->newRenderPipelineState(pd);
    ASSERT_TRUE(pipeline);
    auto target = dev->newTexture(TextureDescriptor::texture2D(PixelFormat::RGBA8Unorm, 1, 1, TextureUsageRenderTarget));
    RenderPassDescriptor pass;
    // The old contents need not be loaded or cleared, because the triangle covers the only pixel.
    pass.colorAttachments[0] = {target, LoadAction::DontCare, StoreAction::Store, {}};
    const gputest::Tint identity{{1, 1, 1, 1}, {0, 0, 0, 0}};
    auto cb = queue->commandBuffer();
    auto enc = cb->renderCommandEncoder(pass);
    enc->setRenderPipelineState(pipeline);
    enc->setFragmentTexture(bgra, 0);
    enc->setFragmentBytes(&identity, sizeof identity, 0);
    enc->drawPrimitives(PrimitiveType::Triangle, 0, 3);
    enc->endEncoding();
    gputest::commitAndWait(cb);
    std::uint8_t rgba[4] = {};
    ASSERT_TRUE(target->getBytes(rgba, 4, Region::make2D(0, 0, 1, 1)));
    // Exact comparison works here: with scale 1 and bias 0, an 8-bit value converts to float and
    // rounds back to itself.
    EXPECT_EQ(rgba[0], 30);
    EXPECT_EQ(rgba[1], 20);
    EXPECT_EQ(rgba[2], 10);
    EXPECT_EQ(rgba[3], 40);
}

// Point sprites drawn with the two blend states of the particle strip:
// maximum never adds up, addition does.
TEST(GpuBlend, MaximumKeepsTheBrightestAdditionAdds) {
    auto dev = gputest::device();
    ASSERT_TRUE(dev);
    // The vertex stage has no attributes; it fetches its spot from the storage buffer by
    // gl_VertexID. Positions are in pixels with y downwards, so y is flipped on the way to clip
    // space: (3, 3) becomes (-0.25, 0.25).
    const char* source = R"(
#pragma qx_vertex spot_v
#pragma qx_fragment spot_f
struct Spot { vec2 position; float size; float value; };
#ifdef QX_STAGE_VERTEX
layout(std430, binding = 0) readonly buffer Spots { Spot spots[]; };
layout(location = 0) flat out float value;
void spot_v() {
    Spot s = spots[gl_VertexID];
    vec2 target = vec2(8.0, 8.0);
    gl_Position = vec4(s.position.x / target.x * 2.0 - 1.0, 1.0 - s.position.y / target.y * 2.0, 0.0, 1.0);
    gl_PointSize = s.size;
    value = s.value;
}
#endif
#ifdef QX_STAGE_FRAGMENT
layout(location = 0) flat in float value;
layout(location = 0) out vec4 color;
void spot_f() { color = vec4(value, value, value, min(1.0, value)); }
#endif
)";
    platform::Error error;
    auto library = dev->newLibraryWithSource(source, &error);
    ASSERT_TRUE(library) << error.localizedDescription << error.stringInfo(kGpuErrorLogKey);
    EXPECT_FALSE(library->fromBundle());

    // Must match the shader's Spot under std430. A vec2 and two floats take 16 bytes without
    // padding, the same as these four floats, so the array strides agree.
    struct Spot {
        float x, y, size, value;
    };
    // Two 4-pixel points centred at (3, 3) and (5, 3): they overlap on columns 3 and 4.
    const Spot spots[2] = {{3, 3, 4, 0.6f}, {5, 3, 4, 0.8f}};
    auto buffer = dev->newBuffer(spots, sizeof spots);
    ASSERT_TRUE(buffer);

    auto queue = dev->newCommandQueue();
    for (const auto op : {BlendOperation::Max, BlendOperation::Add}) {
        RenderPipelineDescriptor pd;
        pd.vertexFunction = library->newFunction("spot_v");
        pd.fragmentFunction = library->newFunction("spot_f");
        auto& a = pd.colorAttachments[0];
        // A half-float target is needed for the addition case: an 8-bit one would clamp the sum
        // 1.4 to 1.
        a.pixelFormat = PixelFormat::RGBA16Float;
        a.blendingEnabled = true;
        a.rgbBlendOperation = a.alphaBlendOperation = op;
        // With both factors at One, addition yields source plus destination. Maximum ignores the
        // factors in GL.
        a.sourceRGBBlendFactor = a.destinationRGBBlendFactor = BlendFactor::One;
        a.sourceAlphaBlendFactor = a.destinationAlphaBlendFactor = BlendFactor::One;
        auto pipeline = dev->newRenderPipelineState(pd, &error);
        ASSERT_TRUE(pipeline) << error.stringInfo(kGpuErrorLogKey);

        auto target = dev->newTexture(TextureDescriptor::texture2D(PixelFormat::RGBA16Float, 8, 8, TextureUsageRenderTarget));
        RenderPassDescriptor pass;
        // Cleared to zero, so where a single spot lands both operations leave that spot's own
        // value.
        pass.colorAttachments[0] = {target, LoadAction::Clear, StoreAction::Store, {0, 0, 0, 0}};
        auto cb = queue->commandBuffer();
        auto enc = cb->renderCommandEncoder(pass);
        enc->setRenderPipelineState(pipeline);
        enc->setVertexBuffer(buffer, 0, 0);
        enc->drawPrimitives(PrimitiveType::Point, 0, 2);
        enc->endEncoding();
        gputest::commitAndWait(cb);

        std::uint16_t out[8 * 8 * 4];
        // The stride is 8 texels of 8 bytes each, 64 in total.
        ASSERT_TRUE(target->getBytes(out, 8 * 8, Region::make2D(0, 0, 8, 8)));
        auto red = [&](int x, int y) { return gputest::halfToFloat(out[(y * 8 + x) * 4]); };
        // Rows 1..4 are covered; column 1..2 by the first spot only, 3..4 by both, 5..6 by the second.
        const float overlap = op == BlendOperation::Max ? 0.8f : 1.4f;
        EXPECT_NEAR(red(1, 2), 0.6f, 1e-3f);
        EXPECT_NEAR(red(3, 2), overlap, 1e-3f);
        EXPECT_NEAR(red(4, 4), overlap, 1e-3f);
        EXPECT_NEAR(red(6, 1), 0.8f, 1e-3f);
        // Column 0 and row 5 lie just outside the points, so they must still hold the exact clear
        // value.
        EXPECT_EQ(red(0, 2), 0.0f);
        EXPECT_EQ(red(3, 5), 0.0f);
    }
}

}  // namespace

namespace {

using namespace platform::gpu;

// Point-sprite coordinates follow the same top-left convention as textures
// and fragment positions: (0, 0) is the sprite's top-left corner, row 0 the top.
TEST(GpuConventions, PointAndFragmentCoordinatesStartAtTheTopLeft) {
    auto dev = gputest::device();
    ASSERT_TRUE(dev);
    // The point sits at the clip-space origin, which is (4, 4) in the 8 by 8 target; a size of 4
    // reaches from 2 to 6. Red and green carry the sprite coordinate, and blue carries the
    // fragment row divided by the height.
    const char* source = R"(
#pragma qx_vertex p_v
#pragma qx_fragment p_f
#ifdef QX_STAGE_VERTEX
void p_v() { gl_Position = vec4(0.0, 0.0, 0.0, 1.0); gl_PointSize = 4.0; }
#endif
#ifdef QX_STAGE_FRAGMENT
layout(location = 0) out vec4 color;
void p_f() { color = vec4(gl_PointCoord, gl_FragCoord.y / 8.0, 1.0); }
#endif
)";
    auto library = dev->newLibraryWithSource(source);
    ASSERT_TRUE(library);
    RenderPipelineDescriptor pd;
    pd.vertexFunction = library->newFunction("p_v");
    pd.fragmentFunction = library->newFunction("p_f");
    auto pipeline = dev->newRenderPipelineState(pd);
    ASSERT_TRUE(pipeline);
    auto target = dev->newTexture(TextureDescriptor::texture2D(PixelFormat::RGBA16Float, 8, 8, TextureUsageRenderTarget));
    RenderPassDescriptor pass;
    pass.colorAttachments[0] = {target, LoadAction::Clear, StoreAction::Store, {0, 0, 0, 0}};
    // The queue is a temporary, released at the end of this statement; the command buffer is used
    // without it from here on.
    auto cb = dev->newCommandQueue()->commandBuffer();
    auto enc = cb->renderCommandEncoder(pass);
    enc->setRenderPipelineState(pipeline);
    enc->drawPrimitives(PrimitiveType::Point, 0, 1);
    enc->endEncoding();
    gputest::commitAndWait(cb);
    std::uint16_t out[8 * 8 * 4];
    ASSERT_TRUE(target->getBytes(out, 64, Region::make2D(0, 0, 8, 8)));
    auto at = [&](int x, int y, int c) { return gputest::halfToFloat(out[(y * 8 + x) * 4 + c]); };
    // The sprite covers rows and columns 2..5.
    EXPECT_NEAR(at(2, 2, 0), 0.125f, 1e-3f);
    // Values are taken at texel centres: row 2 gives (2.5 - 2) / 4 = 0.125, row 5 gives (5.5 - 2)
    // / 4 = 0.875. With the origin at the bottom, the two green results would trade places.
    EXPECT_NEAR(at(2, 2, 1), 0.125f, 1e-3f);
    EXPECT_NEAR(at(5, 5, 0), 0.875f, 1e-3f);
    EXPECT_NEAR(at(5, 5, 1), 0.875f, 1e-3f);
    // Counted from the bottom, this row would give 5.5 / 8 instead.
    EXPECT_NEAR(at(2, 2, 2), 2.5f / 8.0f, 1e-3f);  // gl_FragCoord.y of row 2
    // The shader writes alpha 1, so alpha 0 shows that no fragment ran just outside the sprite's
    // corner.
    EXPECT_EQ(at(1, 1, 3), 0.0f);
}

}  // namespace
