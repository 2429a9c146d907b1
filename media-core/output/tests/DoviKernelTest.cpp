// The Dolby Vision compute kernels of the video program's library on
// llvmpipe against the scalar reference: the working signal of frame
// interpolation for two- and three-plane base layers, and the area-integrated
// thumbnail at its own size and shrunk.
#include "RenderSupport.hpp"
#include "VideoShaderReference.hpp"

#include "output/ColorDescription.hpp"
#include "output/VideoPipelines.hpp"

#include "platform/PixelFormat.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <string>
#include <utility>

namespace {

using namespace platform;
using platform::gpu::PixelFormat;

constexpr int kW = 32, kH = 16;

// Luma over the whole code range and chroma varying from texel to texel, so
// the chroma interpolation between whole codes shows everywhere.
outtest::TestFrame baseFrame(OSType format) {
    const int bits = qx::videoFormatTraits(format).bits;
    const int top = (1 << bits) - 1;
    return outtest::makeFrame(
        format, kW, kH, [=](int x, int y) { return (x * 37 + y * 101) * (top + 1) / 640 % (top + 1); },
        [=](int cx, int cy, int k) { return (cx * (k ? 29 : 17) + cy * (k ? 7 : 23) + 40) * (top + 1) / 512 % (top + 1); });
}

// A 10-bit enhancement layer at half the base size, all codes above the
// neutral code in luma and on one side of it in each chroma component.
outtest::TestFrame enhancementFrame() {
    return outtest::makeFrame(
        kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange, kW / 2, kH / 2,
        [](int x, int y) { return 560 + (x * 11 + y * 5) % 120; },
        [](int cx, int cy, int k) { return k == 0 ? 470 - (cx * 9 + cy) % 60 : 540 + (cx + cy * 13) % 70; });
}

// The block of the tests: reshaping pieces and the enhancement layer at half
// size, sampled at the base layer's centres (chroma sited Left).
qx::DoviUniforms kernelBlock() {
    qx::DoviUniforms block = outtest::reshapedBlock();
    outtest::setEnhancement(block, true, 512.0f / 1023.0f);
    block.v[qx::dovi_gpu::ElLumaOffsetX] = 0.5f / kW;
    block.v[qx::dovi_gpu::ElChromaOffsetX] = 0.5f / kW + 0.5f / (kW / 2);
    return block;
}

class DoviKernels : public ::testing::Test {
protected:
    void SetUp() override {
        dev_ = outtest::device();
        ASSERT_TRUE(dev_);
        cache_ = platform::gpu::TextureCache::create(dev_);
        queue_ = dev_->newCommandQueue();
        library_ = qx::VideoPipelines::shared().library(dev_, 0);
        ASSERT_TRUE(cache_ && queue_ && library_);
    }

    std::shared_ptr<platform::gpu::ComputePipelineState> kernel(const std::string& name) {
        Error error;
        auto function = library_->newFunction(name, &error);
        EXPECT_TRUE(function) << name;
        auto pipeline = function ? dev_->newComputePipelineState(function, &error) : nullptr;
        EXPECT_TRUE(pipeline) << name << " " << error.stringInfo(platform::gpu::kGpuErrorLogKey);
        return pipeline;
    }

    // Binds the planes, the block (as inline bytes) and the meta, runs the
    // kernel over the output size and waits.
    void run(const std::string& name, const outtest::TestFrame& frame, const outtest::TestFrame& el,
             const qx::DoviUniforms& block, int outWidth, int outHeight,
             const std::shared_ptr<platform::gpu::Texture>& image, const std::shared_ptr<platform::gpu::Buffer>& words) {
        auto pipeline = kernel(name);
        ASSERT_TRUE(pipeline);
        Error error;
        const auto planes = platform::gpu::texturesForPixelBuffer(*cache_, frame.buffer, &error);
        const auto elPlanes = platform::gpu::texturesForPixelBuffer(*cache_, el.buffer, &error);
        ASSERT_GE(planes.size(), 2u);
        ASSERT_EQ(elPlanes.size(), 2u);
        const std::array<std::int32_t, 4> meta = {frame.bits, outWidth, outHeight, frame.planar ? 1 : 0};
        auto cb = queue_->commandBuffer();
        auto enc = cb->computeCommandEncoder();
        enc->setComputePipelineState(pipeline);
        enc->setTexture(planes[0], 0);
        enc->setTexture(planes[1], 1);
        enc->setTexture(elPlanes[0], 2);
        enc->setTexture(elPlanes[1], 3);
        enc->setTexture(frame.planar ? planes[2] : planes[1], 4);
        if (image) enc->setTexture(image, 5);
        enc->setBytes(&block, sizeof block, 0);
        enc->setBytes(meta.data(), sizeof meta, 1);
        if (words) enc->setBuffer(words, 0, 2);
        enc->dispatchThreads({outWidth, outHeight, 1}, {8, 8, 1});
        enc->endEncoding();
        gputest::commitAndWait(cb);
    }

    std::shared_ptr<platform::gpu::Device> dev_;
    std::shared_ptr<platform::gpu::TextureCache> cache_;
    std::shared_ptr<platform::gpu::CommandQueue> queue_;
    std::shared_ptr<platform::gpu::Library> library_;
};

TEST_F(DoviKernels, FrameToRGBAMatchesTheReference) {
    const outtest::TestFrame el = enhancementFrame();
    const qxref::Picture elPicture = outtest::pictureOf(el);
    const qx::DoviUniforms block = kernelBlock();
    for (const OSType format : {kPlanar16VideoRange, kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange,
                                kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange}) {
        const std::string what = fourCCString(format);
        const outtest::TestFrame frame = baseFrame(format);
        const qxref::Picture base = outtest::pictureOf(frame);
        auto image = dev_->newTexture(platform::gpu::TextureDescriptor::texture2D(
            PixelFormat::RGBA16Float, kW, kH, platform::gpu::TextureUsageShaderWrite | platform::gpu::TextureUsageShaderRead));
        ASSERT_TRUE(image);
        run("doviFrameToRGBA", frame, el, block, kW, kH, image, nullptr);
        std::vector<std::uint16_t> half(kW * kH * 4);
        ASSERT_TRUE(image->getBytes(half.data(), kW * 8, platform::gpu::Region::make2D(0, 0, kW, kH)));
        for (int y = 0; y < kH; ++y) {
            for (int x = 0; x < kW; ++x) {
                const auto want = qxref::doviFrameToRGBA(block, base, &elPicture, x, y);
                for (int k = 0; k < 4; ++k) {
                    const float got = gputest::halfToFloat(half[(y * kW + x) * 4 + k]);
                    ASSERT_NEAR(got, want[k], 1e-3f) << what << " pixel " << x << "," << y << " channel " << k;
                }
            }
        }
    }
}

// The rasteriser's PQ curves and the return from LMS to RGB differ from the
// reference by up to about 30 of 65535; half a 10-bit code is 32.
constexpr int kWordSlack = 48;

// At the base layer's own size each output pixel is one native pixel's
// reconstruction; shrunk (evenly and unevenly) each is the area-weighted
// mean of the linear light it covers.
TEST_F(DoviKernels, ThumbConvertIntegratesTheReconstructedLight) {
    const outtest::TestFrame el = enhancementFrame();
    const qxref::Picture elPicture = outtest::pictureOf(el);
    const qx::DoviUniforms block = kernelBlock();
    const outtest::TestFrame frame = baseFrame(kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange);
    const qxref::Picture base = outtest::pictureOf(frame);
    for (const auto& [w, h] : {std::pair{kW, kH}, std::pair{kW / 2, kH / 2}, std::pair{12, 5}, std::pair{1, 1}}) {
        const std::string what = std::to_string(w) + "x" + std::to_string(h);
        auto words = dev_->newBuffer(static_cast<std::size_t>(w * h) * 8);
        ASSERT_TRUE(words);
        run("doviThumbConvert", frame, el, block, w, h, nullptr, words);
        const auto* got = static_cast<const std::uint16_t*>(words->contents());
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                std::array<std::uint16_t, 4> want = qxref::doviThumbConvert(block, base, &elPicture, w, h, x, y);
                if (w == kW) {
                    const auto one = qxref::doviFrameToRGBA(block, base, &elPicture, x, y);
                    for (int k = 0; k < 3; ++k) ASSERT_NEAR(want[k], one[k] * 65535.0f + 0.5f, 1.0f) << x << "," << y;
                }
                for (int k = 0; k < 4; ++k) {
                    ASSERT_LE(std::abs(got[(y * w + x) * 4 + k] - want[k]), kWordSlack)
                        << what << " pixel " << x << "," << y << " channel " << k << ": got "
                        << got[(y * w + x) * 4 + k] << " want " << want[k];
                }
            }
        }
    }
}

}  // namespace
