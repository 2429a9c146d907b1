/*
 * Runs a compute kernel that turns two-plane luma and chroma pictures into RGBA and compares the
 * red, green and blue of each pixel with the same arithmetic done on the CPU. Generated codes go
 * through the texture cache into plane textures, the kernel writes a half-float texture, and its
 * bytes are read back once the command buffer has finished. One colour record feeds both the
 * shader's uniform block and the CPU function, so the two formulas and the record's layout have to
 * change together.
 */
#include "GpuTestSupport.hpp"

#include "platform/GpuTextureCache.hpp"

#include <vector>

namespace {

using namespace platform::gpu;

// The colour record the frame converters pass byte for byte (32 bytes): it
// must land in a std140 block of scalars unchanged.
struct ColorRecord {
    float yScale, yOffset, cScale, cOffset, kr, kb;
    std::uint32_t tenBit, pad;
};
// Eight four-byte scalars pack without gaps in std140; a vec3 or an array in the block would bring
// 16-byte alignment and shift the fields after it.
static_assert(sizeof(ColorRecord) == 32);

// Groups are a fixed 16 by 16, so the bounds check drops invocations past the picture's edge.
// Chroma is fetched at p / 2 without filtering, which lets the CPU side match it by plain
// indexing.
const char* kConvert = R"(
#pragma qx_kernel to_rgba_k
#ifdef QX_STAGE_KERNEL
layout(local_size_x = 16, local_size_y = 16) in;
layout(binding = 0) uniform sampler2D lumaPlane;
layout(binding = 1) uniform sampler2D chromaPlane;
layout(binding = 2, rgba16f) uniform writeonly image2D destination;
layout(std140, binding = 0) uniform Color {
    float yScale; float yOffset; float cScale; float cOffset; float kr; float kb; uint tenBit; uint pad;
} color;
uniform uvec3 qx_GridSize;
void to_rgba_k() {
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(uvec2(p), qx_GridSize.xy))) return;
    float y = texelFetch(lumaPlane, p, 0).r * color.yScale + color.yOffset;
    vec2 c = texelFetch(chromaPlane, p / 2, 0).rg * color.cScale + color.cOffset;
    float r = y + 2.0 * (1.0 - color.kr) * c.y;
    float b = y + 2.0 * (1.0 - color.kb) * c.x;
    float g = (y - color.kr * r - color.kb * b) / (1.0 - color.kr - color.kb);
    imageStore(destination, p, vec4(r, g, b, 1.0));
}
#endif
)";

struct Rgb {
    float r, g, b;
};

// Scalar reference of the kernel.
Rgb reference(float luma, float cb, float cr, const ColorRecord& c) {
    const float y = luma * c.yScale + c.yOffset;
    const float u = cb * c.cScale + c.cOffset, v = cr * c.cScale + c.cOffset;
    const float r = y + 2.0f * (1.0f - c.kr) * v;
    const float b = y + 2.0f * (1.0f - c.kb) * u;
    // Green comes from solving y = kr*r + kg*g + kb*b with kg = 1 - kr - kb, so red and blue must
    // be known first.
    return {r, (y - c.kr * r - c.kb * b) / (1.0f - c.kr - c.kb), b};
}

// Two-plane 8-bit and 16-bit pictures (video range, BT.709) through the
// texture cache into a compute conversion, checked pixel by pixel.
TEST(GpuConversion, TwoPlanePicturesConvertLikeTheReference) {
    auto dev = gputest::device();
    ASSERT_TRUE(dev);
    platform::Error error;
    auto library = dev->newLibraryWithSource(kConvert, &error);
    ASSERT_TRUE(library) << error.stringInfo(kGpuErrorLogKey);
    auto pipeline = dev->newComputePipelineState(library->newFunction("to_rgba_k"), &error);
    ASSERT_TRUE(pipeline) << error.stringInfo(kGpuErrorLogKey);
    auto cache = TextureCache::create(dev);
    auto queue = dev->newCommandQueue();

    // Even sizes give exact 17 by 9 chroma planes, while neither 34 nor 18 is a multiple of 16, so
    // the last groups are partly outside the picture.
    const int w = 34, h = 18, cw = w / 2, ch = h / 2;
    for (const bool sixteen : {false, true}) {
        SCOPED_TRACE(sixteen ? "16-bit" : "8-bit");
        // The scales differ because the samples are normalised differently: luma code 235 is
        // 235/255 in 8 bits but 60160/65535 in 16 bits, and both come out as 1.0 after scale and
        // offset. Chroma code 128 comes out as 0 in both.
        const ColorRecord color = sixteen
            ? ColorRecord{1.1689320f, -0.0730594f, 1.1428397f, -0.5714286f, 0.2126f, 0.0722f, 1, 0}
            : ColorRecord{1.1643835f, -0.0730594f, 1.1383928f, -0.5714286f, 0.2126f, 0.0722f, 0, 0};
        const float maxCode = sixteen ? 65535.0f : 255.0f;
        // Codes spread over the legal range, as 10-bit content in the high bits for 16-bit.
        std::vector<std::uint16_t> luma(w * h), chroma(cw * ch * 2);
        for (int i = 0; i < w * h; ++i) luma[i] = static_cast<std::uint16_t>(16 + (i * 37) % 220);
        // The modulus of 225 reaches code 240, the top of the chroma range, where luma's 220 stops
        // at 235.
        for (int i = 0; i < cw * ch * 2; ++i) chroma[i] = static_cast<std::uint16_t>(16 + (i * 53) % 225);
        std::vector<std::uint8_t> luma8(luma.begin(), luma.end()), chroma8(chroma.begin(), chroma.end());
        std::vector<std::uint16_t> luma16(luma.size()), chroma16(chroma.size());
        for (std::size_t i = 0; i < luma.size(); ++i) luma16[i] = static_cast<std::uint16_t>(luma[i] << 8);
        for (std::size_t i = 0; i < chroma.size(); ++i) chroma16[i] = static_cast<std::uint16_t>(chroma[i] << 8);

        std::vector<PlaneUpload> planes;
        if (sixteen) {
            planes = {{luma16.data(), w * 2u, w, h, PixelFormat::R16Unorm},
                      {chroma16.data(), cw * 4u, cw, ch, PixelFormat::RG16Unorm}};
        } else {
            planes = {{luma8.data(), static_cast<std::size_t>(w), w, h, PixelFormat::R8Unorm},
                      {chroma8.data(), cw * 2u, cw, ch, PixelFormat::RG8Unorm}};
        }
        auto textures = cache->uploadPlanes(planes, &error);
        ASSERT_EQ(textures.size(), 2u) << error.localizedDescription;
        auto destination = dev->newTexture(TextureDescriptor::texture2D(PixelFormat::RGBA16Float, w, h,
                                                                        TextureUsageShaderWrite | TextureUsageShaderRead));
        auto cb = queue->commandBuffer();
        auto enc = cb->computeCommandEncoder();
        enc->setComputePipelineState(pipeline);
        enc->setTexture(textures[0], 0);
        enc->setTexture(textures[1], 1);
        enc->setTexture(destination, 2);
        enc->setBytes(&color, sizeof color, 0);
        // Covering 34 by 18 takes 3 by 2 groups, or 48 by 32 invocations.
        enc->dispatchThreads({w, h, 1}, {16, 16, 1});
        enc->endEncoding();
        gputest::commitAndWait(cb);

        std::vector<std::uint16_t> out(w * h * 4);
        ASSERT_TRUE(destination->getBytes(out.data(), w * 8, Region::make2D(0, 0, w, h)));
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const float l = (sixteen ? luma16[y * w + x] : luma8[y * w + x]) / maxCode;
                // Chroma is interleaved, two entries per 2 by 2 block of pixels: x = 5, y = 3
                // gives (1 * 17 + 2) * 2 = 38, with Cb at 38 and Cr at 39.
                const int ci = ((y / 2) * cw + x / 2) * 2;
                const float u = (sixteen ? chroma16[ci] : chroma8[ci]) / maxCode;
                const float v = (sixteen ? chroma16[ci + 1] : chroma8[ci + 1]) / maxCode;
                const Rgb want = reference(l, u, v, color);
                const float got[3] = {gputest::halfToFloat(out[(y * w + x) * 4]),
                                      gputest::halfToFloat(out[(y * w + x) * 4 + 1]),
                                      gputest::halfToFloat(out[(y * w + x) * 4 + 2])};
                const float expected[3] = {want.r, want.g, want.b};
                for (int c = 0; c < 3; ++c) {
                    // The relative part allows for half-float rounding, whose step is 1/1024
                    // between 1 and 2; an expected 1.5 tolerates about 0.0035. The first mismatch
                    // ends the whole test, including a 16-bit pass still to come.
                    ASSERT_NEAR(got[c], expected[c], 2e-3f + std::fabs(expected[c]) / 1024.0f)
                        << x << "," << y << " c" << c;
                }
            }
        }
    }
}

}  // namespace
