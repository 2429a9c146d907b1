#include "platform/WorkerPool.hpp"

#include "platform/Log.hpp"
#include "platform/NamedThread.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace platform {

namespace {
struct WorkerContext {
    WorkerPool* pool = nullptr;
    int blockingDepth = 0;
};
thread_local WorkerContext tlsWorker;

// Threads among tids the kernel reports running or ready to run (state R in
// /proc/self/task/<tid>/stat). An unreadable entry counts as not runnable, so
// without /proc the pool grows on every stall as if the worker were blocked.
int countRunnable(const std::vector<int>& tids) {
    int runnable = 0;
    for (int tid : tids) {
        char path[64];
        std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", tid);
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        char buf[256];
        const ssize_t n = ::read(fd, buf, sizeof buf - 1);
        ::close(fd);
        if (n <= 0) continue;
        buf[n] = '\0';
        // "tid (comm) S ...": the state follows the last ')' (comm may hold one).
        const char* paren = std::strrchr(buf, ')');
        if (paren != nullptr && paren[1] == ' ' && paren[2] == 'R') ++runnable;
    }
    return runnable;
}

// Processors this process may run on (its affinity mask), not the machine's.
int availableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 2 : static_cast<int>(n);
}
}  // namespace

WorkerPool::WorkerPool(WorkerPoolOptions options)
    : options_(std::move(options)),
      target_(options_.targetConcurrency > 0 ? options_.targetConcurrency : availableProcessors()) {
    (void)thread::baseNice();  // fixed before any worker moves its own nice value
    manager_ = std::thread([this] {
        thread::setCurrentName(options_.threadName + ".mgr");
        managerLoop();
    });
}

WorkerPool::~WorkerPool() {
    std::deque<Task> dropped[kQosCount];
    {
        MutexLock lk(mu_);
        stopping_ = true;
        for (int i = 0; i < kQosCount; ++i) dropped[i].swap(pending_[i]);
        pendingCount_ = 0;
    }
    workCv_.notifyAll();
    managerCv_.notifyAll();
    manager_.join();
    // The manager has stopped spawning; every worker ends after its current task.
    std::map<std::uint64_t, std::thread> workers;
    {
        MutexLock lk(mu_);
        workers.swap(workers_);
    }
    for (auto& [id, t] : workers) t.join();
    // dropped tasks are destroyed here, outside the lock.
}

WorkerPool& WorkerPool::shared() {
    static WorkerPool* pool = new WorkerPool();
    return *pool;
}

void WorkerPool::submit(Qos qos, Work work) {
    if (!work) return;
    bool wakeWorker = false;
    bool wakeManager = false;
    {
        MutexLock lk(mu_);
        if (stopping_) return;  // work is destroyed outside the lock on return
        pending_[static_cast<int>(qos)].push_back(Task{std::move(work), qos});
        ++pendingCount_;
        wakeWorker = idle_ > 0;
        wakeManager = pendingCount_ > static_cast<std::size_t>(idle_);
    }
    if (wakeWorker) workCv_.notifyOne();
    if (wakeManager) managerCv_.notifyOne();
}

WorkerPool::Stats WorkerPool::stats() const {
    MutexLock lk(mu_);
    Stats s;
    s.threads = threads_;
    s.idle = idle_;
    s.running = running_;
    s.blocked = blocked_;
    s.pending = pendingCount_;
    s.spawned = spawned_;
    s.retired = retired_;
    s.completed = completed_;
    return s;
}


bool WorkerPool::starvedLocked() const {
    return !stopping_ && pendingCount_ > static_cast<std::size_t>(idle_) && threads_ < options_.maxThreads;
}

bool WorkerPool::needImmediateSpawnLocked() const {
    // Threads that are starting or idle count as capacity too, so a burst of
    // submissions grows the pool to the target, not to the burst's size.
    return starvedLocked() && threads_ - blocked_ < target_;
}

void WorkerPool::spawnLocked() {
    const std::uint64_t id = nextId_++;
    ++threads_;
    ++idle_;  // counted idle from now, so one waiting task does not spawn twice
    ++spawned_;
    workers_.emplace(id, std::thread([this, id] {
        thread::setCurrentName(options_.threadName);
        (void)thread::applyQos(Qos::standard);  // the manager may run elsewhere; start from the default
        workerLoop(id);
    }));
}

void WorkerPool::managerLoop() {
    UniqueMutexLock lk(mu_);
    bool stallWatch = false;
    std::uint64_t stallCompleted = 0;
    auto stallStart = std::chrono::steady_clock::now();
    while (!stopping_) {
        if (needImmediateSpawnLocked()) {
            spawnLocked();
            stallWatch = false;
            continue;
        }
        if (starvedLocked()) {
            // Every worker is busy and none says it is blocked: grow only when
            // nothing has completed for a whole stall interval.
            const auto now = std::chrono::steady_clock::now();
            if (!stallWatch || completed_ != stallCompleted) {
                stallWatch = true;
                stallCompleted = completed_;
                stallStart = now;
            } else if (now - stallStart >= options_.stallInterval) {
                // Ask the kernel which workers are really running: busy
                // computation is no reason to grow, sleeping in a wait is.
                std::vector<int> tids;
                for (const auto& [id, tid] : tids_) tids.push_back(tid);
                lk.unlock();
                const int runnable = countRunnable(tids);
                lk.lock();
                if (stopping_) break;
                if (runnable < target_ && starvedLocked()) spawnLocked();
                stallWatch = false;
                continue;
            }
            managerCv_.waitUntil(lk, stallStart + options_.stallInterval);
            continue;
        }
        if (pendingCount_ > static_cast<std::size_t>(idle_) && !limitLogged_) {
            // Work waits and the pool may not grow: so many blocked tasks point
            // at a bug (a lock-order cycle, a wait on work that can never run);
            // say so once rather than hang silently.
            limitLogged_ = true;
            log::printf("[Dispatch] worker pool at its limit of %d threads with work waiting", options_.maxThreads);
        }
        stallWatch = false;
        managerCv_.wait(lk);
    }
}

void WorkerPool::workerLoop(std::uint64_t id) {
    tlsWorker.pool = this;
    Qos current = Qos::standard;
    bool degraded = false;
    UniqueMutexLock lk(mu_);
    tids_[id] = thread::currentTid();
    while (true) {
        if (stopping_) break;
        if (pendingCount_ > 0) {
            Task task;
            for (auto& lane : pending_) {
                if (!lane.empty()) {
                    task = std::move(lane.front());
                    lane.pop_front();
                    break;
                }
            }
            --pendingCount_;
            --idle_;
            ++running_;
            lk.unlock();
            if (task.qos != current) {
                if (thread::applyQos(task.qos)) {
                    current = task.qos;
                } else if (niceOffset(current) > niceOffset(Qos::standard)) {
                    // Stuck below the default priority (raising needs privileges):
                    // run this task, then retire so a fresh thread serves the rest.
                    degraded = true;
                }
            }
            task.work();  // exceptions are not caught: a throwing task is a bug that must surface
            task.work = nullptr;  // captured state dies outside the lock
            lk.lock();
            --running_;
            ++idle_;
            ++completed_;
            if (degraded) break;
            continue;
        }
        if (workCv_.waitFor(lk, options_.idleTimeout) == std::cv_status::timeout && pendingCount_ == 0 &&
            !stopping_) {
            break;  // idle too long: retire
        }
    }
    --idle_;
    --threads_;
    ++retired_;
    tids_.erase(id);
    // A retired worker lets go of itself rather than wait to be joined: the
    // process may end before anyone would join it. Releasing the lock is its
    // last touch of the pool, so a pool destroyed right after is safe.
    auto it = workers_.find(id);
    if (it != workers_.end()) {
        it->second.detach();
        workers_.erase(it);
    }
    tlsWorker.pool = nullptr;
    managerCv_.notifyOne();
}

void WorkerPool::noteBlocked(bool blocked) {
    bool wake = false;
    {
        MutexLock lk(mu_);
        blocked_ += blocked ? 1 : -1;
        wake = blocked && needImmediateSpawnLocked();
    }
    if (wake) managerCv_.notifyOne();
}

ScopedBlockingWait::ScopedBlockingWait() {
    if (tlsWorker.pool == nullptr) return;
    if (tlsWorker.blockingDepth++ > 0) return;
    pool_ = tlsWorker.pool;
    pool_->noteBlocked(true);
}

ScopedBlockingWait::~ScopedBlockingWait() {
    if (tlsWorker.pool == nullptr) return;
    --tlsWorker.blockingDepth;
    if (pool_ != nullptr) pool_->noteBlocked(false);
}

}  // namespace platform
