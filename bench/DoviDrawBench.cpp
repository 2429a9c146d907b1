// Dolby Vision on the GPU: the video pass of one 10-bit frame at 1080p and 4K
// reconstructed from its parameter block (reshaping pieces, with and without
// an enhancement layer at half size) beside the HDR10 pass of the same frame,
// each into an offscreen half-float target in EDR output; the kernel
// doviFrameToRGBA over one 4K frame, wall time per frame, each waited for;
// and the draw pass's per-frame preparation of the block on the CPU (the
// copy, the trim scan, the content-mapping curve solve, the active area).
// On a machine without a GPU this measures Mesa llvmpipe (set LP_NUM_THREADS
// to choose its thread count).
#include "output/VideoPipelines.hpp"
#include "output/VideoUniforms.hpp"

#include "dovi/DoviGpuBlock.hpp"

#include "platform/GpuCommandBuffer.hpp"
#include "platform/GpuDevice.hpp"
#include "platform/GpuPixelBufferTextures.hpp"
#include "platform/GpuTextureCache.hpp"
#include "platform/PixelFormat.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>

namespace {

using namespace platform::gpu;

// A 10-bit two-plane picture with ramps in every plane.
platform::PixelBufferRef makePicture(int w, int h) {
    platform::PixelBufferRef b;
    if (platform::PixelBuffer::create(w, h, platform::kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange, nullptr, &b) !=
        platform::kCVReturnSuccess)
        return nullptr;
    b->lockBaseAddress(0);
    for (std::size_t p = 0; p < b->planeCount(); ++p) {
        for (int y = 0; y < b->heightOfPlane(p); ++y) {
            auto* row = reinterpret_cast<std::uint16_t*>(b->baseAddressOfPlane(p) + y * b->bytesPerRowOfPlane(p));
            const std::size_t n = b->bytesPerRowOfPlane(p) / 2;
            for (std::size_t i = 0; i < n; ++i) row[i] = static_cast<std::uint16_t>(((i * 3 + y * 5 + p * 200) % 1024) << 6);
        }
    }
    b->unlockBaseAddress(0);
    return b;
}

// A profile-5-like block: a polynomial luma curve in four pieces, order-3
// MMR chroma, the IPT matrices; optionally the enhancement layer's
// quantisation.
qx::DoviUniforms makeBlock(bool enhancement, int width) {
    using namespace qx::dovi_gpu;
    qx::DoviUniforms d{};
    float* v = d.v;
    const float ycc[9] = {1, 0.09753f, 0.2052f, 1, -0.11389f, 0.13318f, 1, 0.03259f, -0.67688f};
    std::memcpy(v + YccToRgb, ycc, sizeof ycc);
    v[YccOffset + 1] = v[YccOffset + 2] = 0.5f;
    for (int i = 0; i < 9; ++i) v[RgbToLms + i] = i % 4 == 0 ? 1.042542f : -0.021301f;
    v[Valid] = v[HasCurves] = v[FullRange] = 1;
    v[ActiveRight] = v[ActiveBottom] = 1;
    const float lumaPivots[5] = {0.0f, 0.25f, 0.5f, 0.75f, 1.0f};
    v[Components] = 4;
    std::memcpy(v + Components + 1, lumaPivots, sizeof lumaPivots);
    for (int p = 0; p < 4; ++p) {
        v[Components + PieceOffset + PieceStride * p + 1] = 0.01f * p;
        v[Components + PieceOffset + PieceStride * p + 2] = 0.95f;
        v[Components + PieceOffset + PieceStride * p + 3] = 0.02f;
    }
    for (int c = 1; c < 3; ++c) {
        const int base = Components + ComponentStride * c;
        v[base] = 1;
        v[base + 2] = 1;
        v[base + PieceOffset] = 1;
        const int m = Mmr + MmrStride * (MaxPieces * c);
        v[m] = 3;
        v[m + 1] = 0.5f;
        for (int i = 0; i < 21; ++i) v[m + 2 + i] = 0.01f * static_cast<float>(i % 5 - 2);
    }
    if (enhancement) {
        v[NeedsEnhancement] = v[EnhancementTenBit] = 1;
        for (int c = 0; c < 3; ++c) {
            v[Nlq + NlqStride * c] = 0.5f;
            v[Nlq + NlqStride * c + 1] = 1.5f;
            v[Nlq + NlqStride * c + 2] = 0.002f;
        }
        v[NlqMaxY] = v[NlqMaxCb] = v[NlqMaxCr] = 0.1f;
        v[ElLumaOffsetX] = 0.5f / static_cast<float>(width);
        v[ElChromaOffsetX] = 1.5f / static_cast<float>(width);
    }
    return d;
}

struct Setup {
    std::shared_ptr<Device> dev;
    std::shared_ptr<CommandQueue> queue;
    std::shared_ptr<TextureCache> cache;
    platform::PixelBufferRef picture, enhancement;
    std::vector<std::shared_ptr<Texture>> planes, elPlanes;
    std::shared_ptr<Texture> target;

    bool make(benchmark::State& state, int w, int h) {
        platform::Error error;
        dev = Device::shared(&error);
        picture = makePicture(w, h);
        enhancement = makePicture(w / 2, h / 2);
        if (!dev || !picture || !enhancement) {
            state.SkipWithError("no GPU device or picture");
            return false;
        }
        queue = dev->newCommandQueue();
        cache = TextureCache::create(dev);
        planes = texturesForPixelBuffer(*cache, picture, &error);
        elPlanes = texturesForPixelBuffer(*cache, enhancement, &error);
        target = dev->newTexture(TextureDescriptor::texture2D(PixelFormat::RGBA16Float, w, h,
                                                              TextureUsageRenderTarget | TextureUsageShaderRead |
                                                                  TextureUsageShaderWrite));
        if (planes.size() != 2 || elPlanes.size() != 2 || !target) {
            state.SkipWithError("textures failed");
            return false;
        }
        state.SetLabel(dev->name());
        return true;
    }
};

// range(0), range(1): size; range(2): 0 HDR10, 1 Dolby Vision base layer and
// metadata, 2 with the enhancement layer.
void BM_VideoPass(benchmark::State& state) {
    const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
    const int mode = static_cast<int>(state.range(2));
    Setup s;
    if (!s.make(state, w, h)) return;
    qx::SpecKeyFields f;
    f.matrix = 1;
    f.transfer = 1;
    f.tenBit = true;
    f.hdr = true;
    f.edr = true;
    f.gamut = 1;
    f.dovi = mode != 0;
    platform::Error error;
    auto pipeline = qx::VideoPipelines::shared().specialisedPipeline(
        s.dev, qx::encodeSpecKey(f) | qx::kPlainKeyBit | qx::kLumaOnTexelsKeyBit, 0, nullptr, &error);
    if (!pipeline) {
        state.SkipWithError(error.localizedDescription.c_str());
        return;
    }
    qx::Uniforms u{};
    float* v = u.uvals;
    v[qx::kUFrameWidth] = v[qx::kUViewportWidth] = static_cast<float>(w);
    v[qx::kUFrameHeight] = v[qx::kUViewportHeight] = static_cast<float>(h);
    v[qx::kUSampleAspect] = v[qx::kUContrast] = v[qx::kUSaturation] = v[qx::kUGamma] = 1;
    v[qx::kUMatrix] = v[qx::kUTransfer] = v[qx::kUHdr] = v[qx::kUOutputMode] = v[qx::kUSourceGamut] = 1;
    v[qx::kUBits] = 10;
    v[qx::kUContentPeak] = 1000;
    v[qx::kUDisplayPeak] = 1000;
    v[qx::kUDovi] = mode != 0 ? 1.0f : 0.0f;
    const qx::DoviUniforms block = makeBlock(mode == 2, w);
    SamplerDescriptor sd;
    sd.minFilter = sd.magFilter = SamplerFilter::Linear;
    auto sampler = s.dev->newSamplerState(sd);
    auto drawOnce = [&] {
        auto cb = s.queue->commandBuffer();
        RenderPassDescriptor pass;
        pass.colorAttachments[0].texture = s.target;
        pass.colorAttachments[0].loadAction = LoadAction::DontCare;
        auto enc = cb->renderCommandEncoder(pass);
        enc->setRenderPipelineState(pipeline);
        enc->setVertexBytes(&u, sizeof u, 0);
        enc->setFragmentBytes(&u, sizeof u, 0);
        enc->setFragmentBytes(&block, sizeof block, 1);
        const std::shared_ptr<Texture> textures[6] = {s.planes[0],   s.planes[1],   s.planes[0],
                                                      s.planes[1],   s.elPlanes[0], s.elPlanes[1]};
        for (int i = 0; i < 6; ++i) {
            enc->setFragmentTexture(textures[i], i);
            enc->setFragmentSamplerState(sampler, i);
        }
        enc->drawPrimitives(PrimitiveType::Triangle, 0, 3);
        enc->endEncoding();
        cb->commit();
        cb->waitUntilCompleted();
    };
    // A software rasteriser compiles the program at its first draw: one
    // draw before the timed ones.
    drawOnce();
    for (auto _ : state) drawOnce();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VideoPass)
    ->ArgNames({"w", "h", "dovi"})
    ->Args({1920, 1080, 0})
    ->Args({1920, 1080, 1})
    ->Args({1920, 1080, 2})
    ->Args({3840, 2160, 0})
    ->Args({3840, 2160, 1})
    ->Args({3840, 2160, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The working signal of frame interpolation for one 4K frame with its
// enhancement layer.
void BM_DoviFrameToRGBA(benchmark::State& state) {
    const int w = 3840, h = 2160;
    Setup s;
    if (!s.make(state, w, h)) return;
    platform::Error error;
    auto library = qx::VideoPipelines::shared().library(s.dev, 0);
    auto function = library ? library->newFunction("doviFrameToRGBA", &error) : nullptr;
    auto pipeline = function ? s.dev->newComputePipelineState(function, &error) : nullptr;
    if (!pipeline) {
        state.SkipWithError("kernel failed");
        return;
    }
    const qx::DoviUniforms block = makeBlock(true, w);
    const std::int32_t meta[4] = {10, w, h, 0};
    auto runOnce = [&] {
        auto cb = s.queue->commandBuffer();
        auto enc = cb->computeCommandEncoder();
        enc->setComputePipelineState(pipeline);
        enc->setTexture(s.planes[0], 0);
        enc->setTexture(s.planes[1], 1);
        enc->setTexture(s.elPlanes[0], 2);
        enc->setTexture(s.elPlanes[1], 3);
        enc->setTexture(s.planes[1], 4);
        enc->setTexture(s.target, 5);
        enc->setBytes(&block, sizeof block, 0);
        enc->setBytes(meta, sizeof meta, 1);
        enc->dispatchThreads({w, h, 1}, {8, 8, 1});
        enc->endEncoding();
        cb->commit();
        cb->waitUntilCompleted();
    };
    runOnce();
    for (auto _ : state) runOnce();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DoviFrameToRGBA)->Unit(benchmark::kMillisecond)->UseRealTime();

// ST 2084 inverse EOTF of a nit level.
float pqOf(double nits) {
    const double y = std::pow(nits / 10000.0, 0.1593017578125);
    return static_cast<float>(std::pow((0.8359375 + 18.8515625 * y) / (1.0 + 18.6875 * y), 78.84375));
}

// The draw's preparation of one frame's block for a 100-nit SDR output, from
// the frame's bytes. range(0): 0 no trims; 1 the full 32 level-2 trims
// scanned; 2 content mapping v4 with 32 level-8 trims (the trim pass and the
// tone-curve solve).
void BM_DoviPrepareDisplay(benchmark::State& state) {
    const int mode = static_cast<int>(state.range(0));
    qx::DoviReshape rec;
    rec.valid = true;
    if (mode != 0) {
        rec.trimCount = 32;
        for (int i = 0; i < 32; ++i) {
            qx::DoviTrim& t = rec.trims[static_cast<std::size_t>(i)];
            t.targetMaxPq = pqOf(40.0 + 40.0 * i);
            t.slope = 1.0f + 0.01f * static_cast<float>(i);
            if (mode == 2) {
                t.kind = 1;  // BT.709 target
                t.extra = 300;
            }
        }
    }
    if (mode == 2) {
        rec.cm4Present = rec.cm4Usable = rec.hasLevel8 = true;
        rec.cm4AvgPq = 0.3f;
        rec.cm4MaxPq = 0.8f;
    }
    qx::DoviUniforms frameBlock{};
    qx::doviToGpuFloats(rec, frameBlock.v);
    qx::DoviUniforms copy{};
    std::int32_t result = 0;
    for (auto _ : state) {
        std::memcpy(copy.v, frameBlock.v, sizeof copy);
        result = qx::doviPrepareDisplay(copy.v, 100.0f, qx::kDoviGamutBt709, 1920, 1080);
        benchmark::DoNotOptimize(copy.v);
    }
    state.counters["result"] = result;
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DoviPrepareDisplay)->ArgNames({"trims"})->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kNanosecond);

}  // namespace

BENCHMARK_MAIN();
