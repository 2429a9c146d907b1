// The elastic worker pool behind the global queues.
//
// One pool serves every quality-of-service class: pending work is taken
// highest class first, and each worker moves itself to the nice value of the
// work it runs. The pool keeps about one running thread per processor, and
// grows past that whenever work waits while every worker is busy and either
//  - a worker has said it is blocked (ScopedBlockingWait: our semaphores,
//    groups, synchronous queue calls and once-waits say so), which adds a
//    thread at once, or
//  - no work has completed for a stall interval and fewer workers than the
//    target are runnable by the kernel's account (a task blocked in code that
//    does not say so: file I/O, foreign locks, sleeps), which adds one thread
//    per interval. Workers busy computing do not make the pool grow.
// So a blocked task never starves another. Workers idle for the idle timeout
// retire. A manager thread makes every decision to grow, so new threads start
// from the manager's priority rather than from whichever thread submitted.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include "platform/Qos.hpp"
#include "platform/ThreadSafety.hpp"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace platform {

using Work = std::function<void()>;

struct WorkerPoolOptions {
    int targetConcurrency = 0;  // running (not blocked) workers aimed at; 0: processors
    int maxThreads = 128;       // hard cap: a process with this many blocked tasks has a bug
    std::chrono::milliseconds idleTimeout{5000};
    std::chrono::milliseconds stallInterval{50};
    std::string threadName = "qx.dispatch";
};

class WorkerPool {
public:
    struct Stats {
        int threads = 0;  // workers alive (idle, running or starting)
        int idle = 0;
        int running = 0;
        int blocked = 0;  // running workers inside a ScopedBlockingWait
        std::size_t pending = 0;
        std::uint64_t spawned = 0;
        std::uint64_t retired = 0;
        std::uint64_t completed = 0;
    };

    explicit WorkerPool(WorkerPoolOptions options = {});
    // Stops taking work, lets running tasks finish, drops pending ones (their
    // captured state is destroyed) and joins every thread.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void submit(Qos qos, Work work);
    Stats stats() const;

    // The process-wide pool of the global queues. It is never destroyed: at
    // process exit tasks may still be blocked in foreign code, and joining them
    // could hang the exit; its state stays valid for as long as any worker runs.
    static WorkerPool& shared();

private:
    friend class ScopedBlockingWait;
    struct Task {
        Work work;
        Qos qos = Qos::standard;
    };

    void managerLoop() EXCLUDES(mu_);
    void workerLoop(std::uint64_t id) EXCLUDES(mu_);
    void spawnLocked() REQUIRES(mu_);
    bool needImmediateSpawnLocked() const REQUIRES(mu_);
    bool starvedLocked() const REQUIRES(mu_);
    void noteBlocked(bool blocked) EXCLUDES(mu_);

    const WorkerPoolOptions options_;
    const int target_;

    mutable Mutex mu_;
    ConditionVariable workCv_;
    ConditionVariable managerCv_;
    std::deque<Task> pending_[kQosCount] GUARDED_BY(mu_);  // index: Qos value, lower index runs first
    std::size_t pendingCount_ GUARDED_BY(mu_) = 0;
    int threads_ GUARDED_BY(mu_) = 0;
    int idle_ GUARDED_BY(mu_) = 0;
    int running_ GUARDED_BY(mu_) = 0;
    int blocked_ GUARDED_BY(mu_) = 0;
    std::uint64_t spawned_ GUARDED_BY(mu_) = 0;
    std::uint64_t retired_ GUARDED_BY(mu_) = 0;
    std::uint64_t completed_ GUARDED_BY(mu_) = 0;
    std::uint64_t nextId_ GUARDED_BY(mu_) = 1;
    bool stopping_ GUARDED_BY(mu_) = false;
    bool limitLogged_ GUARDED_BY(mu_) = false;
    std::map<std::uint64_t, std::thread> workers_ GUARDED_BY(mu_);
    std::map<std::uint64_t, int> tids_ GUARDED_BY(mu_);  // kernel thread ids of live workers
    std::thread manager_;
};

// Tells the pool that the calling thread is about to block (a wait whose end
// depends on other work). On a pool worker this lets the pool start another
// thread at once when work waits; on any other thread it does nothing.
// Nested scopes count once.
class ScopedBlockingWait {
public:
    ScopedBlockingWait();
    ~ScopedBlockingWait();
    ScopedBlockingWait(const ScopedBlockingWait&) = delete;
    ScopedBlockingWait& operator=(const ScopedBlockingWait&) = delete;

private:
    WorkerPool* pool_ = nullptr;
};

}  // namespace platform
