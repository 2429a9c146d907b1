#include "RenderSupport.hpp"

#include "output/ColorDescription.hpp"

#include "platform/GpuSampler.hpp"

namespace outtest {

using namespace platform;
using namespace platform::gpu;

TestFrame makeFrame(OSType format, int width, int height, LumaCode luma, ChromaCode chroma) {
    qx::registerPlanar16PixelFormats();
    const qx::VideoFormatTraits traits = qx::videoFormatTraits(format);
    TestFrame f;
    f.bits = traits.bits;
    f.planar = traits.planar;
    f.luma = luma;
    f.chroma = chroma;
    EXPECT_EQ(PixelBuffer::create(width, height, format, nullptr, &f.buffer), kCVReturnSuccess);
    if (!f.buffer) return f;
    PixelBuffer& b = *f.buffer;
    b.lockBaseAddress(0);
    auto put = [&](std::size_t plane, int x, int y, int sample, int step, int code) {
        std::uint8_t* row = b.baseAddressOfPlane(plane) + y * b.bytesPerRowOfPlane(plane);
        if (traits.bits == 8) {
            row[x * step + sample] = static_cast<std::uint8_t>(code);
        } else {
            const std::uint16_t v = static_cast<std::uint16_t>(traits.planar ? code : code << 6);
            std::memcpy(row + (x * step + sample) * 2, &v, 2);
        }
    };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) put(0, x, y, 0, 1, luma(x, y));
    const int cw = b.widthOfPlane(1), ch = b.heightOfPlane(1);
    for (int y = 0; y < ch; ++y) {
        for (int x = 0; x < cw; ++x) {
            if (traits.planar) {
                put(1, x, y, 0, 1, chroma(x, y, 0));
                put(2, x, y, 0, 1, chroma(x, y, 1));
            } else {
                put(1, x, y, 0, 2, chroma(x, y, 0));
                put(1, x, y, 1, 2, chroma(x, y, 1));
            }
        }
    }
    b.unlockBaseAddress(0);
    return f;
}

std::vector<float> draw(const std::shared_ptr<Device>& device, const DrawInput& in) {
    std::vector<float> result;
    auto target = device->newTexture(TextureDescriptor::texture2D(in.targetFormat, in.targetWidth, in.targetHeight,
                                                                  TextureUsageRenderTarget | TextureUsageShaderRead));
    auto doviBuffer = device->newBuffer(&in.dovi, sizeof in.dovi);
    SamplerDescriptor sd;
    sd.minFilter = sd.magFilter = SamplerFilter::Linear;
    auto sampler = device->newSamplerState(sd);
    auto queue = device->newCommandQueue();
    EXPECT_TRUE(target && doviBuffer && sampler && queue && in.pipeline && in.planes.size() >= 2);
    if (!target || !doviBuffer || !sampler || !queue || !in.pipeline || in.planes.size() < 2) return result;

    auto cb = queue->commandBuffer();
    RenderPassDescriptor pass;
    pass.colorAttachments[0].texture = target;
    pass.colorAttachments[0].loadAction = LoadAction::Clear;
    pass.colorAttachments[0].clearColor = {0, 0, 0, 1};
    auto enc = cb->renderCommandEncoder(pass);
    enc->setRenderPipelineState(in.pipeline);
    enc->setVertexBytes(&in.uniforms, sizeof in.uniforms, 0);
    enc->setFragmentBytes(&in.uniforms, sizeof in.uniforms, 0);
    enc->setFragmentBuffer(doviBuffer, 0, 1);
    const bool planar = in.planes.size() >= 3;
    // Every texture index is bound, as the draw pass does.
    const std::shared_ptr<Texture> textures[6] = {in.planes[0], in.planes[1], in.subtitle ? in.subtitle : in.planes[0],
                                                  planar ? in.planes[2] : in.planes[1], in.planes[0], in.planes[1]};
    for (int i = 0; i < 6; ++i) {
        enc->setFragmentTexture(textures[i], i);
        enc->setFragmentSamplerState(sampler, i);
    }
    enc->drawPrimitives(PrimitiveType::Triangle, 0, 3);
    enc->endEncoding();
    cb->commit();
    cb->waitUntilCompleted();
    EXPECT_EQ(cb->status(), CommandBufferStatus::Completed) << cb->error().localizedDescription;

    const int n = in.targetWidth * in.targetHeight;
    result.resize(static_cast<std::size_t>(n) * 4);
    const Region all = Region::make2D(0, 0, in.targetWidth, in.targetHeight);
    if (in.targetFormat == PixelFormat::RGBA16Float) {
        std::vector<std::uint16_t> half(static_cast<std::size_t>(n) * 4);
        EXPECT_TRUE(target->getBytes(half.data(), in.targetWidth * 8u, all));
        for (std::size_t i = 0; i < half.size(); ++i) result[i] = halfToFloat(half[i]);
    } else {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(n) * 4);
        EXPECT_TRUE(target->getBytes(bytes.data(), in.targetWidth * 4u, all));
        const bool bgra = in.targetFormat == PixelFormat::BGRA8Unorm;
        for (int i = 0; i < n; ++i) {
            result[i * 4 + 0] = bytes[i * 4 + (bgra ? 2 : 0)] / 255.0f;
            result[i * 4 + 1] = bytes[i * 4 + 1] / 255.0f;
            result[i * 4 + 2] = bytes[i * 4 + (bgra ? 0 : 2)] / 255.0f;
            result[i * 4 + 3] = bytes[i * 4 + 3] / 255.0f;
        }
    }
    return result;
}

qx::Uniforms baseUniforms(int width, int height) {
    qx::Uniforms u{};
    u.uvals[qx::kUFrameWidth] = u.uvals[qx::kUViewportWidth] = static_cast<float>(width);
    u.uvals[qx::kUFrameHeight] = u.uvals[qx::kUViewportHeight] = static_cast<float>(height);
    u.uvals[qx::kUSampleAspect] = 1.0f;
    u.uvals[qx::kUContrast] = u.uvals[qx::kUSaturation] = u.uvals[qx::kUGamma] = 1.0f;
    u.uvals[qx::kUContentPeak] = 1000.0f;
    u.uvals[qx::kUDisplayPeak] = 1000.0f;
    u.uvals[qx::kUBits] = 8.0f;
    return u;
}

}  // namespace outtest
