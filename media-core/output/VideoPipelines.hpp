// The video program's library and render pipelines, shared by every renderer
// of the process.
//
// The library is loaded once: the bundle's "default" library (its programs go
// through the device's program-binary cache), else the source embedded in the
// engine, compiled at run time. Pipelines live in one process-wide cache keyed
// by a 64-bit key and are never removed, so a second window, or a switch back
// to an output mode used before, costs one lookup:
//   P + (0x10 << 32)            generic pipeline, fcDovi 0 (P = attachment pixel format)
//   P + (0x11 << 32)            generic pipeline, fcDovi 1
//   specialisation key + (0x20 << 32)     specialised pipeline (format implied by the key's EDR bit)
//   P + (0x30 << 32), (0x40 << 32)   reserved for the window-drag effect
//
// Thread-safety: any thread. Library loading is once-guarded (callers wait
// for the first load); the cache takes its lock around each lookup and each
// insert, never while building, so two renderers may build the same pipeline
// and the later insert wins.
#pragma once

#include "platform/GpuDevice.hpp"

#include <array>
#include <cstdint>
#include <memory>

namespace qx {

namespace pipeline_key {
inline constexpr std::uint64_t kGeneric = 0x10, kGenericDovi = 0x11, kSpecialised = 0x20;
inline constexpr std::uint64_t kDragDownsample = 0x30, kDragComposite = 0x40;
inline std::uint64_t make(std::uint64_t family, std::uint64_t low) { return low + (family << 32); }
}  // namespace pipeline_key

// Bits of a specialisation key.
struct SpecKeyFields {
    std::int32_t matrix = 0;     // bits 0-3
    std::int32_t transfer = 0;   // bits 4-7
    bool tenBit = false;         // bit 8
    bool fullRange = false;      // bit 9
    bool hdr = false;            // bit 10
    bool dovi = false;           // bit 11
    bool edr = false;            // bit 12
    bool sdrInHdrLayer = false;  // bit 13
    bool planar = false;         // bit 14
    bool sdrBoost = false;       // bit 15
    std::int32_t gamut = 0;      // bits 16-18
};
std::uint32_t encodeSpecKey(const SpecKeyFields& fields);

// The eleven function constants of a key, in index order: fcPrimaries,
// fcTransfer, fcBits, fcRange, fcHdr, fcDovi, fcOutputMode, fcSourceGamut,
// fcPlanar, fcSdrBoost, fcSdrInHdrLayer.
inline constexpr std::array<const char*, 11> kVideoFunctionConstantNames = {
    "fcPrimaries", "fcTransfer", "fcBits", "fcRange", "fcHdr", "fcDovi",
    "fcOutputMode", "fcSourceGamut", "fcPlanar", "fcSdrBoost", "fcSdrInHdrLayer",
};
std::array<int, 11> functionConstantsForSpecKey(std::uint32_t key);

// Bits 19-20 of a specialised pipeline's key: 0 draws into a texture (the
// layer's drawable); 1 and 2 are its window variants (the constant fcWindow),
// drawn straight into the window's own framebuffer (gl_FragCoord counted from
// the top as in a texture), 2 also matching the colours to an sRGB display
// through the content's transfer curve and the sRGB curve.
inline constexpr int kWindowKeyShift = 19;
inline std::uint32_t windowSpecKey(std::uint32_t key, int window) {
    return key | (static_cast<std::uint32_t>(window & 3) << kWindowKeyShift);
}
// Bit 21: the constant fcPlain, for frames drawn without a subtitle and with
// the colour controls at their defaults (the program leaves both out).
inline constexpr std::uint32_t kPlainKeyBit = 1u << 21;
// Bit 22: the constant fcLumaOnTexels, for a picture drawn at its own size,
// upright or upside down and uncropped: every pixel on a luma texel's centre.
inline constexpr std::uint32_t kLumaOnTexelsKeyBit = 1u << 22;

// The attachment format of a specialised pipeline: RGBA16Float with the EDR bit, else BGRA8Unorm.
platform::gpu::PixelFormat pixelFormatForSpecKey(std::uint32_t key);

class VideoPipelines {
public:
    static VideoPipelines& shared();

    // The library, loaded on first call (null when neither way works; logged).
    std::shared_ptr<platform::gpu::Library> library(const std::shared_ptr<platform::gpu::Device>& device,
                                                     std::uint32_t logId);

    std::shared_ptr<platform::gpu::RenderPipelineState> lookup(std::uint64_t key) const;
    void insert(std::uint64_t key, std::shared_ptr<platform::gpu::RenderPipelineState> pipeline);

    // Generic pipeline for attachment format P: from the cache, else built now.
    std::shared_ptr<platform::gpu::RenderPipelineState> genericPipeline(
        const std::shared_ptr<platform::gpu::Device>& device, platform::gpu::PixelFormat format, bool dovi,
        std::uint32_t logId);
    // Specialised pipeline for a key: from the cache (*cacheHit), else built
    // now (callers run this off the render path). Null with *error on failure.
    std::shared_ptr<platform::gpu::RenderPipelineState> specialisedPipeline(
        const std::shared_ptr<platform::gpu::Device>& device, std::uint32_t key, std::uint32_t logId,
        bool* cacheHit = nullptr, platform::Error* error = nullptr);

    // Test hooks: forget the cached pipelines; forget the library and, when
    // embeddedOnly, skip the bundle's library at the next load.
    void clearPipelinesForTesting();
    void resetLibraryForTesting(bool embeddedOnly);
    // Test hook: generic Dolby Vision pipelines fail to build (as a driver
    // that refuses the program would) until turned off again.
    void failDoviPipelinesForTesting(bool fail);
    // How the library was loaded: 0 not yet (or failed), 1 bundle, 2 embedded source.
    int librarySourceForTesting() const;

private:
    VideoPipelines() = default;
    struct State;
    State& state() const;
};

// The embedded copy of the video program's source.
extern const char* const kEmbeddedVideoShaderSource;

}  // namespace qx
