// The device thread: owns the EGL display and the OpenGL 4.5 core context and
// is the only thread that issues GL. Work reaches it as tasks, run in the
// order they were posted (so command buffers execute in commit order).
// Background tasks (work no picture waits for, such as frame interpolation's
// pairs) keep their own order and start only while no other task is due; one
// that has waited half a second starts all the same, so a device kept busy
// by drawing still gets its background work done, slowly. They run on a
// background thread of their own, in a third context sharing the device's
// objects, and never on the device thread: starting one is only a fence the
// device thread inserts, which the background thread waits for before the
// work reads what the device made, and the work's results reach others once
// the GPU has finished it (its completion), so no draw ever waits behind a
// pair. A driver that refuses the third context runs them on the device
// thread, where a draw waits for at most the one already running. It
// also tracks GL fences: a fence's callback runs on the device thread once
// the GPU has passed it, in the order the fences were inserted.
//
// Programs are compiled and linked on a thread of their own, in a context
// that shares objects with the device's (made by the device thread, current
// only on the build thread, without a surface): a compile takes seconds on a
// software rasterizer, and no draw may wait for it. Not in the background
// thread's context: on a software rasterizer a context that both links
// programs and runs work corrupts the device context's programs. A driver
// that refuses the second context builds on the device thread as before.
//
// Every public GPU object keeps a shared_ptr to the core; the process-wide
// core is created once and never released.
#pragma once

#include "HandlerQueue.hpp"
#include "platform/GpuTypes.hpp"
#include "platform/ThreadSafety.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace platform::gpu::detail {

class FinalPass;

struct DriverInfo {
    std::string vendor, renderer, version, eglPlatform;
    int programBinaryFormats = 0;
    int maxComputeGroupInvocations = 0;
    std::string key() const { return vendor + "|" + renderer + "|" + version; }
};

// How long a background task waits at most while other device work is due.
inline constexpr std::int64_t kBackgroundMaxWaitMicros = 500'000;

class DeviceCore {
public:
    // Starts the device thread and creates the context there. Null with
    // *error set when no context can be made.
    static std::shared_ptr<DeviceCore> create(Error* error);
    ~DeviceCore();

    const DriverInfo& info() const { return info_; }

    // False while the device is lost (forced by the test switch). Every
    // public call checks it and fails with DeviceUnavailable.
    bool available() const { return !lost_.load(std::memory_order_acquire); }
    void setLost(bool lost) { lost_.store(lost, std::memory_order_release); }

    // Any thread. Runs on the device thread after everything posted before.
    void post(std::function<void()> task);
    // Same, not before the uptime instant (µs); later than due tasks posted earlier.
    void postAt(std::int64_t uptimeMicros, std::function<void()> task);
    // Any thread. Runs after every background task posted before, and starts
    // only while no task of the two kinds above is due (or once it has waited
    // kBackgroundMaxWaitMicros), on the background thread where there is one:
    // nothing posted later with post or postAt may depend on it (a
    // completion handler may). Device-thread calls that the task makes
    // (afterGpu, emptyVertexArray) are answered for the thread it runs on.
    void postBackground(std::function<void()> task);
    // Posts and waits. On the device thread itself the task runs inline.
    // False (DeviceUnavailable) when the device is lost.
    bool runSync(const std::function<void()>& task, Error* error);

    // Runs a program build on the build thread and waits for it; the objects
    // it made are complete (finished) when it returns, so the device context
    // may use them at once. Inline on the device or build thread, and on the
    // device thread when there is no build context. False (DeviceUnavailable)
    // when the device is lost.
    bool runBuild(const std::function<void()>& task, Error* error);
    // Whether builds run on a thread of their own (false: on the device thread).
    bool buildsOffDeviceThread() const { return buildThread_.joinable(); }

    bool onDeviceThread() const { return std::this_thread::get_id() == thread_.get_id(); }
    bool onBuildThread() const { return std::this_thread::get_id() == buildThread_.get_id(); }
    // Whether background work runs on a thread of its own (false: on the device thread).
    bool backgroundOffDeviceThread() const { return backgroundThread_.joinable(); }
    bool onBackgroundThread() const { return std::this_thread::get_id() == backgroundThread_.get_id(); }
    // Whether the background thread ever ran work (llvmpipe's compute state
    // no longer survives a program's deletion from then on: see Program).
    bool backgroundWorkRan() const { return backgroundWorkRan_.load(std::memory_order_acquire); }

    // Device thread only: runs onPassed on the device thread once the GPU has
    // passed a fence inserted now. Callbacks run in insertion order. On the
    // background thread it waits for the fence there and runs onPassed
    // before it returns.
    void afterGpu(std::function<void()> onPassed);

    // Asks for the device's EGL display on the X server named (a display name
    // as in DISPLAY), so window surfaces can be made on it; the context stays
    // surfaceless otherwise. Only a core created afterwards follows it.
    static void preferX11Display(std::string displayName);

    // The EGL display and context (device thread), and the xcb connection of
    // an X11 display (null on the headless platforms).
    void* eglDisplay() const { return display_; }
    void* xcbConnection() const { return xcb_; }

    // Device thread only: makes the window surface (or, with null, no
    // surface) current for the following GL calls.
    bool makeSurfaceCurrent(void* surface);
    void* currentSurface() const { return currentSurface_; }

    // Device thread only: the plain final pass of window targets, made on first use.
    FinalPass& finalPass();

    // Process exit (an exit handler): the device thread finishes the task it
    // runs and takes no other, so the graphics stack's own exit handlers and
    // destructors never run underneath GL work. Waits a bounded time for it.
    void parkForExit();

    // Handlers and presenter callbacks: off the device thread, in order.
    void postHandler(std::function<void()> work) { handlers_.post(std::move(work)); }

    // The empty vertex array bound for attribute-less draws, of the context
    // of the calling thread (device or background thread: vertex arrays are
    // not shared between contexts).
    unsigned emptyVertexArray() const { return onBackgroundThread() ? backgroundVao_ : emptyVao_; }

private:
    DeviceCore() = default;
    void run(std::promise<bool>* started, Error* error);
    bool initContext(Error* error);
    void* x11Display();
    void pollFences(bool block);
    void startBuildThread();
    void runBuilds();
    void startBackgroundThread();
    void runBackground();
    // Background thread: waits for a fence of either context, then deletes it.
    void waitForSync(void* sync);

    struct Fence {
        void* sync;
        std::function<void()> onPassed;
    };

    DriverInfo info_;
    std::atomic<bool> lost_{false};
    std::atomic<bool> backgroundWorkRan_{false};

    platform::Mutex mutex_;
    platform::ConditionVariable wake_;
    std::deque<std::function<void()>> tasks_ GUARDED_BY(mutex_);
    std::multimap<std::int64_t, std::function<void()>> timed_ GUARDED_BY(mutex_);
    // Background tasks with the uptime (µs) they were posted at.
    std::deque<std::pair<std::int64_t, std::function<void()>>> background_ GUARDED_BY(mutex_);
    bool stopping_ GUARDED_BY(mutex_) = false;
    bool exiting_ GUARDED_BY(mutex_) = false;
    bool idleForExit_ GUARDED_BY(mutex_) = false;  // the thread parked or ended
    std::deque<std::function<void()>> builds_ GUARDED_BY(mutex_);
    // Background work handed to the background thread, each with the
    // device's fence (GLsync) it starts after.
    struct HandedOver {
        void* sync;
        std::function<void()> task;
    };
    std::deque<HandedOver> handedOver_ GUARDED_BY(mutex_);
    platform::ConditionVariable backgroundWake_;
    bool backgroundIdleForExit_ GUARDED_BY(mutex_) = true;  // no background thread, or it parked or ended
    platform::ConditionVariable buildWake_;
    bool buildIdleForExit_ GUARDED_BY(mutex_) = true;  // no build thread, or it parked or ended
    platform::ConditionVariable parked_;

    std::deque<Fence> fences_;  // device thread only

    void* display_ = nullptr;   // EGLDisplay, device thread
    void* context_ = nullptr;   // EGLContext, device thread
    void* buildContext_ = nullptr;  // EGLContext sharing context_'s objects, current on buildThread_
    void* xcb_ = nullptr;       // xcb_connection_t of an X11 display, device thread
    void* currentSurface_ = nullptr;  // EGLSurface made current, device thread
    std::unique_ptr<FinalPass> finalPass_;  // device thread
    unsigned emptyVao_ = 0;
    void* backgroundContext_ = nullptr;  // EGLContext sharing context_'s objects, current on backgroundThread_
    unsigned backgroundVao_ = 0;          // the background context's, background thread

    HandlerQueue handlers_;
    std::thread thread_;
    std::thread buildThread_;       // started and joined by the device thread
    std::thread backgroundThread_;  // likewise
};

}  // namespace platform::gpu::detail
