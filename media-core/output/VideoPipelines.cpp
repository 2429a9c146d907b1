/*
 * Builds the video program's render pipelines and shares them across the process. A request packs
 * its settings into a key, looks that up in the cache and, on a miss, takes functions from the
 * shared library, builds the pipeline and inserts it. The generic path fixes just fcDovi, while
 * the specialised path turns each field of the key into a function constant. Library and cache
 * have separate locks, so a slow library load does not hold up cache lookups, and no lock is held
 * while a pipeline is built.
 */
#include "output/VideoPipelines.hpp"

#include "platform/Clock.hpp"
#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/ThreadSafety.hpp"

#include <atomic>
#include <map>

namespace qx {

using platform::gpu::PixelFormat;
using platform::gpu::RenderPipelineState;

// Each number is masked to its field, so an oversized value loses its high bits instead of
// spilling into a neighbour. Matrix 1, transfer 2 and tenBit give 1 + 0x20 + 0x100 = 0x121. Bits
// 19 and up stay clear for the window, plain and luma flags added by callers.
std::uint32_t encodeSpecKey(const SpecKeyFields& f) {
    std::uint32_t key = static_cast<std::uint32_t>(f.matrix & 15) | (static_cast<std::uint32_t>(f.transfer & 15) << 4);
    if (f.tenBit) key |= 1u << 8;
    if (f.fullRange) key |= 1u << 9;
    if (f.hdr) key |= 1u << 10;
    if (f.dovi) key |= 1u << 11;
    if (f.edr) key |= 1u << 12;
    if (f.sdrInHdrLayer) key |= 1u << 13;
    if (f.planar) key |= 1u << 14;
    if (f.sdrBoost) key |= 1u << 15;
    key |= static_cast<std::uint32_t>(f.gamut & 7) << 16;
    return key;
}

// The order is that of kVideoFunctionConstantNames, not of the bits: bit 13 comes last, and the
// gamut sits between bits 12 and 14. Key 0x121 gives 1, 2, 10 and then eight zeros.
std::array<int, 11> functionConstantsForSpecKey(std::uint32_t key) {
    auto bit = [key](int b) { return static_cast<int>((key >> b) & 1); };
    return {static_cast<int>(key & 15), static_cast<int>((key >> 4) & 15), bit(8) ? 10 : 8, bit(9), bit(10),
            bit(11), bit(12), static_cast<int>((key >> 16) & 7), bit(14), bit(15), bit(13)};
}

PixelFormat pixelFormatForSpecKey(std::uint32_t key) {
    return (key >> 12) & 1 ? PixelFormat::RGBA16Float : PixelFormat::BGRA8Unorm;
}

struct VideoPipelines::State {
    platform::Mutex libraryMutex;  // held while loading: later callers wait for the first load
    // Means that a load was attempted, not that it succeeded; library may still be null.
    bool libraryLoaded GUARDED_BY(libraryMutex) = false;
    bool embeddedOnly GUARDED_BY(libraryMutex) = false;
    int librarySource GUARDED_BY(libraryMutex) = 0;
    std::shared_ptr<platform::gpu::Library> library GUARDED_BY(libraryMutex);

    // Atomic because genericPipeline reads it without holding either mutex.
    std::atomic<bool> failDovi{false};

    mutable platform::Mutex cacheMutex;
    // Shared ownership lets a renderer keep using its pipeline after the entry is replaced or the
    // cache cleared.
    std::map<std::uint64_t, std::shared_ptr<RenderPipelineState>> cache GUARDED_BY(cacheMutex);
};

VideoPipelines& VideoPipelines::shared() {
    // The instance has no data members; everything shared lives in the object returned by state().
    static VideoPipelines instance;
    return instance;
}

VideoPipelines::State& VideoPipelines::state() const {
    // Process lifetime, like the device and the pipelines it holds: never
    // destroyed, so a specialisation still building on a utility thread when
    // the program exits never meets a destroyed mutex or cache.
    static State* s = new State;
    return *s;
}

namespace {
double msSince(std::int64_t startUs) { return (platform::clock::uptimeMicros() - startUs) / 1000.0; }
}  // namespace

std::shared_ptr<platform::gpu::Library> VideoPipelines::library(const std::shared_ptr<platform::gpu::Device>& device,
                                                                std::uint32_t logId) {
    State& s = state();
    platform::MutexLock lock(s.libraryMutex);
    // A null device before the first load returns null without recording an attempt, so a later
    // call with a device can still load. Once loaded, the device argument is ignored.
    if (s.libraryLoaded || !device) return s.library;
    const std::int64_t start = platform::clock::uptimeMicros();
    platform::Error error;
    if (!s.embeddedOnly) s.library = device->newDefaultLibrary("default", &error);
    if (s.library) {
        s.librarySource = 1;
    } else {
        // Clears the bundle's error, so that a failure logged below describes the embedded source.
        error = {};
        s.library = device->newLibraryWithSource(kEmbeddedVideoShaderSource, &error);
        s.librarySource = s.library ? 2 : 0;
    }
    // Set after a failure too: later calls return null at once rather than compiling and logging
    // again, until resetLibraryForTesting.
    s.libraryLoaded = true;
    if (!s.library) {
        platform::log::printf("[c%u][Renderer] shader compilation failed: %s %s", logId,
                              error.localizedDescription.c_str(),
                              error.stringInfo(platform::gpu::kGpuErrorLogKey).c_str());
    } else {
        platform::log::debugCore(logId, "[Renderer] video library from %s in %.3f ms",
                                 s.librarySource == 1 ? "bundle" : "embedded source", msSince(start));
    }
    return s.library;
}

std::shared_ptr<RenderPipelineState> VideoPipelines::lookup(std::uint64_t key) const {
    State& s = state();
    platform::MutexLock lock(s.cacheMutex);
    auto it = s.cache.find(key);
    return it == s.cache.end() ? nullptr : it->second;
}

void VideoPipelines::insert(std::uint64_t key, std::shared_ptr<RenderPipelineState> pipeline) {
    State& s = state();
    platform::MutexLock lock(s.cacheMutex);
    // Overwrites an existing entry, which happens when two threads missed the same key and both
    // built it.
    s.cache[key] = std::move(pipeline);
}

std::shared_ptr<RenderPipelineState> VideoPipelines::genericPipeline(
    const std::shared_ptr<platform::gpu::Device>& device, PixelFormat format, bool dovi, std::uint32_t logId) {
    const std::int64_t start = platform::clock::uptimeMicros();
    // The library comes before the cache here, so without one even a cached generic pipeline is
    // not returned.
    auto lib = library(device, logId);
    if (!lib) return nullptr;
    // Tested ahead of the lookup, so the switch also refuses a Dolby Vision pipeline that is
    // already cached.
    if (dovi && state().failDovi.load()) {
        platform::log::printf("[c%u][Renderer] pipeline creation failed: refused for testing", logId);
        return nullptr;
    }
    // The family sits above bit 31 and the format below it, so the same format has separate
    // entries with and without Dolby Vision.
    const std::uint64_t key =
        pipeline_key::make(dovi ? pipeline_key::kGenericDovi : pipeline_key::kGeneric, static_cast<std::uint64_t>(format));
    if (auto cached = lookup(key)) {
        platform::log::debugCore(logId, "[RendererTiming] generic dovi=%d format=%lu cached=1 total_ms=%.3f main=%d",
                                 dovi ? 1 : 0, static_cast<unsigned long>(format), msSince(start),
                                 platform::isMainThread() ? 1 : 0);
        return cached;
    }
    platform::gpu::FunctionConstantValues constants;
    constants.setConstant("fcDovi", dovi ? 1 : 0);
    platform::Error error;
    auto vertex = lib->newFunction("videoVertex", constants, &error);
    // Skipped when the vertex function failed, which keeps that first error for the log.
    auto fragment = vertex ? lib->newFunction("videoFragment", constants, &error) : nullptr;
    if (!vertex || !fragment) {
        platform::log::printf("[c%u][Renderer] shader entry point missing: %s", logId,
                              error.localizedDescription.c_str());
        return nullptr;
    }
    const double functionMs = msSince(start);
    const std::int64_t psoStart = platform::clock::uptimeMicros();
    platform::gpu::RenderPipelineDescriptor descriptor;
    descriptor.label = dovi ? "video generic dovi" : "video generic";
    descriptor.vertexFunction = vertex;
    descriptor.fragmentFunction = fragment;
    descriptor.colorAttachments[0].pixelFormat = format;
    auto pipeline = device->newRenderPipelineState(descriptor, &error);
    if (!pipeline) {
        platform::log::printf("[c%u][Renderer] pipeline creation failed: %s %s", logId,
                              error.localizedDescription.c_str(),
                              error.stringInfo(platform::gpu::kGpuErrorLogKey).c_str());
        return nullptr;
    }
    // Reached on success alone. Failures are not cached, so the next call tries to build again.
    insert(key, pipeline);
    platform::log::debugCore(logId,
                             "[RendererTiming] generic dovi=%d format=%lu cached=0 function_ms=%.3f pso_ms=%.3f "
                             "total_ms=%.3f main=%d",
                             dovi ? 1 : 0, static_cast<unsigned long>(format), functionMs, msSince(psoStart),
                             msSince(start), platform::isMainThread() ? 1 : 0);
    return pipeline;
}

std::shared_ptr<RenderPipelineState> VideoPipelines::specialisedPipeline(
    const std::shared_ptr<platform::gpu::Device>& device, std::uint32_t key, std::uint32_t logId, bool* cacheHit,
    platform::Error* error) {
    // Cleared first so that the failure returns also report a miss.
    if (cacheHit) *cacheHit = false;
    // The whole 32-bit key is used, including the window, plain and luma bits, so each variant has
    // its own entry.
    const std::uint64_t cacheKey = pipeline_key::make(pipeline_key::kSpecialised, key);
    if (auto cached = lookup(cacheKey)) {
        if (cacheHit) *cacheHit = true;
        return cached;
    }
    auto lib = library(device, logId);
    if (!lib) {
        platform::fail(error, platform::gpu::gpuError(platform::gpu::GpuErrorCode::NotFound, "no video library"));
        return nullptr;
    }
    platform::gpu::FunctionConstantValues constants;
    const auto values = functionConstantsForSpecKey(key);
    // Names and values are matched by index, so the two arrays must keep the same order and
    // length.
    for (std::size_t i = 0; i < values.size(); ++i) constants.setConstant(kVideoFunctionConstantNames[i], values[i]);
    // The optional constants are set only when their bits are. windowSpecKey(key, 2) sets bit 20,
    // which reads back here as window 2.
    if (const int window = static_cast<int>((key >> kWindowKeyShift) & 3)) constants.setConstant("fcWindow", window);
    if (key & kPlainKeyBit) constants.setConstant("fcPlain", 1);
    if (key & kLumaOnTexelsKeyBit) constants.setConstant("fcLumaOnTexels", 1);
    platform::Error localError;
    // Unlike in the generic path, the vertex function is requested without constants; the key's
    // values go to the fragment function alone.
    auto vertex = lib->newFunction("videoVertex", &localError);
    auto fragment = vertex ? lib->newFunction("videoFragment", constants, &localError) : nullptr;
    std::shared_ptr<RenderPipelineState> pipeline;
    if (vertex && fragment) {
        platform::gpu::RenderPipelineDescriptor descriptor;
        descriptor.label = platform::log::format("video specialised %x", key);
        descriptor.vertexFunction = vertex;
        descriptor.fragmentFunction = fragment;
        // The format follows from the key's EDR bit, so the target drawn into must have that same
        // format.
        descriptor.colorAttachments[0].pixelFormat = pixelFormatForSpecKey(key);
        pipeline = device->newRenderPipelineState(descriptor, &localError);
    }
    // Covers all three failures, since pipeline stays null when either function is missing or the
    // device refuses the descriptor.
    if (!pipeline) {
        platform::fail(error, localError);
        return nullptr;
    }
    insert(cacheKey, pipeline);
    return pipeline;
}

void VideoPipelines::clearPipelinesForTesting() {
    State& s = state();
    platform::MutexLock lock(s.cacheMutex);
    s.cache.clear();
}

// Leaves the pipeline cache alone, so pipelines built from the old library are still returned
// until clearPipelinesForTesting is called. embeddedOnly stays in force until the next reset.
void VideoPipelines::resetLibraryForTesting(bool embeddedOnly) {
    State& s = state();
    platform::MutexLock lock(s.libraryMutex);
    s.library.reset();
    s.libraryLoaded = false;
    s.librarySource = 0;
    s.embeddedOnly = embeddedOnly;
}

// Affects genericPipeline only; specialised pipelines with the Dolby Vision bit still build.
void VideoPipelines::failDoviPipelinesForTesting(bool fail) { state().failDovi.store(fail); }

int VideoPipelines::librarySourceForTesting() const {
    State& s = state();
    // Loading holds the same mutex, so this waits for a load in progress and reports its outcome.
    platform::MutexLock lock(s.libraryMutex);
    return s.librarySource;
}

}  // namespace qx
