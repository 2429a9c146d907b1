// platform::gpu::Device: the one GPU device of the process, an OpenGL 4.5
// core context on EGL (the surfaceless platform, else the device platform),
// so it runs headless. Created on first use behind a lock and never released;
// every renderer shares it. All methods may be called from any thread;
// object creation runs on the device thread and returns when done.
//
// When no device can be made, or while the test switch holds the device
// unavailable, shared() answers null and every call on objects made earlier
// fails with GpuErrorCode::DeviceUnavailable: creation returns null, uploads
// and readbacks return false, committed command buffers end in the Error
// status (their handlers still run), the layer hands out no drawable.
#pragma once

#include "platform/GpuBuffer.hpp"
#include "platform/GpuLibrary.hpp"
#include "platform/GpuPipeline.hpp"
#include "platform/GpuSampler.hpp"
#include "platform/GpuTexture.hpp"
#include "platform/GpuTypes.hpp"

#include <cstddef>
#include <memory>
#include <string>

namespace platform::gpu {

class CommandQueue;

// Largest texture side and buffer length accepted; larger requests are
// invalid arguments rather than driver failures.
inline constexpr int kMaxTextureDimension = 16384;
inline constexpr std::size_t kMaxBufferLength = std::size_t{1} << 30;

class Device {
public:
    // The shared device, created on first call. Null, with *error set, when
    // the device is unavailable.
    static std::shared_ptr<Device> shared(Error* error = nullptr);
    // Creates the device in the background so the first renderer does not
    // pay for it.
    static void prewarm();
    // The host runs on an X server (a display name as in DISPLAY; empty: the
    // DISPLAY of the environment): the device's EGL display goes there, so
    // layers can show pictures in windows (WindowTarget). Only takes effect
    // before the device is first made; headless platforms stay the fallback.
    static void useX11Display(const std::string& displayName);
    // Test switch: while set, the device counts as lost (see above).
    static void setUnavailableForTesting(bool unavailable);
    // Test hook: forget the in-memory half of the program-binary cache, so the
    // next program comes from disk (or is compiled).
    void purgeProgramMemoryCacheForTesting();

    explicit Device(std::shared_ptr<detail::DeviceCore> core);

    bool isAvailable() const;
    // True on the thread that owns the GL context (handlers never run there).
    bool isDeviceThread() const;
    std::string name() const;           // the renderer string of the driver
    std::string eglPlatform() const;    // "x11", "surfaceless" or "device"
    // Window surfaces can be made on this device's display.
    bool canPresentToWindows() const;
    // The program-binary formats the driver offers (0: every program is compiled).
    int programBinaryFormatCount() const;

    std::shared_ptr<CommandQueue> newCommandQueue(Error* error = nullptr);
    std::shared_ptr<Texture> newTexture(const TextureDescriptor& descriptor, Error* error = nullptr);
    std::shared_ptr<Buffer> newBuffer(std::size_t length, Error* error = nullptr);
    std::shared_ptr<Buffer> newBuffer(const void* bytes, std::size_t length, Error* error = nullptr);
    std::shared_ptr<SamplerState> newSamplerState(const SamplerDescriptor& descriptor, Error* error = nullptr);

    // A library compiled from source now: every declared function is compiled
    // once so that compile errors come back here, with the log under "log".
    std::shared_ptr<Library> newLibraryWithSource(const std::string& source, Error* error = nullptr);
    // A library shipped with the program: the GLSL file at path, whose
    // programs go through the program-binary cache.
    std::shared_ptr<Library> newLibraryWithFile(const std::string& path, Error* error = nullptr);
    // The bundle's library "<name>.glsl" in share/BrimloPlayer/.
    std::shared_ptr<Library> newDefaultLibrary(const std::string& name, Error* error = nullptr);

    std::shared_ptr<RenderPipelineState> newRenderPipelineState(const RenderPipelineDescriptor& descriptor,
                                                                Error* error = nullptr);
    std::shared_ptr<ComputePipelineState> newComputePipelineState(const std::shared_ptr<Function>& function,
                                                                  Error* error = nullptr);

    const std::shared_ptr<detail::DeviceCore>& core() const { return core_; }

private:
    std::shared_ptr<detail::DeviceCore> core_;
};

// The main bundle's resources folder (share/BrimloPlayer/), where the GLSL
// libraries live.
std::string bundleShareDirectory();

}  // namespace platform::gpu
