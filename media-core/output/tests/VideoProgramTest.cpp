// The video program on llvmpipe against its scalar reference: every picture
// format it draws, every transfer, both output modes, generic and
// specialised pipelines, the geometry of the vertex stage and the subtitle
// blend.
#include "RenderSupport.hpp"
#include "VideoShaderReference.hpp"

#include "output/ColorDescription.hpp"
#include "output/VideoPipelines.hpp"

#include "platform/PixelFormat.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

namespace {

using namespace platform;
using platform::gpu::PixelFormat;
using qx::VideoPipelines;

constexpr int kW = 32, kH = 16;

// Luma sweeps the whole code range, below black and above white included;
// chroma is one value per 2 x 2 block of chroma samples, so the pixels whose
// bilinear footprint stays inside one block see exactly one chroma value.
int lumaCode(int bits, int x, int y) {
    const int maxCode = (1 << bits) - 1;
    return ((x * 37 + y * 101) * (maxCode + 1) / 640) % (maxCode + 1);
}
int chromaCode(int bits, int cx, int cy, int component) {
    const int block = (cx / 2) + (cy / 2) * 8;
    const int maxCode = (1 << bits) - 1;
    const int v = component == 0 ? block * 9 + 3 : 250 - block * 7;
    return std::clamp(v * (maxCode + 1) / 256, 0, maxCode);
}
// Pixels whose chroma footprint lies inside one 2 x 2 block (4 x 4 luma pixels).
bool pureChroma(int x, int y) { return (x % 4 == 1 || x % 4 == 2) && (y % 4 == 1 || y % 4 == 2); }

struct ColorCase {
    const char* name;
    int matrix, transfer, gamut;
    bool hdr, edr;
    float boost;       // slot 31
    float peak;        // content peak (nits)
    float displayPeak; // output peak (nits)
};

const ColorCase kColorCases[] = {
    {"bt709-sdr", 0, 0, 0, false, false, 0, 1000, 1000},
    {"bt601-sdr", 2, 0, 2, false, false, 0, 1000, 1000},
    {"smpte240m-sdr", 3, 0, 2, false, false, 0, 1000, 1000},
    {"bt2020-sdr", 1, 0, 1, false, false, 0, 1000, 1000},
    {"pq-to-sdr", 1, 1, 1, true, false, 0, 1000, 1000},
    {"pq-edr-tonemapped", 1, 1, 1, true, true, 0, 4000, 400},
    {"pq-edr-passthrough", 1, 1, 1, true, true, 0, 300, 400},
    {"hlg-to-sdr", 1, 2, 1, true, false, 0, 1000, 1000},
    {"hlg-edr", 1, 2, 1, true, true, 0, 1000, 500},
    {"bt709-edr-boost", 0, 0, 0, false, true, 4, 1000, 400},
    {"srgb-edr", 0, 4, 4, false, true, 0, 1000, 400},
    {"gamma22-edr-dcip3", 0, 5, 5, false, true, 0, 1000, 400},
    {"linear-edr-ebu", 2, 3, 3, false, true, 0, 1000, 400},
};

const OSType kFormats[] = {
    kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, kCVPixelFormatType_420YpCbCr8BiPlanarFullRange,
    kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange, kCVPixelFormatType_420YpCbCr10BiPlanarFullRange,
    kCVPixelFormatType_420YpCbCr8Planar, kCVPixelFormatType_420YpCbCr8PlanarFullRange,
    kPlanar16VideoRange, kPlanar16FullRange,
};

struct Checked {
    int pixels = 0;
    float worst = 0;
};

// Compares a drawn target with the reference at the pure pixels: 1/255 for
// 8-bit pictures, 1/1023 for 10-bit ones (relative above 1, where EDR values
// live and half floats have fewer steps), times slack, plus half an output
// step.
Checked compare(const outtest::TestFrame& frame, const outtest::DrawInput& in, const std::vector<float>& got,
                const qxref::Constants& fc, bool doviPipeline, const std::string& what,
                const std::function<bool(int, int)>& sameSource = {}, const qxref::Picture* enhancement = nullptr,
                float slack = 1.0f) {
    Checked c;
    const float base = (frame.bits == 10 ? 1.0f / 1023.0f : 1.0f / 255.0f) * slack;
    const float outputStep = in.targetFormat == PixelFormat::RGBA16Float ? 0.0f : 0.5f / 255.0f;
    for (int y = 0; y < in.targetHeight; ++y) {
        for (int x = 0; x < in.targetWidth; ++x) {
            if (!pureChroma(x, y) || (sameSource && !sameSource(x, y))) continue;
            const int cx = x / 2, cy = y / 2;
            qxref::Samples s;
            s.y = frame.sampleOf(frame.luma(x, y));
            s.cb = frame.sampleOf(frame.chroma(cx, cy, 0));
            s.cr = frame.sampleOf(frame.chroma(cx, cy, 1));
            s.u = (static_cast<float>(x) + 0.5f) / static_cast<float>(in.targetWidth);
            s.v = (static_cast<float>(y) + 0.5f) / static_cast<float>(in.targetHeight);
            s.enhancement = enhancement;
            const qxref::Rgb want = qxref::videoFragment(in.uniforms, in.dovi, fc, doviPipeline, s);
            const float w3[3] = {want.r, want.g, want.b};
            for (int k = 0; k < 3; ++k) {
                const float g = got[(y * in.targetWidth + x) * 4 + k];
                const float tol = std::max(base, std::fabs(w3[k]) * base) + outputStep + 1e-5f;
                c.worst = std::max(c.worst, std::fabs(g - w3[k]) / tol);
                if (std::fabs(g - w3[k]) > tol) {
                    ADD_FAILURE() << what << " pixel " << x << "," << y << " channel " << k << ": got " << g
                                  << " want " << w3[k] << " (Y " << s.y << " Cb " << s.cb << " Cr " << s.cr << ")";
                    return c;
                }
            }
            ++c.pixels;
        }
    }
    return c;
}

outtest::TestFrame patternFrame(OSType format) {
    const int bits = qx::videoFormatTraits(format).bits;
    return outtest::makeFrame(
        format, kW, kH, [bits](int x, int y) { return lumaCode(bits, x, y); },
        [bits](int cx, int cy, int k) { return chromaCode(bits, cx, cy, k); });
}

outtest::DrawInput inputFor(const outtest::TestFrame& frame, const ColorCase& cc, platform::gpu::TextureCache& cache) {
    const qx::VideoFormatTraits traits = qx::videoFormatTraits(frame.buffer->pixelFormatType());
    outtest::DrawInput in;
    in.targetWidth = kW;
    in.targetHeight = kH;
    // 8-bit pictures in SDR output go to the layer's BGRA8; 10-bit ones and
    // EDR output to half floats, fine enough to see a 10-bit step.
    in.targetFormat = (cc.edr || traits.bits == 10) ? PixelFormat::RGBA16Float : PixelFormat::BGRA8Unorm;
    in.uniforms = outtest::baseUniforms(kW, kH);
    float* u = in.uniforms.uvals;
    u[qx::kUMatrix] = static_cast<float>(cc.matrix);
    u[qx::kUTransfer] = static_cast<float>(cc.transfer);
    u[qx::kURange] = traits.fullRange ? 1.0f : 0.0f;
    u[qx::kUBits] = static_cast<float>(traits.bits);
    u[qx::kUHdr] = cc.hdr ? 1.0f : 0.0f;
    u[qx::kUContentPeak] = cc.peak;
    u[qx::kUDisplayPeak] = cc.displayPeak;
    u[qx::kUOutputMode] = cc.edr ? 1.0f : 0.0f;
    u[qx::kUSourceGamut] = static_cast<float>(cc.gamut);
    u[qx::kUPlanar] = traits.planar ? 1.0f : 0.0f;
    u[qx::kUBoostHeadroom] = cc.boost;
    Error error;
    // As the draw pass takes them: a three-plane picture's chroma interleaved.
    in.planes = platform::gpu::texturesForPixelBuffer(cache, frame.buffer, platform::gpu::ChromaTextures::interleaved,
                                                      &error);
    EXPECT_EQ(in.planes.size(), 2u) << error.localizedDescription;
    return in;
}

class VideoProgram : public ::testing::Test {
protected:
    void SetUp() override {
        dev_ = outtest::device();
        ASSERT_TRUE(dev_);
        cache_ = platform::gpu::TextureCache::create(dev_);
        ASSERT_TRUE(cache_);
    }
    std::shared_ptr<platform::gpu::RenderPipelineState> generic(PixelFormat format, bool dovi = false) {
        auto p = VideoPipelines::shared().genericPipeline(dev_, format, dovi, 0);
        EXPECT_TRUE(p);
        return p;
    }
    std::shared_ptr<platform::gpu::Device> dev_;
    std::shared_ptr<platform::gpu::TextureCache> cache_;
};

// Every format with every colour case through the generic pipelines.
TEST_F(VideoProgram, EveryFormatAndTransferMatchesTheReference) {
    for (const OSType format : kFormats) {
        const outtest::TestFrame frame = patternFrame(format);
        ASSERT_TRUE(frame.buffer);
        for (const ColorCase& cc : kColorCases) {
            const std::string what = fourCCString(format) + " " + cc.name;
            outtest::DrawInput in = inputFor(frame, cc, *cache_);
            in.pipeline = generic(in.targetFormat);
            ASSERT_TRUE(in.pipeline);
            const auto got = outtest::draw(dev_, in);
            ASSERT_FALSE(got.empty()) << what;
            const Checked c = compare(frame, in, got, std::nullopt, false, what);
            EXPECT_EQ(c.pixels, kW * kH / 4) << what;
        }
    }
}

// Specialised pipelines fix the description as constants and must draw
// exactly what the generic ones draw from the uniforms.
TEST_F(VideoProgram, SpecialisedPipelinesMatchTheReference) {
    struct Case {
        OSType format;
        int colorCase;
    };
    for (const Case& sc : {Case{kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, 0},
                           Case{kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange, 5},
                           Case{kPlanar16FullRange, 7}}) {
        const ColorCase& cc = kColorCases[sc.colorCase];
        const outtest::TestFrame frame = patternFrame(sc.format);
        outtest::DrawInput in = inputFor(frame, cc, *cache_);
        const qx::VideoFormatTraits traits = qx::videoFormatTraits(sc.format);
        qx::SpecKeyFields f;
        f.matrix = cc.matrix;
        f.transfer = cc.transfer;
        f.tenBit = traits.bits == 10;
        f.fullRange = traits.fullRange;
        f.hdr = cc.hdr;
        f.edr = cc.edr;
        f.planar = traits.planar;
        f.gamut = cc.gamut;
        // The frame fills the target at its own size: luma fetched
        // unfiltered must give the same picture.
        for (const std::uint32_t luma : {0u, qx::kLumaOnTexelsKeyBit}) {
            const std::uint32_t key = qx::encodeSpecKey(f) | luma;
            Error error;
            in.pipeline = VideoPipelines::shared().specialisedPipeline(dev_, key, 0, nullptr, &error);
            ASSERT_TRUE(in.pipeline) << error.localizedDescription << error.stringInfo(platform::gpu::kGpuErrorLogKey);
            in.targetFormat = qx::pixelFormatForSpecKey(key);
            const std::string what =
                fourCCString(sc.format) + " " + cc.name + " specialised" + (luma ? ", luma on texels" : "");
            in.uniforms.uvals[qx::kUMatrix] = static_cast<float>(cc.matrix);
            const auto got = outtest::draw(dev_, in);
            // The uniforms still say the same; the constants must win where they differ.
            in.uniforms.uvals[qx::kUMatrix] = 7.0f;
            const Checked c = compare(frame, in, got, qx::functionConstantsForSpecKey(key), false, what);
            EXPECT_EQ(c.pixels, kW * kH / 4) << what;
        }
    }
}

// The window variants draw what the texture pipeline draws, the second one
// followed by the layer's final pass for an sRGB display: the content's own
// transfer decoded, the sRGB curve encoded. Where gl_FragCoord counts from
// (the window variants' only other difference) shows in no colour here. The
// plain variants, without the subtitle blend and the colour controls, draw
// the same for a frame without a subtitle and with neutral controls.
TEST_F(VideoProgram, WindowAndPlainVariantsApplyTheSrgbDisplaysCurveAfterTheContents) {
    const OSType format = kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange;
    for (const int colorCase : {0, 1}) {
        const ColorCase& cc = kColorCases[colorCase];
        const outtest::TestFrame frame = patternFrame(format);
        outtest::DrawInput in = inputFor(frame, cc, *cache_);
        qx::SpecKeyFields f;
        f.matrix = cc.matrix;
        f.transfer = cc.transfer;
        f.tenBit = true;
        f.gamut = cc.gamut;
        const std::uint32_t key = qx::encodeSpecKey(f);
        Error error;
        in.pipeline = VideoPipelines::shared().specialisedPipeline(dev_, key, 0, nullptr, &error);
        ASSERT_TRUE(in.pipeline) << error.localizedDescription;
        const auto drawn = outtest::draw(dev_, in);
        ASSERT_FALSE(drawn.empty());
        for (const auto& [window, plain] : {std::pair{0, true}, {1, false}, {2, false}, {1, true}, {2, true}}) {
            const std::uint32_t variant = qx::windowSpecKey(key, window) | (plain ? qx::kPlainKeyBit : 0u);
            in.pipeline = VideoPipelines::shared().specialisedPipeline(dev_, variant, 0, nullptr, &error);
            ASSERT_TRUE(in.pipeline) << error.localizedDescription << error.stringInfo(platform::gpu::kGpuErrorLogKey);
            const auto got = outtest::draw(dev_, in);
            ASSERT_EQ(got.size(), drawn.size());
            int off = 0;
            for (std::size_t i = 0; i < got.size(); ++i) {
                float want = drawn[i];
                if (window == 2 && i % 4 != 3) {
                    const float linear = std::max(std::pow(want, 1.9609375f), want / 16.0f);
                    want = linear <= 0.0031308f ? 12.92f * linear : 1.055f * std::pow(linear, 1.0f / 2.4f) - 0.055f;
                }
                // Half-float rounding of both sides stays within 6e-4 here;
                // the curve's own error must add little to it.
                if (std::fabs(got[i] - want) > 1e-3f) ++off;
            }
            EXPECT_EQ(off, 0) << cc.name << " window variant " << window << (plain ? " plain" : "");
        }
    }
}

TEST_F(VideoProgram, LimitedRangeBlackAndNeutralChromaDecodeToBlack) {
    for (const OSType format : {kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange, kPlanar16VideoRange,
                                kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange}) {
        const bool ten = qx::videoFormatTraits(format).bits == 10;
        const outtest::TestFrame frame = outtest::makeFrame(
            format, 8, 8, [ten](int, int) { return ten ? 64 : 16; }, [ten](int, int, int) { return ten ? 512 : 128; });
        outtest::DrawInput in = inputFor(frame, kColorCases[0], *cache_);
        in.targetWidth = in.targetHeight = 8;
        in.uniforms = outtest::baseUniforms(8, 8);
        in.uniforms.uvals[qx::kUBits] = ten ? 10.0f : 8.0f;
        in.uniforms.uvals[qx::kUPlanar] = qx::videoFormatTraits(format).planar ? 1.0f : 0.0f;
        in.pipeline = generic(in.targetFormat);
        const auto got = outtest::draw(dev_, in);
        for (std::size_t i = 0; i < got.size(); i += 4) {
            ASSERT_EQ(got[i], 0.0f) << fourCCString(format);
            ASSERT_EQ(got[i + 1], 0.0f) << fourCCString(format);
            ASSERT_EQ(got[i + 2], 0.0f) << fourCCString(format);
            ASSERT_EQ(got[i + 3], 1.0f);
        }
    }
}

// Colour controls change the picture like the reference; at their defaults
// the output is bit-exact with a draw that never mentions them.
TEST_F(VideoProgram, ColourControls) {
    const outtest::TestFrame frame = patternFrame(kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange);
    outtest::DrawInput in = inputFor(frame, kColorCases[0], *cache_);
    in.pipeline = generic(in.targetFormat);
    const auto neutral = outtest::draw(dev_, in);
    in.uniforms.uvals[qx::kUBrightness] = 0.05f;
    in.uniforms.uvals[qx::kUContrast] = 1.2f;
    in.uniforms.uvals[qx::kUSaturation] = 0.5f;
    in.uniforms.uvals[qx::kUGamma] = 1.4f;
    const auto adjusted = outtest::draw(dev_, in);
    EXPECT_NE(neutral, adjusted);
    compare(frame, in, adjusted, std::nullopt, false, "colour controls");
}

// Fit mode letterboxes a 2:1 picture in a square viewport; a half turn and a
// horizontal mirror move pixels exactly where the reference says.
TEST_F(VideoProgram, GeometryOfTheVertexStage) {
    const outtest::TestFrame frame = patternFrame(kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
    outtest::DrawInput in = inputFor(frame, kColorCases[0], *cache_);
    in.pipeline = generic(in.targetFormat);

    in.targetHeight = kW;
    in.uniforms.uvals[qx::kUViewportHeight] = kW;
    auto got = outtest::draw(dev_, in);
    for (int y = 0; y < kW; ++y) {
        const auto uv = qxref::videoTexCoord(in.uniforms, kW / 2.0f, y + 0.5f);
        const bool inside = uv[1] >= 0.0f && uv[1] <= 1.0f;
        EXPECT_EQ(inside, y >= 8 && y < 24) << y;
        float sum = 0;
        for (int x = 0; x < kW; ++x) sum += got[(y * kW + x) * 4] + got[(y * kW + x) * 4 + 1] + got[(y * kW + x) * 4 + 2];
        if (!inside) EXPECT_EQ(sum, 0.0f) << "bar row " << y;
        else EXPECT_GT(sum, 0.0f) << "picture row " << y;
    }

    for (const auto& [rotation, mirror] : {std::pair{2, 0}, std::pair{0, 1}, std::pair{0, 2}}) {
        outtest::DrawInput t = inputFor(frame, kColorCases[0], *cache_);
        t.pipeline = in.pipeline;
        t.uniforms.uvals[qx::kURotation] = static_cast<float>(rotation);
        t.uniforms.uvals[qx::kUMirror] = static_cast<float>(mirror);
        got = outtest::draw(dev_, t);
        // Compare each target pixel with the source pixel the reference maps it to.
        int checked = 0;
        for (int y = 0; y < kH; ++y) {
            for (int x = 0; x < kW; ++x) {
                const auto uv = qxref::videoTexCoord(t.uniforms, x + 0.5f, y + 0.5f);
                const int sx = static_cast<int>(uv[0] * kW), sy = static_cast<int>(uv[1] * kH);
                if (!pureChroma(sx, sy)) continue;
                qxref::Samples s;
                s.y = frame.sampleOf(frame.luma(sx, sy));
                s.cb = frame.sampleOf(frame.chroma(sx / 2, sy / 2, 0));
                s.cr = frame.sampleOf(frame.chroma(sx / 2, sy / 2, 1));
                const auto want = qxref::videoFragment(t.uniforms, t.dovi, std::nullopt, false, s);
                ASSERT_NEAR(got[(y * kW + x) * 4], want.r, 1.5f / 255) << rotation << "/" << mirror << " " << x << "," << y;
                ASSERT_NEAR(got[(y * kW + x) * 4 + 2], want.b, 1.5f / 255) << rotation << "/" << mirror;
                ++checked;
            }
        }
        EXPECT_EQ(checked, kW * kH / 4);
    }
}

// A subtitle texel with alpha 0 changes nothing, alpha 1 replaces the pixel,
// and partial alpha blends like the reference in SDR and EDR output.
TEST_F(VideoProgram, SubtitleOverlayBlends) {
    const outtest::TestFrame frame = patternFrame(kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange);
    std::vector<std::uint8_t> overlay(kW * kH * 4);
    for (int i = 0; i < kW * kH; ++i) {
        const std::uint8_t a = static_cast<std::uint8_t>((i % 3) * 255 / 2);  // 0, 127, 255
        overlay[i * 4 + 0] = static_cast<std::uint8_t>(200 * a / 255);
        overlay[i * 4 + 1] = static_cast<std::uint8_t>(40 * a / 255);
        overlay[i * 4 + 2] = static_cast<std::uint8_t>(90 * a / 255);
        overlay[i * 4 + 3] = a;
    }
    auto sub = dev_->newTexture(platform::gpu::TextureDescriptor::texture2D(PixelFormat::RGBA8Unorm, kW, kH));
    ASSERT_TRUE(sub && sub->replaceRegion(platform::gpu::Region::make2D(0, 0, kW, kH), overlay.data(), kW * 4));
    for (const int colorCase : {0, 9}) {
        const ColorCase& cc = kColorCases[colorCase];
        outtest::DrawInput in = inputFor(frame, cc, *cache_);
        in.pipeline = generic(in.targetFormat);
        in.subtitle = sub;
        float* u = in.uniforms.uvals;
        u[qx::kUSubtitleBound] = 1;
        u[qx::kUSubtitleX] = 0;
        u[qx::kUSubtitleY] = 0;
        u[qx::kUSubtitleWidth] = kW;
        u[qx::kUSubtitleHeight] = kH;
        const auto got = outtest::draw(dev_, in);
        for (int y = 0; y < kH; ++y) {
            for (int x = 0; x < kW; ++x) {
                if (!pureChroma(x, y)) continue;
                const int i = y * kW + x;
                qxref::Samples s;
                s.y = frame.sampleOf(frame.luma(x, y));
                s.cb = frame.sampleOf(frame.chroma(x / 2, y / 2, 0));
                s.cr = frame.sampleOf(frame.chroma(x / 2, y / 2, 1));
                s.subtitle = std::array<float, 4>{overlay[i * 4] / 255.0f, overlay[i * 4 + 1] / 255.0f,
                                                  overlay[i * 4 + 2] / 255.0f, overlay[i * 4 + 3] / 255.0f};
                const auto want = qxref::videoFragment(in.uniforms, in.dovi, std::nullopt, false, s);
                const float tol = 1.0f / 255 + (in.targetFormat == PixelFormat::RGBA16Float ? 0.004f : 0.5f / 255);
                ASSERT_NEAR(got[i * 4], want.r, tol) << cc.name << " " << x << "," << y;
                ASSERT_NEAR(got[i * 4 + 1], want.g, tol) << cc.name << " " << x << "," << y;
            }
        }
    }
}

// The Dolby Vision variant: a reconstructed frame decodes as BT.2020 PQ
// video range whatever the range slot says, and the SDR-in-HDR-layer word of
// the block switches a generic pipeline to the linearising path.
TEST_F(VideoProgram, DolbyVisionVariantReadsItsBlock) {
    const outtest::TestFrame frame = patternFrame(kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange);
    outtest::DrawInput in = inputFor(frame, kColorCases[5], *cache_);
    in.pipeline = generic(in.targetFormat, true);
    ASSERT_TRUE(in.pipeline);
    in.uniforms.uvals[qx::kUDovi] = 1;
    in.dovi.v[qx::dovi_gpu::Reconstructed] = 1;
    in.dovi.v[qx::dovi_gpu::MaxPq] = 0.75f;
    auto got = outtest::draw(dev_, in);
    compare(frame, in, got, std::nullopt, true, "dovi reconstructed");

    outtest::DrawInput sdr = inputFor(frame, kColorCases[0], *cache_);
    sdr.pipeline = generic(sdr.targetFormat);
    sdr.dovi.v[qx::dovi_gpu::SdrInHdrLayer] = 1;
    got = outtest::draw(dev_, sdr);
    compare(frame, sdr, got, std::nullopt, false, "sdr in hdr layer");
}


// ---- Dolby Vision reconstruction and display functions

// A 10-bit base layer whose luma steps through every even code (pivot codes
// 362 and 658 fall on compared pixels) and whose chroma is constant on 2 x 2
// chroma blocks.
outtest::TestFrame doviFrame(OSType format) {
    return outtest::makeFrame(
        format, kW, kH, [](int x, int y) { return (x + kW * y) * 2 % 1024; },
        [](int cx, int cy, int k) { return chromaCode(10, cx, cy, k); });
}

// Enhancement-layer codes that stay on one side of the neutral code within
// each plane, so no interpolation passes through the neutral point.
outtest::TestFrame enhancementFrame(OSType format, int width, int height, bool neutral) {
    const bool ten = qx::videoFormatTraits(format).bits == 10;
    const int mid = ten ? 512 : 128, step = ten ? 4 : 1;
    return outtest::makeFrame(
        format, width, height,
        [=](int x, int y) { return neutral ? mid : mid + step * (10 + (x * 7 + y * 13) % 40); },
        [=](int cx, int cy, int k) {
            const int d = step * (5 + (cx * 3 + cy * 11 + k * 5) % 30);
            return neutral ? mid : k == 0 ? mid - d : mid + d;
        });
}

// The reconstruction ends in the return from LMS to RGB, whose large
// coefficients of opposite sign multiply the rasteriser's error in the PQ
// curve (a few parts in 10^4) about five times in the red channel.
constexpr float kDoviSlack = 3.0f;

class DolbyVision : public VideoProgram {
protected:
    // A generic Dolby Vision draw of the frame with the block (EDR output,
    // no tone mapping when the case allows it).
    outtest::DrawInput input(const outtest::TestFrame& frame, const qx::DoviUniforms& block, int colorCase = 6) {
        outtest::DrawInput in = inputFor(frame, kColorCases[colorCase], *cache_);
        in.pipeline = generic(in.targetFormat, true);
        in.uniforms.uvals[qx::kUDovi] = 1;
        in.dovi = block;
        return in;
    }
};

// Reshaping: one table of blocks through the generic Dolby Vision pipeline,
// two- and three-plane base layers.
TEST_F(DolbyVision, ReshapingMatchesTheReference) {
    struct Case {
        const char* name;
        qx::DoviUniforms block;
    };
    qx::DoviUniforms unshaped = outtest::reshapedBlock();
    unshaped.v[qx::dovi_gpu::HasCurves] = 0;  // pieces present, but off
    qx::DoviUniforms clampedOrder = outtest::reshapedBlock();
    clampedOrder.v[qx::dovi_gpu::Mmr + qx::dovi_gpu::MmrStride * 16] = 7;  // Cr's order, read as 3
    const Case cases[] = {{"no pieces", outtest::iptBlock()},
                          {"curves off", unshaped},
                          {"polynomial and mmr pieces", outtest::reshapedBlock()},
                          {"mmr order above 3", clampedOrder}};
    for (const OSType format : {kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange, kPlanar16FullRange}) {
        const outtest::TestFrame frame = doviFrame(format);
        for (const Case& c : cases) {
            const std::string what = fourCCString(format) + " " + c.name;
            outtest::DrawInput in = input(frame, c.block);
            const auto got = outtest::draw(dev_, in);
            ASSERT_FALSE(got.empty()) << what;
            EXPECT_EQ(compare(frame, in, got, std::nullopt, true, what, {}, nullptr, kDoviSlack).pixels, kW * kH / 4)
                << what;
        }
    }
    // Switching the pieces off must show: the same frame draws differently with them on.
    const outtest::TestFrame frame = doviFrame(kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange);
    EXPECT_NE(outtest::draw(dev_, input(frame, unshaped)), outtest::draw(dev_, input(frame, outtest::reshapedBlock())));
}

// The enhancement layer adds its residual from exact codes: full size at
// 10 bits, and half width at 8 bits with chroma sited Left (the offsets the
// renderer derives for that layout); a layer at the neutral code adds
// nothing, also between texels.
TEST_F(DolbyVision, EnhancementResidual) {
    struct Case {
        const char* name;
        OSType format;
        int width;
        float lumaOffsetX, chromaOffsetX;
    };
    const Case cases[] = {
        {"10-bit full size", kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange, kW, 0, 0},
        {"8-bit half width, chroma Left", kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange, kW / 2, 0.5f / kW,
         0.5f / kW + 0.5f / (kW / 2)},
    };
    const outtest::TestFrame frame = doviFrame(kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange);
    const auto without = outtest::draw(dev_, input(frame, outtest::reshapedBlock()));
    for (const Case& c : cases) {
        const bool ten = qx::videoFormatTraits(c.format).bits == 10;
        qx::DoviUniforms block = outtest::reshapedBlock();
        outtest::setEnhancement(block, ten, ten ? 512.0f / 1023.0f : 128.0f / 255.0f);
        block.v[qx::dovi_gpu::ElLumaOffsetX] = c.lumaOffsetX;
        block.v[qx::dovi_gpu::ElChromaOffsetX] = c.chromaOffsetX;
        for (const bool neutral : {false, true}) {
            const std::string what = std::string(c.name) + (neutral ? " neutral" : "");
            const outtest::TestFrame el = enhancementFrame(c.format, c.width, kH, neutral);
            const qxref::Picture elPicture = outtest::pictureOf(el);
            outtest::DrawInput in = input(frame, block);
            Error error;
            in.enhancement = platform::gpu::texturesForPixelBuffer(*cache_, el.buffer, &error);
            ASSERT_EQ(in.enhancement.size(), 2u) << error.localizedDescription;
            const auto got = outtest::draw(dev_, in);
            EXPECT_EQ(compare(frame, in, got, std::nullopt, true, what, {}, &elPicture, kDoviSlack).pixels, kW * kH / 4)
                << what;
            if (neutral) {
                EXPECT_EQ(got, without) << what;
            } else {
                EXPECT_NE(got, without) << what;
            }
        }
    }
}

// Trims and the public curve act inside the level-5 active area only, given
// in normalised bounds (a quarter of the picture on each side here): outside
// it the pixels are those of a draw without them, inside they differ.
TEST_F(DolbyVision, ActiveAreaBoundsTrimsAndPublicCurve) {
    using namespace qx::dovi_gpu;
    const outtest::TestFrame frame = doviFrame(kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange);
    qx::DoviUniforms plain = outtest::iptBlock();
    plain.v[ActiveLeft] = plain.v[ActiveTop] = 0.25f;
    plain.v[ActiveRight] = plain.v[ActiveBottom] = 0.75f;
    qx::DoviUniforms mapped = plain;
    float* v = mapped.v;
    v[TrimEnabled] = 1;
    const float trim[5] = {0.8f, 0.02f, 1.1f, 0.1f, 0.2f};
    std::copy(trim, trim + 5, v + TrimValues);
    v[PublicCurveEnabled] = 1;
    v[PublicCurveC1] = 0.001f;
    v[PublicCurveC2] = 2.0f;
    v[PublicCurveC3] = 1.0f;
    v[PublicCurveSourcePeak] = 1000;
    v[PublicCurveBlack] = 0.001f;
    for (const int colorCase : {6, 4}) {  // EDR and SDR output
        const std::string what = kColorCases[colorCase].name;
        for (const bool trimOnly : {false, true}) {
            qx::DoviUniforms block = mapped;
            if (trimOnly) block.v[PublicCurveEnabled] = 0;
            outtest::DrawInput in = input(frame, block, colorCase);
            const auto got = outtest::draw(dev_, in);
            EXPECT_EQ(compare(frame, in, got, std::nullopt, true, what, {}, nullptr, kDoviSlack).pixels, kW * kH / 4)
                << what;
            const auto base = outtest::draw(dev_, input(frame, plain, colorCase));
            int insideChanged = 0;
            for (int y = 0; y < kH; ++y) {
                for (int x = 0; x < kW; ++x) {
                    const bool inside = x >= kW / 4 && x < kW * 3 / 4 && y >= kH / 4 && y < kH * 3 / 4;
                    const std::size_t i = static_cast<std::size_t>(y * kW + x) * 4;
                    const bool same = std::equal(got.begin() + i, got.begin() + i + 3, base.begin() + i);
                    if (!inside) {
                        EXPECT_TRUE(same) << what << " bar pixel " << x << "," << y;
                    }
                    insideChanged += inside && !same;
                }
            }
            EXPECT_GT(insideChanged, kW * kH / 8) << what << (trimOnly ? " trim only" : "");
        }
    }
}

}  // namespace
