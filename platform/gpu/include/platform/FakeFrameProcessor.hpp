// A scripted frame-rate-conversion processor for the tests of the engine
// around it: each process call takes the next step of its script (the last
// step repeats), waits the step's latency on the processor's own worker
// thread (or at once on the caller's, when the step says so) and then
// completes once, with the scripted failure or with the source frame's pixels
// copied into the destination. Starting a session may
// be scripted to fail. A record shared by every processor of one factory
// counts sessions and calls.
//
// Threads: any. The worker's wait ends early when the session ends or the
// processor goes; pairs still waiting then complete with SessionNotStarted.
#pragma once

#include "platform/FrameProcessor.hpp"
#include "platform/ThreadSafety.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <thread>
#include <vector>

namespace platform {

struct FakeFrameProcessorStep {
    std::int64_t latencyMicros = 0;
    bool fail = false;
    // Completes inside processWithParameters on the caller's thread (the
    // latency is ignored), as a processor that refuses or finishes at once.
    bool completeOnCaller = false;
};

struct FakeFrameProcessorScript {
    bool failStart = false;
    std::vector<FakeFrameProcessorStep> steps;  // empty: every call succeeds at once
};

struct FakeFrameProcessorRecord {
    std::atomic<int> sessionsStarted{0};
    std::atomic<int> sessionsEnded{0};
    std::atomic<int> processCalls{0};
    std::atomic<int> completions{0};
};

class FakeFrameProcessor final : public FrameProcessor {
public:
    FakeFrameProcessor(FakeFrameProcessorScript script, std::shared_ptr<FakeFrameProcessorRecord> record);
    ~FakeFrameProcessor() override;

    // Processors with this script, all counting into record.
    static Factory factory(FakeFrameProcessorScript script, std::shared_ptr<FakeFrameProcessorRecord> record);

    bool startSession(const FrameRateConversionConfiguration& configuration, Error* error) override;
    void processWithParameters(const FrameRateConversionParameters& parameters, Completion completion) override;
    void endSession() override;
    // It copies the frames' memory.
    bool worksOnTextures() const override { return false; }

private:
    struct Job {
        FrameRateConversionParameters parameters;
        Completion completion;
        FakeFrameProcessorStep step;
        std::int64_t dueMicros = 0;
    };
    void run() EXCLUDES(mutex_);  // worker thread
    void finish(Job& job, bool ended) EXCLUDES(mutex_);

    const FakeFrameProcessorScript script_;
    const std::shared_ptr<FakeFrameProcessorRecord> record_;
    Mutex mutex_;
    ConditionVariable changed_;
    bool started_ GUARDED_BY(mutex_) = false;
    bool stopping_ GUARDED_BY(mutex_) = false;
    std::size_t nextStep_ GUARDED_BY(mutex_) = 0;
    std::deque<Job> jobs_ GUARDED_BY(mutex_);
    FrameRateConversionConfiguration configuration_ GUARDED_BY(mutex_);
    std::thread worker_;
};

}  // namespace platform
