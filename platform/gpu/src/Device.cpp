/*
 * Turns requests for GPU objects into OpenGL calls and wraps the resulting names in shared
 * objects. Arguments are checked on the caller's thread. The GL work then goes through the core,
 * with runSync for resources and runBuild for shader compiling and program linking, and both block
 * until the task has run. A shared device is made on first demand and kept, as is a failure to
 * make it. Source or a file becomes a library, and its functions become pipeline states that own a
 * linked program. Failures come back as null with the optional error filled in.
 */
#include "platform/Bundle.hpp"
#include "platform/GpuDevice.hpp"

#include "DeviceCore.hpp"
#include "GlFormats.hpp"
#include "ProgramBuilder.hpp"
#include "platform/Env.hpp"
#include "platform/GpuCommandBuffer.hpp"
#include "platform/Log.hpp"
#include "platform/ThreadSafety.hpp"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace platform::gpu {
namespace {

// A library file larger than this is not a shader source.
constexpr std::uintmax_t kMaxLibraryFileBytes = 4u << 20;

// Held for the whole creation in shared(), so callers racing for the first device wait for one
// attempt and all get its outcome.
platform::Mutex gSharedMutex;
// Never released, not even at exit: the device thread must not tear GL down
// while the driver's own exit handlers run.
std::shared_ptr<Device>& gShared GUARDED_BY(gSharedMutex) = *new std::shared_ptr<Device>();
// Never destroyed either: a worker may still ask for the device while the
// process exits and its statics are torn down.
Error& gCreationError GUARDED_BY(gSharedMutex) = *new Error;
// Set once and not cleared here: later calls get the stored error without starting another device
// thread.
bool gCreationFailed GUARDED_BY(gSharedMutex) = false;
// Atomic because shared() reads it before taking the mutex, so a forced refusal does not wait for
// a creation in progress.
std::atomic<bool> gForcedUnavailable{false};

Error unavailable() { return gpuError(GpuErrorCode::DeviceUnavailable, "GPU device unavailable"); }

// No mipmap filters are needed, since newTexture allocates a single level.
GLenum glFilter(SamplerFilter f) { return f == SamplerFilter::Linear ? GL_LINEAR : GL_NEAREST; }
GLenum glAddress(SamplerAddressMode m) {
    switch (m) {
    case SamplerAddressMode::ClampToEdge: return GL_CLAMP_TO_EDGE;
    case SamplerAddressMode::Repeat: return GL_REPEAT;
    case SamplerAddressMode::MirrorRepeat: return GL_MIRRORED_REPEAT;
    // The border colour that makes this "zero" is set in newSamplerState; the two belong together.
    case SamplerAddressMode::ClampToZero: return GL_CLAMP_TO_BORDER;
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new mode is left out.
    return GL_CLAMP_TO_EDGE;
}

}  // namespace

// The first call blocks until the device thread has its context or has given up, which can take
// seconds; later calls only copy the pointer. The testing flag comes first and hides even an
// existing device, without being recorded as a creation failure.
std::shared_ptr<Device> Device::shared(Error* error) {
    if (gForcedUnavailable.load()) {
        platform::fail(error, unavailable());
        return nullptr;
    }
    platform::MutexLock lock(gSharedMutex);
    if (gShared) return gShared;
    if (gCreationFailed) {
        platform::fail(error, gCreationError);
        return nullptr;
    }
    // Collected locally because the caller's error may be null, while the text is still needed for
    // the log and for later callers.
    Error e;
    auto core = detail::DeviceCore::create(&e);
    if (!core) {
        // A machine without a usable driver stays without one: remember it.
        gCreationFailed = true;
        gCreationError = e;
        // Logged once per process: the next calls return at the gCreationFailed test above.
        platform::log::printf("[GPU] %s", e.localizedDescription.c_str());
        platform::fail(error, e);
        return nullptr;
    }
    gShared = std::make_shared<Device>(std::move(core));
    return gShared;
}

// Returns at once and makes the device on a detached thread. A failure is dropped here but
// remembered, so the next shared() reports it.
void Device::prewarm() {
    std::thread([] { shared(nullptr); }).detach();
}

// The name is read once, while the context is being made, so it has to be set before the first
// shared() or prewarm(). Without it, no X display is tried.
void Device::useX11Display(const std::string& displayName) { detail::DeviceCore::preferX11Display(displayName); }

// Covers both ways to a device: the flag stops shared(), and the lost mark reaches holders of a
// device handed out earlier. If a creation holds the mutex, the lock here waits for it and then
// marks the new device.
void Device::setUnavailableForTesting(bool isUnavailable) {
    gForcedUnavailable.store(isUnavailable);
    platform::MutexLock lock(gSharedMutex);
    if (gShared) gShared->core_->setLost(isUnavailable);
}

Device::Device(std::shared_ptr<detail::DeviceCore> core) : core_(std::move(core)) {}

// Runs on the device thread and waits for it. On a lost device nothing is purged, and the null
// error leaves that unreported.
void Device::purgeProgramMemoryCacheForTesting() {
    core_->runSync([] { detail::purgeProgramMemoryCache(); }, nullptr);
}

bool Device::isAvailable() const { return core_->available(); }
bool Device::isDeviceThread() const { return core_->onDeviceThread(); }
// The core's info is filled in before create() returns, so these getters read it without a lock.
std::string Device::name() const { return core_->info().renderer; }
std::string Device::eglPlatform() const { return core_->info().eglPlatform; }
// The connection exists only when the EGL display was opened over X; the surfaceless and device
// platforms leave it null.
bool Device::canPresentToWindows() const { return core_->xcbConnection() != nullptr; }
int Device::programBinaryFormatCount() const { return core_->info().programBinaryFormats; }

// Hands no task to the core, so it must test availability itself; the resource makers get that
// test from runSync or runBuild.
std::shared_ptr<CommandQueue> Device::newCommandQueue(Error* error) {
    if (!core_->available()) {
        platform::fail(error, unavailable());
        return nullptr;
    }
    return std::make_shared<CommandQueue>(core_);
}

std::shared_ptr<Texture> Device::newTexture(const TextureDescriptor& descriptor, Error* error) {
    const auto gl = detail::glFormat(descriptor.pixelFormat);
    // An internal format of 0 marks a pixel format with no GL counterpart. Sizes from 1 to
    // kMaxTextureDimension inclusive pass.
    if (gl.internalFormat == 0 || descriptor.width <= 0 || descriptor.height <= 0 ||
        descriptor.width > kMaxTextureDimension || descriptor.height > kMaxTextureDimension) {
        platform::fail(error, gpuError(GpuErrorCode::InvalidArgument, "invalid texture size or pixel format"));
        return nullptr;
    }
    GLuint name = 0;
    GLenum glError = GL_NO_ERROR;
    // The task may write to these locals by reference because runSync returns only once it has
    // finished, or without having queued it.
    if (!core_->runSync(
            [&] {
                glCreateTextures(GL_TEXTURE_2D, 1, &name);
                glTextureStorage2D(name, 1, gl.internalFormat, descriptor.width, descriptor.height);
                // These count only when the texture is read with no sampler object bound; a bound
                // sampler's own parameters replace them.
                glTextureParameteri(name, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
                glTextureParameteri(name, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
                glTextureParameteri(name, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
                glTextureParameteri(name, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
                // GL errors belong to the context, so this has to be read inside the task, on the
                // thread where that context is current.
                glError = glGetError();
                // No Texture will own the name on this path, so it is freed here.
                if (glError != GL_NO_ERROR) glDeleteTextures(1, &name);
            },
            error)) {
        return nullptr;
    }
    if (glError != GL_NO_ERROR) {
        platform::fail(error, gpuError(GpuErrorCode::ResourceFailed, "the driver refused the texture"));
        return nullptr;
    }
    return std::make_shared<Texture>(core_, name, descriptor);
}

// The buffer stays mapped for the CPU while the GPU uses it. The persistent, coherent mapping
// makes writes through the pointer visible without a flush or a remap.
std::shared_ptr<Buffer> Device::newBuffer(std::size_t length, Error* error) {
    if (length == 0 || length > kMaxBufferLength) {
        platform::fail(error, gpuError(GpuErrorCode::InvalidArgument, "invalid buffer length"));
        return nullptr;
    }
    GLuint name = 0;
    void* mapped = nullptr;
    if (!core_->runSync(
            [&] {
                // Storage and mapping must agree on these bits. GL_DYNAMIC_STORAGE_BIT is added
                // for the storage alone, as it is not a valid mapping flag.
                const GLbitfield flags = GL_MAP_READ_BIT | GL_MAP_WRITE_BIT | GL_MAP_PERSISTENT_BIT | GL_MAP_COHERENT_BIT;
                glCreateBuffers(1, &name);
                glNamedBufferStorage(name, static_cast<GLsizeiptr>(length), nullptr, flags | GL_DYNAMIC_STORAGE_BIT);
                mapped = glMapNamedBufferRange(name, 0, static_cast<GLsizeiptr>(length), flags);
                // One test covers both steps: if the storage could not be allocated, mapping it
                // fails too.
                if (!mapped) glDeleteBuffers(1, &name);
            },
            error)) {
        return nullptr;
    }
    if (!mapped) {
        platform::fail(error, gpuError(GpuErrorCode::ResourceFailed, "the driver refused the buffer"));
        return nullptr;
    }
    // Storage created from a null pointer has undefined contents. Clearing it through the mapping
    // needs no GL call, so it runs on the caller's thread.
    std::memset(mapped, 0, length);
    return std::make_shared<Buffer>(core_, name, length, mapped);
}

// A null bytes pointer gives a zeroed buffer; otherwise length bytes must be readable there.
std::shared_ptr<Buffer> Device::newBuffer(const void* bytes, std::size_t length, Error* error) {
    auto buffer = newBuffer(length, error);
    if (buffer && bytes) std::memcpy(buffer->contents(), bytes, length);
    return buffer;
}

std::shared_ptr<SamplerState> Device::newSamplerState(const SamplerDescriptor& d, Error* error) {
    GLuint name = 0;
    if (!core_->runSync(
            [&] {
                glCreateSamplers(1, &name);
                glSamplerParameteri(name, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(glFilter(d.minFilter)));
                glSamplerParameteri(name, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(glFilter(d.magFilter)));
                glSamplerParameteri(name, GL_TEXTURE_WRAP_S, static_cast<GLint>(glAddress(d.sAddressMode)));
                glSamplerParameteri(name, GL_TEXTURE_WRAP_T, static_cast<GLint>(glAddress(d.tAddressMode)));
                // Consulted only in the ClampToZero mode, where reads outside the texture then
                // yield transparent black.
                const float transparentBlack[4] = {0, 0, 0, 0};
                glSamplerParameterfv(name, GL_TEXTURE_BORDER_COLOR, transparentBlack);
            },
            error)) {
        return nullptr;
    }
    return std::make_shared<SamplerState>(core_, name);
}

// Compiles each entry point up front, so a broken shader is reported here and not when a pipeline
// is built. The first failure ends the loop and its error is the one returned.
std::shared_ptr<Library> Device::newLibraryWithSource(const std::string& source, Error* error) {
    auto entries = Library::scanEntries(source);
    if (entries.empty()) {
        platform::fail(error, gpuError(GpuErrorCode::InvalidArgument, "the source declares no function"));
        return nullptr;
    }
    // The entries are not moved, because the loop below still walks them.
    auto library = std::make_shared<Library>(source, entries, false);
    // Kept apart from runBuild's result, which says only that the task ran, not that the shaders
    // compiled.
    bool compiled = true;
    if (!core_->runBuild(
            [&] {
                for (const auto& [name, type] : entries) {
                    auto function = library->newFunction(name, nullptr);
                    if (!detail::checkCompiles(*function, error)) {
                        compiled = false;
                        return;
                    }
                }
            },
            error) ||
        !compiled) {
        return nullptr;
    }
    return library;
}

// Unlike newLibraryWithSource, this only scans for entry points and compiles nothing, so a shader
// error surfaces later, when a pipeline is built from it.
std::shared_ptr<Library> Device::newLibraryWithFile(const std::string& path, Error* error) {
    if (!core_->available()) {
        platform::fail(error, unavailable());
        return nullptr;
    }
    // With an error code, a missing path is reported through ec instead of an exception.
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    // A file of exactly 4,194,304 bytes still passes; one byte more is reported as not found, like
    // a missing file.
    if (ec || size > kMaxLibraryFileBytes) {
        platform::fail(error, gpuError(GpuErrorCode::NotFound, "library \"" + path + "\" not found"));
        return nullptr;
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    // Catches a file that has a size but cannot be opened. An empty file gets past this and is
    // left to the entry scan.
    if (!in) {
        platform::fail(error, gpuError(GpuErrorCode::NotFound, "library \"" + path + "\" not readable"));
        return nullptr;
    }
    auto entries = Library::scanEntries(text.str());
    if (entries.empty()) {
        platform::fail(error, gpuError(GpuErrorCode::InvalidArgument, "library \"" + path + "\" declares no function"));
        return nullptr;
    }
    auto library = std::make_shared<Library>(text.str(), std::move(entries), true);
    // The label is the file name without directory or extension: "shaders/blur.glsl" gives "blur".
    library->label = std::filesystem::path(path).stem().string();
    return library;
}

// The name carries no extension: "blur" is looked up as blur.glsl in the share directory. A
// withheld name fails with the same code as a missing file.
std::shared_ptr<Library> Device::newDefaultLibrary(const std::string& name, Error* error) {
    if (Library::isWithheldForTesting(name)) {
        platform::fail(error, gpuError(GpuErrorCode::NotFound, "library \"" + name + "\" not found"));
        return nullptr;
    }
    return newLibraryWithFile(bundleShareDirectory() + "/" + name + ".glsl", error);
}

std::shared_ptr<RenderPipelineState> Device::newRenderPipelineState(const RenderPipelineDescriptor& descriptor,
                                                                    Error* error) {
    // The fragment function may be absent, but one that is given must be of the fragment type.
    if (!descriptor.vertexFunction || descriptor.vertexFunction->functionType() != FunctionType::Vertex ||
        (descriptor.fragmentFunction && descriptor.fragmentFunction->functionType() != FunctionType::Fragment)) {
        platform::fail(error, gpuError(GpuErrorCode::InvalidArgument, "a render pipeline needs vertex and fragment functions"));
        return nullptr;
    }
    // Raw pointers are enough: the descriptor keeps the functions alive, and runBuild does not
    // return before the build is over.
    std::vector<const Function*> stages{descriptor.vertexFunction.get()};
    if (descriptor.fragmentFunction) stages.push_back(descriptor.fragmentFunction.get());
    detail::ProgramResult result;
    if (!core_->runBuild([&] { result = detail::buildProgram(*core_, stages, error); }, error) || !result.program) {
        return nullptr;
    }
    // A stage that can blend the window's overlay gets its variant that does
    // only when a window first asks for it: most pipelines of such a
    // library never draw into a window.
    return std::make_shared<RenderPipelineState>(
        std::make_unique<Program>(core_, result.program), descriptor, result.fromCache, core_,
        descriptor.fragmentFunction ? detail::windowOverlayVariant(*descriptor.fragmentFunction) : nullptr);
}

std::shared_ptr<ComputePipelineState> Device::newComputePipelineState(const std::shared_ptr<Function>& function,
                                                                      Error* error) {
    if (!function || function->functionType() != FunctionType::Kernel) {
        platform::fail(error, gpuError(GpuErrorCode::InvalidArgument, "a compute pipeline needs a kernel function"));
        return nullptr;
    }
    detail::ProgramResult result;
    GLint size[3] = {1, 1, 1};
    GLint gridLocation = -1;
    if (!core_->runBuild(
            [&] {
                result = detail::buildProgram(*core_, {function.get()}, error);
                // The queries below need a linked program; the error was already passed to
                // buildProgram.
                if (!result.program) return;
                glGetProgramiv(result.program, GL_COMPUTE_WORK_GROUP_SIZE, size);
                // Stays -1 when the kernel has no active uniform of this name.
                gridLocation = glGetUniformLocation(result.program, "qx_GridSize");
            },
            error) ||
        !result.program) {
        return nullptr;
    }
    return std::make_shared<ComputePipelineState>(std::make_unique<Program>(core_, result.program),
                                                  std::array<int, 3>{size[0], size[1], size[2]}, gridLocation,
                                                  result.fromCache);
}

Program::Program(std::shared_ptr<detail::DeviceCore> core, unsigned glName) : core_(std::move(core)), name_(glName) {}
// Only queues the deletion, so it may run on a thread without a context. The raw core pointer
// stays valid because the core's destructor joins the device thread, which empties its task queue
// before stopping. A shared pointer in the task could drop the last reference on the device
// thread, which would then try to join itself.
Program::~Program() {
    // Once background work ran in a context of its own, a program is kept
    // for the process's life: llvmpipe corrupts the device context's compute
    // state when a program is deleted after another context has run work
    // (the next dispatch crashes), whichever context deletes it.
    core_->post([core = core_.get(), name = name_] {
        // Tested when the task runs, not when it is queued, so background work started in between
        // still counts.
        if (!core->backgroundWorkRan()) glDeleteProgram(name);
    });
}

// Without a core the overlay fragment is dropped, since building the variant dereferences the
// core. The initializer reads the member core_, so core_ must be declared before
// windowOverlayFragment_.
RenderPipelineState::RenderPipelineState(std::unique_ptr<Program> program, RenderPipelineDescriptor descriptor,
                                         bool fromCache, std::shared_ptr<detail::DeviceCore> core,
                                         std::shared_ptr<Function> windowOverlayFragment)
    : program_(std::move(program)), descriptor_(std::move(descriptor)), fromCache_(fromCache), core_(std::move(core)),
      windowOverlayFragment_(core_ ? std::move(windowOverlayFragment) : nullptr) {}

// Builds the overlay variant on first use and caches it; 0 means there is none. It calls GL
// directly and changes its cached fields without a lock, so it belongs on the device thread.
unsigned RenderPipelineState::windowOverlayProgramOnDevice(int* location) const {
    if (!windowOverlayTried_ && windowOverlayFragment_ && descriptor_.vertexFunction) {
        // Set before the build, so a variant that fails is not built again on each call.
        windowOverlayTried_ = true;
        const detail::ProgramResult variant =
            detail::buildProgram(*core_, {descriptor_.vertexFunction.get(), windowOverlayFragment_.get()}, nullptr);
        if (variant.program) {
            // Only a stage that calls it takes the overlay's rectangle.
            windowOverlayLocation_ = glGetUniformLocation(variant.program, "qx_WindowOverlay");
            // Location 0 is a valid uniform; only a negative one means the stage does not use the
            // rectangle, and that program is dropped.
            if (windowOverlayLocation_ >= 0)
                windowOverlayProgram_ = std::make_unique<Program>(core_, variant.program);
            else
                glDeleteProgram(variant.program);
        }
    }
    if (location) *location = windowOverlayLocation_;
    return windowOverlayProgram_ ? windowOverlayProgram_->glName() : 0;
}

ComputePipelineState::ComputePipelineState(std::unique_ptr<Program> program, std::array<int, 3> threadgroupSize,
                                           int gridSizeLocation, bool fromCache)
    : program_(std::move(program)),
      threadgroupSize_(threadgroupSize),
      gridSizeLocation_(gridSizeLocation),
      fromCache_(fromCache) {}

std::string bundleShareDirectory() { return platform::Bundle::main().resourcePath().string(); }

}  // namespace platform::gpu
