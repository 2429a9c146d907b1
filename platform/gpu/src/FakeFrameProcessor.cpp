/*
 * Plays a scripted frame processor that copies the source frame to the destination instead of
 * computing a new one. processWithParameters refuses a call, finishes it on the caller's thread,
 * or queues it with a due time for the worker, which runs jobs in queue order. The mutex guards
 * the session state, the position in the script and the queue, and changed_ wakes the worker when
 * one of them changes. Completions run with the mutex released, and the shared record counts what
 * happened.
 */
#include "platform/FakeFrameProcessor.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

namespace platform {

namespace {

std::int64_t steadyMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Goes row by row because the two buffers may have different strides, and takes the smaller height
// and stride so that neither is overrun.
void copyPixels(const PixelBuffer& from, PixelBuffer& to) {
    const std::size_t rows = static_cast<std::size_t>(std::min(from.height(), to.height()));
    const std::size_t bytes = std::min(from.bytesPerRow(), to.bytesPerRow());
    for (std::size_t y = 0; y < rows; ++y) {
        std::memcpy(to.baseAddress() + y * to.bytesPerRow(), from.baseAddress() + y * from.bytesPerRow(), bytes);
    }
}

}  // namespace

// The worker starts inside the initialiser list, so worker_ must be declared after every member
// that run() uses. A null record is replaced by a fresh one, so the counters can be used without a
// check.
FakeFrameProcessor::FakeFrameProcessor(FakeFrameProcessorScript script,
                                       std::shared_ptr<FakeFrameProcessorRecord> record)
    : script_(std::move(script)), record_(record ? std::move(record) : std::make_shared<FakeFrameProcessorRecord>()),
      worker_([this] { run(); }) {}

// The flag is set under the mutex so that the worker cannot miss the wake-up between its check and
// its wait. The join returns after the queue is drained, with the remaining jobs reported as
// ended.
FakeFrameProcessor::~FakeFrameProcessor() {
    {
        MutexLock lock(mutex_);
        stopping_ = true;
    }
    changed_.notifyAll();
    worker_.join();
}

// Each call of the factory makes a processor with its own worker and script position. A record
// passed here is shared by them all.
FrameProcessor::Factory FakeFrameProcessor::factory(FakeFrameProcessorScript script,
                                                    std::shared_ptr<FakeFrameProcessorRecord> record) {
    return [script, record] { return std::make_shared<FakeFrameProcessor>(script, record); };
}

// A new session does not rewind the script: steps continue from where the last session stopped.
bool FakeFrameProcessor::startSession(const FrameRateConversionConfiguration& configuration, Error* error) {
    if (script_.failStart) {
        return platform::fail(error,
                              frameProcessorError(FrameProcessorError::ScriptedFailure, "scripted start failure"));
    }
    MutexLock lock(mutex_);
    started_ = true;
    configuration_ = configuration;
    record_->sessionsStarted.fetch_add(1);
    return true;
}

// Queued jobs are not dropped. The woken worker finds the session ended and completes them with an
// error, without waiting for their due times. A repeated call does nothing and is not counted.
void FakeFrameProcessor::endSession() {
    {
        MutexLock lock(mutex_);
        if (!started_) return;
        started_ = false;
        record_->sessionsEnded.fetch_add(1);
    }
    changed_.notifyAll();
}

void FakeFrameProcessor::processWithParameters(const FrameRateConversionParameters& parameters, Completion completion) {
    record_->processCalls.fetch_add(1);
    Error refusal;
    std::optional<Job> atOnce;
    {
        MutexLock lock(mutex_);
        if (!started_) {
            refusal = frameProcessorError(FrameProcessorError::SessionNotStarted, "no session");
        } else if (!validParameters(configuration_, parameters)) {
            refusal = frameProcessorError(FrameProcessorError::InvalidParameters, "invalid parameters");
        } else {
            FakeFrameProcessorStep step;
            if (!script_.steps.empty()) {
                // The last step repeats once the script runs out: with three steps, the fifth call
                // takes index min(4, 2) = 2.
                step = script_.steps[std::min(nextStep_, script_.steps.size() - 1)];
                ++nextStep_;
            }
            if (step.completeOnCaller) {
                // Kept aside and finished after the mutex is released, so its completion may call
                // back into this object.
                atOnce = Job{parameters, std::move(completion), step, 0};
            } else {
                jobs_.push_back(Job{parameters, std::move(completion), step, steadyMicros() + step.latencyMicros});
            }
        }
    }
    if (atOnce) {
        finish(*atOnce, false);
        return;
    }
    if (!refusal.domain.empty()) {
        record_->completions.fetch_add(1);
        if (completion) completion(parameters, &refusal);
        return;
    }
    changed_.notifyAll();
}

// The count goes up before the completion runs, so a callback that reads the record finds itself
// included.
void FakeFrameProcessor::finish(Job& job, bool ended) {
    record_->completions.fetch_add(1);
    if (ended) {
        const Error error = frameProcessorError(FrameProcessorError::SessionNotStarted, "session ended");
        if (job.completion) job.completion(job.parameters, &error);
        return;
    }
    if (job.step.fail) {
        const Error error = frameProcessorError(FrameProcessorError::ScriptedFailure, "scripted failure");
        if (job.completion) job.completion(job.parameters, &error);
        return;
    }
    const PixelBufferRef& source = job.parameters.sourceFrame.buffer;
    const PixelBufferRef& destination = job.parameters.destinationFrames.front().buffer;
    source->lockBaseAddress(kCVPixelBufferLock_ReadOnly);
    destination->lockBaseAddress(0);
    copyPixels(*source, *destination);
    destination->unlockBaseAddress(0);
    source->unlockBaseAddress(kCVPixelBufferLock_ReadOnly);
    if (job.completion) job.completion(job.parameters, nullptr);
}

// Every wait is followed by a fresh look at all the conditions, so spurious wake-ups and state
// changes during the wait need no special handling.
void FakeFrameProcessor::run() {
    UniqueMutexLock lock(mutex_);
    for (;;) {
        if (stopping_ && jobs_.empty()) return;
        if (jobs_.empty()) {
            changed_.wait(lock);
            continue;
        }
        const bool ended = !started_ || stopping_;
        if (!ended) {
            // The front job alone decides the wait, which keeps completions in order: a job due in
            // 1 ms queued behind one due in 50 ms runs after it.
            const std::int64_t wait = jobs_.front().dueMicros - steadyMicros();
            if (wait > 0) {
                changed_.waitFor(lock, std::chrono::microseconds(wait));
                continue;
            }
        }
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        // The job has already left the queue, so other threads may push or end the session while
        // its completion runs.
        lock.unlock();
        finish(job, ended);
        lock.lock();
    }
}

}  // namespace platform
