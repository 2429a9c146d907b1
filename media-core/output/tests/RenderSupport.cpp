/*
 * Builds the input pictures and parameter blocks that the output tests feed to the video program,
 * and runs one draw whose pixels come back as floats. A frame keeps the code functions it was
 * filled from, so the same picture can go to the GPU as a pixel buffer and to the scalar reference
 * as functions. The block builders layer on each other: the reshaped block starts from the plain
 * IPT one, and the enhancement values are written into a block the caller already has. Failures
 * are recorded as test expectations and the helpers then return what they have, so callers must be
 * ready for a null buffer or an empty result.
 */
#include "RenderSupport.hpp"

#include "output/ColorDescription.hpp"

#include "platform/GpuSampler.hpp"
#include "platform/PlanarPixelFormats.hpp"

namespace outtest {

using namespace platform;
using namespace platform::gpu;

// The luma function is asked once per pixel and the chroma function once per chroma sample and
// component. If the buffer cannot be created, the frame still carries its format and functions but
// its buffer is null.
TestFrame makeFrame(OSType format, int width, int height, LumaCode luma, ChromaCode chroma) {
    platform::qxRegisterPlanarPixelFormats();
    const qx::VideoFormatTraits traits = qx::videoFormatTraits(format);
    TestFrame f;
    f.bits = traits.bits;
    f.planar = traits.planar;
    f.luma = luma;
    f.chroma = chroma;
    EXPECT_EQ(PixelBuffer::create(width, height, format, nullptr, &f.buffer), kCVReturnSuccess);
    if (!f.buffer) return f;
    PixelBuffer& b = *f.buffer;
    // Plane addresses may be used only while the buffer is locked; flag 0 asks for write access.
    b.lockBaseAddress(0);
    // Step is the distance between neighbouring samples of one component and sample the offset
    // within it, both counted in samples. Interleaved Cr at x = 3 is therefore sample 3 x 2 + 1 =
    // 7: byte 7 at 8 bits, byte 14 in a 16-bit plane.
    auto put = [&](std::size_t plane, int x, int y, int sample, int step, int code) {
        std::uint8_t* row = b.baseAddressOfPlane(plane) + y * b.bytesPerRowOfPlane(plane);
        if (traits.bits == 8) {
            row[x * step + sample] = static_cast<std::uint8_t>(code);
        } else {
            // Two-plane formats keep a 10-bit code in the high bits of the word, three-plane ones
            // in the low bits: code 512 is stored as 32768 or as 512. TestFrame::sampleOf must
            // follow the same rule, or the reference reads another picture than the GPU.
            const std::uint16_t v = static_cast<std::uint16_t>(traits.planar ? code : code << 6);
            std::memcpy(row + (x * step + sample) * 2, &v, 2);
        }
    };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) put(0, x, y, 0, 1, luma(x, y));
    // The chroma size is taken from the buffer, so the loops follow whatever subsampling the
    // format has.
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

// The frame's buffer must not be null. Both functions hold a reference to the frame and turn codes
// into normalised samples when called.
qxref::Picture pictureOf(const TestFrame& frame) {
    qxref::Picture p;
    p.width = frame.buffer->width();
    p.height = frame.buffer->height();
    p.chromaWidth = frame.buffer->widthOfPlane(1);
    p.chromaHeight = frame.buffer->heightOfPlane(1);
    p.bits = frame.bits;
    p.threePlane = frame.planar;
    p.luma = [&frame](int x, int y) { return frame.sampleOf(frame.luma(x, y)); };
    p.chroma = [&frame](int cx, int cy, int k) { return frame.sampleOf(frame.chroma(cx, cy, k)); };
    return p;
}

std::vector<float> draw(const std::shared_ptr<Device>& device, const DrawInput& in) {
    std::vector<float> result;
    auto target = device->newTexture(TextureDescriptor::texture2D(in.targetFormat, in.targetWidth, in.targetHeight,
                                                                  TextureUsageRenderTarget | TextureUsageShaderRead));
    SamplerDescriptor sd;
    sd.minFilter = sd.magFilter = SamplerFilter::Linear;
    auto sampler = device->newSamplerState(sd);
    auto queue = device->newCommandQueue();
    // An expectation does not stop the function, so the same condition is tested again below
    // before anything is dereferenced.
    EXPECT_TRUE(target && sampler && queue && in.pipeline && in.planes.size() >= 2);
    if (!target || !sampler || !queue || !in.pipeline || in.planes.size() < 2) return result;

    auto cb = queue->commandBuffer();
    RenderPassDescriptor pass;
    pass.colorAttachments[0].texture = target;
    pass.colorAttachments[0].loadAction = LoadAction::Clear;
    // Pixels the program leaves undrawn read back as opaque black.
    pass.colorAttachments[0].clearColor = {0, 0, 0, 1};
    auto enc = cb->renderCommandEncoder(pass);
    enc->setRenderPipelineState(in.pipeline);
    enc->setVertexBytes(&in.uniforms, sizeof in.uniforms, 0);
    enc->setFragmentBytes(&in.uniforms, sizeof in.uniforms, 0);
    // The block goes as inline bytes, as the draw pass binds it.
    enc->setFragmentBytes(&in.dovi, sizeof in.dovi, 1);
    const bool el = in.enhancement.size() >= 2;
    // Every texture index the program reads is bound, as the draw pass does
    // (3 is not read: Cb and Cr come in one texture).
    const std::shared_ptr<Texture> textures[6] = {in.planes[0],
                                                  in.planes[1],
                                                  in.subtitle ? in.subtitle : in.planes[0],
                                                  nullptr,
                                                  el ? in.enhancement[0] : in.planes[0],
                                                  el ? in.enhancement[1] : in.planes[1]};
    for (int i = 0; i < 6; ++i) {
        if (textures[i]) enc->setFragmentTexture(textures[i], i);
        enc->setFragmentSamplerState(sampler, i);
    }
    // No vertex buffer is bound: the vertex stage has only the vertex index and the uniforms to
    // place the corners.
    enc->drawPrimitives(PrimitiveType::Triangle, 0, 3);
    enc->endEncoding();
    cb->commit();
    // The target's bytes are read on the CPU below, so the draw has to be finished first.
    cb->waitUntilCompleted();
    EXPECT_EQ(cb->status(), CommandBufferStatus::Completed) << cb->error().localizedDescription;

    const int n = in.targetWidth * in.targetHeight;
    result.resize(static_cast<std::size_t>(n) * 4);
    const Region all = Region::make2D(0, 0, in.targetWidth, in.targetHeight);
    // Half floats take 8 bytes a pixel and keep values below 0 and above 1; the 8-bit branch gives
    // only 0 to 1.
    if (in.targetFormat == PixelFormat::RGBA16Float) {
        std::vector<std::uint16_t> half(static_cast<std::size_t>(n) * 4);
        EXPECT_TRUE(target->getBytes(half.data(), in.targetWidth * 8u, all));
        for (std::size_t i = 0; i < half.size(); ++i) result[i] = halfToFloat(half[i]);
    } else {
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(n) * 4);
        EXPECT_TRUE(target->getBytes(bytes.data(), in.targetWidth * 4u, all));
        // Blue is the first byte of a BGRA pixel, so bytes 0 and 2 change places; any other 8-bit
        // target is taken as RGBA.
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

// Entries not set here stay zero. Equal frame and viewport sizes with square pixels let the
// picture fill the target without scaling.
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

qx::DoviUniforms iptBlock() {
    using namespace qx::dovi_gpu;
    qx::DoviUniforms d{};
    float* v = d.v;
    // Each row starts with 1, so neutral chroma, 0.5 less the offset below, leaves all three
    // outputs equal to luma.
    const float ycc[9] = {1, 0.09753f, 0.2052f, 1, -0.11389f, 0.13318f, 1, 0.03259f, -0.67688f};
    std::copy(ycc, ycc + 9, v + YccToRgb);
    v[YccOffset + 1] = v[YccOffset + 2] = 0.5f;
    // Each row sums to 1.042542 - 2 x 0.021301 = 0.99994, so equal inputs stay equal and grey
    // keeps its neutrality.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) v[RgbToLms + 3 * r + c] = r == c ? 1.042542f : -0.021301f;
    v[FullRange] = 1;
    v[Valid] = 1;
    v[ActiveRight] = v[ActiveBottom] = 1;
    return d;
}

qx::DoviUniforms reshapedBlock() {
    using namespace qx::dovi_gpu;
    qx::DoviUniforms d = iptBlock();
    float* v = d.v;
    v[HasCurves] = 1;
    // Writes the piece count, one less than the pivots, then the pivots, and returns where the
    // component's piece records begin; poly and mmr need that position.
    auto component = [v](int c, std::initializer_list<float> pivots) {
        const int base = Components + ComponentStride * c;
        v[base] = static_cast<float>(pivots.size() - 1);
        std::copy(pivots.begin(), pivots.end(), v + base + 1);
        return base + PieceOffset;
    };
    auto poly = [v](int at, int piece, float a0, float a1, float a2) {
        // The leading 0 marks a polynomial piece; mmr writes 1 in the same place.
        const float w[4] = {0, a0, a1, a2};
        std::copy(w, w + 4, v + at + PieceStride * piece);
    };
    auto mmr = [v](int at, int c, int piece, int order, float constant, float scale) {
        v[at + PieceStride * piece] = 1;
        // MMR coefficients lie in a table of their own, with MaxPieces slots reserved per
        // component, so the slot depends on both component and piece.
        const int m = Mmr + MmrStride * (MaxPieces * c + piece);
        v[m] = static_cast<float>(order);
        v[m + 1] = constant;
        // Seven weights per order run through -3, 2, 0, -2, 3, 1, -1, divided by the order. With
        // scale 0.02 the first weight of orders 1, 2 and 3 is -0.06, -0.03 and -0.02.
        for (int i = 0; i < 7 * order; ++i) v[m + 2 + i] = scale * static_cast<float>((i * 5) % 7 - 3) / (1 + i / 7);
    };
    // Luma: three polynomial pieces, discontinuous at their pivots, clamped
    // inside [0.05, 0.95].
    int at = component(0, {0.05f, 362.0f / 1023.0f, 658.0f / 1023.0f, 0.95f});
    // At the first pivot, about 0.354, this piece gives about 0.354 and the next about 0.360, so
    // choosing the wrong piece there changes the result.
    poly(at, 0, 0.01f, 0.9f, 0.2f);
    poly(at, 1, 0.10f, 0.7f, 0.1f);
    poly(at, 2, -0.05f, 1.2f, -0.1f);
    // Cb: a polynomial piece below the middle, an MMR piece of order 3 above.
    at = component(1, {0.0f, 0.5f, 1.0f});
    poly(at, 0, 0.02f, 0.96f, 0.0f);
    mmr(at, 1, 1, 3, 0.5f, 0.02f);
    // Cr: one MMR piece of order 3.
    at = component(2, {0.0f, 1.0f});
    mmr(at, 2, 0, 3, 0.49f, 0.015f);
    return d;
}

// Changes only the enhancement entries of the block. The planes are passed separately in
// DrawInput::enhancement; with fewer than two there, draw binds the frame's own planes in their
// place.
void setEnhancement(qx::DoviUniforms& block, bool tenBit, float neutralOffset) {
    using namespace qx::dovi_gpu;
    float* v = block.v;
    v[NeedsEnhancement] = 1;
    v[EnhancementTenBit] = tenBit ? 1.0f : 0.0f;
    for (int c = 0; c < 3; ++c) {
        v[Nlq + NlqStride * c] = neutralOffset;
        v[Nlq + NlqStride * c + 1] = 1.5f;    // slope
        v[Nlq + NlqStride * c + 2] = 0.01f;   // threshold
    }
    v[NlqMaxY] = 0.2f;
    v[NlqMaxCb] = v[NlqMaxCr] = 0.1f;
}

}  // namespace outtest
