// qxtrial::Executor: runs trial jobs one at a time on one background thread,
// in submission order, with a bounded queue (capacity counts the running job
// too) and a cancel flag per job. The player core's audio recovery submits
// its jobs here, so a trial never runs on the main thread nor the pipeline
// threads.
//
// Threads: submit, cancelAll and the destructor from any thread but the
// worker's; every field of the state is guarded by its mutex, and a job runs
// without it. The worker is made on the first accepted job and joined by the
// destructor after every job was cancelled, so no job outlives the executor
// (a job must end soon once its flag is set: trials pass it to their reads).
#pragma once

#include "platform/ThreadSafety.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <thread>

namespace qxtrial {

class Executor {
public:
    using CancelFlag = std::shared_ptr<std::atomic<bool>>;
    using Job = std::function<void(const std::atomic<bool>& cancelled)>;

    explicit Executor(std::int64_t capacity);
    ~Executor();
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    // Queues job; its cancel flag, or null when refused (the queue and the
    // running job fill the capacity, the executor stops, or no thread could be made).
    CancelFlag submit(Job job);
    // Drops every queued job unrun (its flag set) and sets the running job's flag.
    void cancelAll();
    // Tests: waits until no job is queued or running, at most timeout; true when idle.
    bool waitIdleFor(std::chrono::milliseconds timeout);

private:
    struct Entry {
        CancelFlag flag;
        Job job;
    };
    void workerLoop();

    const std::int64_t capacity_;
    platform::Mutex mtx_;
    platform::ConditionVariable workCv_, idleCv_;
    std::deque<Entry> jobs_ GUARDED_BY(mtx_);
    CancelFlag running_ GUARDED_BY(mtx_);
    bool stopping_ GUARDED_BY(mtx_) = false;
    bool workerStarted_ GUARDED_BY(mtx_) = false;
    std::jthread worker_;  // made under mtx_ by the first accepted submit; joined by the destructor
};

}  // namespace qxtrial
