#include "DeviceCore.hpp"

#include "FinalPass.hpp"
#include "Gl.hpp"
#include "X11Connection.hpp"
#include "platform/Clock.hpp"
#include "platform/Env.hpp"
#include "platform/Log.hpp"
#include "platform/ThreadSafety.hpp"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <pthread.h>
#include <xcb/xcb.h>

#include <cassert>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <vector>

namespace platform::gpu::detail {
namespace {

// How long the idle device thread blocks on the oldest fence before it looks
// at its task queue again.
constexpr std::uint64_t kFenceWaitNanos = 1'000'000;
// Upper bound of EGL devices examined on the device-platform fallback.
constexpr EGLint kMaxEglDevices = 16;

platform::Mutex gPreferenceMutex;
std::optional<std::string> gX11DisplayName GUARDED_BY(gPreferenceMutex);

// How long process exit waits for a device thread to finish its task, or a
// context still being made (over ten seconds on the software rasterizer under
// a sanitizer on a busy machine). Past it the exit goes on regardless.
constexpr auto kExitParkWait = std::chrono::seconds(60);

// The cores alive, for the exit handler. Never destroyed: exit handlers and
// other statics' destructors may still reach it.
platform::Mutex& gLiveMutex = *new platform::Mutex;
std::vector<DeviceCore*>& gLive GUARDED_BY(gLiveMutex) = *new std::vector<DeviceCore*>;
// Set by the first exit handler: a device asked for from then on (a worker
// finishing late) is refused, since making a context would run the driver
// underneath its own exit handlers and destructors.
bool gProcessExiting GUARDED_BY(gLiveMutex) = false;

void parkLiveCoresForExit() {
    platform::MutexLock lock(gLiveMutex);
    gProcessExiting = true;
    for (DeviceCore* core : gLive) core->parkForExit();
}

// Exit handlers run in the reverse order of their registration. One
// registered while the libraries load may run only after their destructors
// (under ThreadSanitizer it does, after libEGL's and the driver's): the one
// registered here marks the exit for a first device asked for when everything
// else has ended. The park that protects a device is registered once the
// process runs: when the first device starts (before the thread that loads
// the driver exists, so it runs before libEGL's and the driver's
// destructors), again once the driver is loaded and once the context exists
// (each runs before the handlers the driver registered until then). A context
// still being made at exit is waited for by the first of them to run.
//
// A driver still loading when the process ends registers handlers of its own
// while its constructors run, and those handlers run first: its destructors
// would run underneath its constructors on the device thread. The exiting
// thread's thread-local destructors run before any exit handler, so a guard
// owned by the main thread (which ends the process by returning from main or
// calling exit) marks the exit and parks the devices before anything is torn
// down. The handlers above remain for an exit called from another thread.
struct MainThreadExitGuard {
    ~MainThreadExitGuard() { parkLiveCoresForExit(); }
};
thread_local MainThreadExitGuard tMainThreadExitGuard;

[[maybe_unused]] const bool gParkAtLoad = [] {
    std::atexit(parkLiveCoresForExit);
    // Made here, on the thread that loads the program, so that its
    // destructor is registered for that thread's exit.
    [[maybe_unused]] volatile auto* guard = &tMainThreadExitGuard;
    return true;
}();
std::once_flag gParkAtFirstStart;
std::once_flag gParkAfterDriverLoad;
std::once_flag gParkAfterDriver;

// The state every command buffer starts from, in the context current on
// the calling thread (the device's or the build thread's: context state is
// not shared). Returns the context's empty vertex array.
GLuint setContextDefaults() {
    // Top-left origin: clip y = +1 is row 0 of the target, as texture row 0 is
    // the first row in memory; depth in [0, 1].
    glClipControl(GL_UPPER_LEFT, GL_ZERO_TO_ONE);
    glEnable(GL_PROGRAM_POINT_SIZE);
    // Window row 0 is the top under that clip control, so the sprite's top is
    // GL's "lower left" origin.
    glPointParameteri(GL_POINT_SPRITE_COORD_ORIGIN, GL_LOWER_LEFT);
    glDisable(GL_DITHER);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    GLuint vertexArray = 0;
    glCreateVertexArrays(1, &vertexArray);
    return vertexArray;
}

EGLDisplay surfacelessDisplay() {
    const char* ext = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (!ext || std::string_view(ext).find("EGL_MESA_platform_surfaceless") == std::string_view::npos) return EGL_NO_DISPLAY;
    return eglGetPlatformDisplay(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
}

// Fallback for drivers without the surfaceless platform: the first EGL device
// whose display initialises.
EGLDisplay deviceDisplay() {
    const char* ext = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (!ext || std::string_view(ext).find("EGL_EXT_platform_device") == std::string_view::npos) return EGL_NO_DISPLAY;
    auto queryDevices = reinterpret_cast<PFNEGLQUERYDEVICESEXTPROC>(eglGetProcAddress("eglQueryDevicesEXT"));
    if (!queryDevices) return EGL_NO_DISPLAY;
    EGLDeviceEXT devices[kMaxEglDevices];
    EGLint count = 0;
    if (!queryDevices(kMaxEglDevices, devices, &count)) return EGL_NO_DISPLAY;
    for (EGLint i = 0; i < count; ++i) {
        EGLDisplay d = eglGetPlatformDisplay(EGL_PLATFORM_DEVICE_EXT, devices[i], nullptr);
        if (d != EGL_NO_DISPLAY && eglInitialize(d, nullptr, nullptr)) return d;
    }
    return EGL_NO_DISPLAY;
}

}  // namespace

std::shared_ptr<DeviceCore> DeviceCore::create(Error* error) {
    std::shared_ptr<DeviceCore> core(new DeviceCore());
    std::promise<bool> started;
    auto ready = started.get_future();
    Error startError;
    {
        // Started and listed under one lock: the exit handler either refuses
        // this device or finds it listed with its thread known.
        platform::MutexLock lock(gLiveMutex);
        if (gProcessExiting) {
            platform::fail(error, gpuError(GpuErrorCode::DeviceUnavailable, "GPU device unavailable: the process is exiting"));
            return nullptr;
        }
        std::call_once(gParkAtFirstStart, [] { std::atexit(parkLiveCoresForExit); });
        core->thread_ = std::thread([c = core.get(), &started, &startError] { c->run(&started, &startError); });
        gLive.push_back(core.get());
    }
    if (!ready.get()) {
        core->thread_.join();
        platform::fail(error, startError);
        return nullptr;
    }
    return core;
}

DeviceCore::~DeviceCore() {
    {
        platform::MutexLock lock(mutex_);
        stopping_ = true;
    }
    wake_.notifyAll();
    if (thread_.joinable()) thread_.join();
    platform::MutexLock lock(gLiveMutex);
    std::erase(gLive, this);
}

void DeviceCore::parkForExit() {
    if (onDeviceThread()) return;  // exit from a task: nothing runs beside it
    setLost(true);                 // later calls fail at once instead of waiting
    platform::UniqueMutexLock lock(mutex_);
    exiting_ = true;
    wake_.notifyAll();
    buildWake_.notifyAll();
    backgroundWake_.notifyAll();
    parked_.waitFor(lock, kExitParkWait,
                    [this]() REQUIRES(mutex_) { return idleForExit_ && buildIdleForExit_ && backgroundIdleForExit_; });
}

void DeviceCore::preferX11Display(std::string displayName) {
    platform::MutexLock lock(gPreferenceMutex);
    gX11DisplayName = std::move(displayName);
}

// The X server the host asked for, through a connection of the device's own
// (xcb is thread-safe, but the device thread should never share the host's
// event stream). Its errors arrive as events nobody waits for and never end
// the process, unlike Xlib's default handler.
void* DeviceCore::x11Display() {
    std::optional<std::string> name;
    {
        platform::MutexLock lock(gPreferenceMutex);
        name = gX11DisplayName;
    }
    if (!name) return EGL_NO_DISPLAY;
    const char* ext = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
    if (!ext || std::string_view(ext).find("EGL_EXT_platform_xcb") == std::string_view::npos) return EGL_NO_DISPLAY;
    int screen = 0;
    xcb_connection_t* connection = connectX11(name->empty() ? nullptr : name->c_str(), &screen);
    if (!connection || xcb_connection_has_error(connection)) {
        if (connection) xcb_disconnect(connection);
        platform::log::debug("[GPU] no X connection to \"%s\"", name->c_str());
        return EGL_NO_DISPLAY;
    }
    const EGLAttrib attributes[] = {EGL_PLATFORM_XCB_SCREEN_EXT, screen, EGL_NONE};
    EGLDisplay display = eglGetPlatformDisplay(EGL_PLATFORM_XCB_EXT, connection, attributes);
    if (display == EGL_NO_DISPLAY || !eglInitialize(display, nullptr, nullptr)) {
        xcb_disconnect(connection);
        return EGL_NO_DISPLAY;
    }
    // The device context is made without a surface or a config; a display
    // that offers neither is no use.
    const char* displayExt = eglQueryString(display, EGL_EXTENSIONS);
    const std::string_view de = displayExt ? displayExt : "";
    if (de.find("EGL_KHR_surfaceless_context") == std::string_view::npos ||
        de.find("EGL_KHR_no_config_context") == std::string_view::npos) {
        eglTerminate(display);
        xcb_disconnect(connection);
        return EGL_NO_DISPLAY;
    }
    xcb_ = connection;
    return display;
}

bool DeviceCore::initContext(Error* error) {
    // QX_EGL_PLATFORM=device skips the surfaceless platform (to exercise the fallback).
    const auto wanted = platform::env::value("QX_EGL_PLATFORM");
    EGLDisplay display = x11Display();
    if (display != EGL_NO_DISPLAY) info_.eglPlatform = "x11";
    if (display == EGL_NO_DISPLAY && (!wanted || *wanted != "device")) {
        display = surfacelessDisplay();
        if (display != EGL_NO_DISPLAY && eglInitialize(display, nullptr, nullptr)) {
            info_.eglPlatform = "surfaceless";
        } else {
            display = EGL_NO_DISPLAY;
        }
    }
    if (display == EGL_NO_DISPLAY) {
        display = deviceDisplay();
        if (display != EGL_NO_DISPLAY) info_.eglPlatform = "device";
    }
    if (display == EGL_NO_DISPLAY) {
        return platform::fail(error, gpuError(GpuErrorCode::DeviceUnavailable, "GPU device unavailable: no EGL display"));
    }
    display_ = display;
    std::call_once(gParkAfterDriverLoad, [] { std::atexit(parkLiveCoresForExit); });
    if (!eglBindAPI(EGL_OPENGL_API)) {
        return platform::fail(error, gpuError(GpuErrorCode::DeviceUnavailable, "GPU device unavailable: no OpenGL API"));
    }
    const EGLint attributes[] = {
        EGL_CONTEXT_MAJOR_VERSION, 4, EGL_CONTEXT_MINOR_VERSION, 5,
        EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE,
    };
    EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attributes);
    if (context == EGL_NO_CONTEXT || !eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) {
        if (context != EGL_NO_CONTEXT) eglDestroyContext(display, context);
        eglTerminate(display);
        display_ = nullptr;
        if (xcb_) xcb_disconnect(static_cast<xcb_connection_t*>(xcb_));
        xcb_ = nullptr;
        return platform::fail(error, gpuError(GpuErrorCode::DeviceUnavailable,
                                              "GPU device unavailable: no OpenGL 4.5 core context"));
    }
    context_ = context;
    // The build thread's context: made here, where the device's context is
    // current, and only ever made current on the build thread.
    EGLContext build = eglCreateContext(display, EGL_NO_CONFIG_KHR, context, attributes);
    buildContext_ = build == EGL_NO_CONTEXT ? nullptr : build;
    // The background thread's, likewise. Apart from the build context: on
    // a software rasterizer, a context that links programs and also runs
    // work corrupts the state of programs the device's context runs.
    EGLContext pairs = eglCreateContext(display, EGL_NO_CONFIG_KHR, context, attributes);
    backgroundContext_ = pairs == EGL_NO_CONTEXT ? nullptr : pairs;

    auto str = [](GLenum name) {
        const auto* s = reinterpret_cast<const char*>(glGetString(name));
        return std::string(s ? s : "");
    };
    info_.vendor = str(GL_VENDOR);
    info_.renderer = str(GL_RENDERER);
    info_.version = str(GL_VERSION);
    glGetIntegerv(GL_NUM_PROGRAM_BINARY_FORMATS, &info_.programBinaryFormats);
    glGetIntegerv(GL_MAX_COMPUTE_WORK_GROUP_INVOCATIONS, &info_.maxComputeGroupInvocations);

    emptyVao_ = setContextDefaults();
    platform::log::debug("[GPU] device on EGL %s: %s, %s (%d binary formats)", info_.eglPlatform.c_str(),
                         info_.renderer.c_str(), info_.version.c_str(), info_.programBinaryFormats);
    return true;
}

void DeviceCore::run(std::promise<bool>* started, Error* error) {
    pthread_setname_np(pthread_self(), "gpu-device");
    if (!initContext(error)) {
        {
            platform::MutexLock lock(mutex_);
            idleForExit_ = true;
        }
        parked_.notifyAll();
        started->set_value(false);
        return;
    }
    std::call_once(gParkAfterDriver, [] { std::atexit(parkLiveCoresForExit); });
    startBuildThread();
    startBackgroundThread();
    started->set_value(true);

    platform::UniqueMutexLock lock(mutex_);
    for (;;) {
        std::function<void()> task;
        const auto now = platform::clock::uptimeMicros();
        if (exiting_) {
            // The process ends: no GL call from here on. Parked until the
            // process is gone, or until a core of a test is destroyed.
            idleForExit_ = true;
            parked_.notifyAll();
            wake_.wait(lock, [this]() REQUIRES(mutex_) { return stopping_; });
            lock.unlock();
            buildWake_.notifyAll();
            backgroundWake_.notifyAll();
            if (buildThread_.joinable()) buildThread_.join();
            if (backgroundThread_.joinable()) backgroundThread_.join();
            return;
        } else if (!background_.empty() && now - background_.front().first >= kBackgroundMaxWaitMicros) {
            task = std::move(background_.front().second);
            background_.pop_front();
        } else if (!tasks_.empty()) {
            task = std::move(tasks_.front());
            tasks_.pop_front();
        } else if (!timed_.empty() && timed_.begin()->first <= now) {
            task = std::move(timed_.begin()->second);
            timed_.erase(timed_.begin());
        } else if (!background_.empty()) {
            task = std::move(background_.front().second);
            background_.pop_front();
        } else if (stopping_) {
            break;
        } else if (!fences_.empty()) {
            lock.unlock();
            pollFences(true);
            lock.lock();
            continue;
        } else if (!timed_.empty()) {
            wake_.waitFor(lock, std::chrono::microseconds(timed_.begin()->first - now));
            continue;
        } else {
            wake_.wait(lock);
            continue;
        }
        lock.unlock();
        task();
        task = nullptr;
        pollFences(false);
        lock.lock();
    }
    lock.unlock();
    // The build thread runs the builds still queued and ends, the
    // background thread the work handed to it.
    buildWake_.notifyAll();
    backgroundWake_.notifyAll();
    if (buildThread_.joinable()) buildThread_.join();
    if (backgroundThread_.joinable()) backgroundThread_.join();
    if (buildContext_) eglDestroyContext(display_, buildContext_);
    buildContext_ = nullptr;
    if (backgroundContext_) eglDestroyContext(display_, backgroundContext_);
    backgroundContext_ = nullptr;
    // Stopping: let the GPU finish so every fence callback runs once.
    glFinish();
    while (!fences_.empty()) pollFences(true);
    finalPass_.reset();
    glDeleteVertexArrays(1, &emptyVao_);
    eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(display_, context_);
    eglTerminate(display_);
    if (xcb_) xcb_disconnect(static_cast<xcb_connection_t*>(xcb_));
}

void DeviceCore::startBuildThread() {
    if (!buildContext_) {
        platform::log::debug("[GPU] no second context: programs are built on the device thread");
        return;
    }
    {
        platform::MutexLock lock(mutex_);
        buildIdleForExit_ = false;
    }
    std::promise<bool> current;
    auto isCurrent = current.get_future();
    buildThread_ = std::thread([this, &current] {
        pthread_setname_np(pthread_self(), "gpu-build");
        const bool made = eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, buildContext_) == EGL_TRUE;
        current.set_value(made);
        if (made) runBuilds();
    });
    if (isCurrent.get()) return;
    buildThread_.join();
    buildThread_ = std::thread();
    eglDestroyContext(display_, buildContext_);
    buildContext_ = nullptr;
    {
        platform::MutexLock lock(mutex_);
        buildIdleForExit_ = true;
    }
    platform::log::debug("[GPU] the second context cannot be made current: programs are built on the device thread");
}

void DeviceCore::runBuilds() {
    platform::UniqueMutexLock lock(mutex_);
    for (;;) {
        if (exiting_) {
            // As the device thread: no GL call from here on.
            buildIdleForExit_ = true;
            parked_.notifyAll();
            buildWake_.wait(lock, [this]() REQUIRES(mutex_) { return stopping_; });
            return;
        }
        if (!builds_.empty()) {
            auto task = std::move(builds_.front());
            builds_.pop_front();
            lock.unlock();
            task();
            task = nullptr;
            lock.lock();
            continue;
        }
        if (stopping_) break;
        buildWake_.wait(lock);
    }
    lock.unlock();
    eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglReleaseThread();
}

void DeviceCore::startBackgroundThread() {
    if (!backgroundContext_) {
        platform::log::debug("[GPU] no third context: background work runs on the device thread");
        return;
    }
    {
        platform::MutexLock lock(mutex_);
        backgroundIdleForExit_ = false;
    }
    std::promise<bool> current;
    auto isCurrent = current.get_future();
    backgroundThread_ = std::thread([this, &current] {
        pthread_setname_np(pthread_self(), "gpu-background");
        const bool made = eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, backgroundContext_) == EGL_TRUE;
        if (made) backgroundVao_ = setContextDefaults();
        current.set_value(made);
        if (made) runBackground();
    });
    if (isCurrent.get()) return;
    backgroundThread_.join();
    backgroundThread_ = std::thread();
    eglDestroyContext(display_, backgroundContext_);
    backgroundContext_ = nullptr;
    {
        platform::MutexLock lock(mutex_);
        backgroundIdleForExit_ = true;
    }
    platform::log::debug("[GPU] the third context cannot be made current: background work runs on the device thread");
}

void DeviceCore::runBackground() {
    platform::UniqueMutexLock lock(mutex_);
    for (;;) {
        if (exiting_) {
            // As the device thread: no GL call from here on.
            backgroundIdleForExit_ = true;
            parked_.notifyAll();
            backgroundWake_.wait(lock, [this]() REQUIRES(mutex_) { return stopping_; });
            return;
        }
        if (!handedOver_.empty()) {
            auto work = std::move(handedOver_.front());
            handedOver_.pop_front();
            lock.unlock();
            // What the device did before the hand-over (uploads, conversions)
            // is complete before the work reads it.
            waitForSync(work.sync);
            backgroundWorkRan_.store(true, std::memory_order_release);
            work.task();
            work.task = nullptr;
            lock.lock();
            continue;
        }
        if (stopping_) break;
        backgroundWake_.wait(lock);
    }
    lock.unlock();
    if (backgroundVao_) glDeleteVertexArrays(1, &backgroundVao_);
    backgroundVao_ = 0;
    eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglReleaseThread();
}

bool DeviceCore::runBuild(const std::function<void()>& task, Error* error) {
    if (!available()) {
        return platform::fail(error, gpuError(GpuErrorCode::DeviceUnavailable, "GPU device unavailable"));
    }
    if (onBuildThread()) {
        task();
        return true;
    }
    if (onDeviceThread() || !buildThread_.joinable()) return runSync(task, error);
    std::promise<void> done;
    auto finished = done.get_future();
    {
        platform::MutexLock lock(mutex_);
        builds_.push_back([&] {
            task();
            // Everything the build made is complete before the device's
            // context may bind it.
            glFinish();
            done.set_value();
        });
    }
    buildWake_.notifyOne();
    finished.wait();
    return true;
}

bool DeviceCore::makeSurfaceCurrent(void* surface) {
    assert(onDeviceThread());
    if (surface == currentSurface_) return true;
    if (!eglMakeCurrent(display_, surface ? surface : EGL_NO_SURFACE, surface ? surface : EGL_NO_SURFACE, context_)) {
        // The context stays current without a surface.
        eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_);
        currentSurface_ = nullptr;
        return surface == nullptr;
    }
    currentSurface_ = surface;
    return true;
}

FinalPass& DeviceCore::finalPass() {
    assert(onDeviceThread());
    if (!finalPass_) finalPass_ = std::make_unique<FinalPass>(emptyVao_);
    return *finalPass_;
}

void DeviceCore::pollFences(bool block) {
    while (!fences_.empty()) {
        auto& front = fences_.front();
        auto sync = static_cast<GLsync>(front.sync);
        const GLenum r = glClientWaitSync(sync, GL_SYNC_FLUSH_COMMANDS_BIT, block ? kFenceWaitNanos : 0);
        if (r == GL_TIMEOUT_EXPIRED) return;
        // Signalled, or a failed wait (which only a lost context gives): either
        // way nothing more will come of this fence.
        glDeleteSync(sync);
        auto onPassed = std::move(front.onPassed);
        fences_.pop_front();
        onPassed();
        block = false;
    }
}

void DeviceCore::post(std::function<void()> task) {
    {
        platform::MutexLock lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    wake_.notifyOne();
}

void DeviceCore::postAt(std::int64_t uptimeMicros, std::function<void()> task) {
    {
        platform::MutexLock lock(mutex_);
        timed_.emplace(uptimeMicros, std::move(task));
    }
    wake_.notifyOne();
}

void DeviceCore::postBackground(std::function<void()> task) {
    if (backgroundThread_.joinable()) {
        // The device thread only marks where the work may start, when no
        // other device work is due (a fence, cheap); the background thread
        // runs it.
        task = [this, work = std::move(task)]() mutable {
            GLsync sync = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
            glFlush();
            {
                platform::MutexLock lock(mutex_);
                handedOver_.push_back(HandedOver{sync, std::move(work)});
            }
            backgroundWake_.notifyOne();
        };
    }
    {
        platform::MutexLock lock(mutex_);
        background_.emplace_back(platform::clock::uptimeMicros(), std::move(task));
    }
    wake_.notifyOne();
}

void DeviceCore::waitForSync(void* sync) {
    auto glSync = static_cast<GLsync>(sync);
    if (!glSync) return;
    // In steps, so a device lost or a process ending stops the wait.
    while (available() &&
           glClientWaitSync(glSync, GL_SYNC_FLUSH_COMMANDS_BIT, kFenceWaitNanos) == GL_TIMEOUT_EXPIRED) {
    }
    glDeleteSync(glSync);
}

bool DeviceCore::runSync(const std::function<void()>& task, Error* error) {
    if (!available()) {
        return platform::fail(error, gpuError(GpuErrorCode::DeviceUnavailable, "GPU device unavailable"));
    }
    if (onDeviceThread()) {
        task();
        return true;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    post([&] {
        task();
        done.set_value();
    });
    finished.wait();
    return true;
}

void DeviceCore::afterGpu(std::function<void()> onPassed) {
    if (onBackgroundThread()) {
        // Background work runs one buffer at a time on its thread: the next
        // waits until this one's work is done.
        GLsync sync = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
        glFlush();
        waitForSync(sync);
        onPassed();
        return;
    }
    assert(onDeviceThread());
    GLsync sync = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    glFlush();
    fences_.push_back(Fence{sync, std::move(onPassed)});
}

}  // namespace platform::gpu::detail
