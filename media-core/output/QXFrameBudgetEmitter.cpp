// The emitter of QXFrameBudgetGenerator: the one thread that gives frames to
// the core. It takes the oldest ring entry, waits a bounded time for its pair
// when the pair is still in the engine, and hands the core the source frame
// and then the synthetic frame half way to the next one. A frame the core
// hands back is kept for the decode thread and pauses the emitter until the
// decode thread has reset interpolation.
#include "output/QXFrameBudgetGenerator.hpp"

#include "platform/Clock.hpp"
#include "platform/NamedThread.hpp"

#include <algorithm>
#include <chrono>

namespace qx {

using platform::MutexLock;
using platform::PixelBufferRef;
using platform::UniqueMutexLock;

// lifecycleMtx_ stays held until emitter_ is assigned, so the join in shutdown, which takes the
// same mutex, cannot look at a half-started thread. The flag is claimed under mtx_, so repeated or
// concurrent calls start one thread, and none starts after shutdown.
void QXFrameBudgetGenerator::ensureEmitterStarted() {
    platform::MutexLock lifecycle(lifecycleMtx_);
    {
        MutexLock lock(mtx_);
        if (emitterStarted_ || shutdownDone_) return;
        emitterStarted_ = true;
    }
    // The thread does not hold the generator: shutdown (also run by the
    // destructor) ends and joins it first.
    emitter_ = std::thread([this] {
        platform::thread::setCurrentName(kFrameBudgetEmitThreadName);
        platform::thread::applyQos(platform::Qos::userInitiated);
        emitterLoop();
    });
}

// Takes the shorter of two times: what the pair should still need, and half the playing time
// queued behind the current frame, less 10 ms. With depth 5, a 40,000 us interval, rate 1, latency
// 0.02 s and 10,000 us since submission, the pair needs 20,000 + 15,000 - 10,000 = 25,000 us and
// the headroom is 40,000 * 4 / 2 - 10,000 = 70,000 us, so the result is 25,000 us before the final
// cap.
std::int64_t frameBudgetEmitterWaitUs(std::int64_t queueDepth, std::int64_t frameIntervalUs, double playbackRate,
                                      double latencySec, std::int64_t submitUs, std::int64_t nowUs) {
    if (queueDepth <= 1) return 0;
    const std::int64_t interval =
        frameIntervalUs > 0 ? frameIntervalUs : QXFrameBudgetGenerator::kDefaultFrameIntervalUs;
    // The floor keeps a rate of 0 from dividing by zero: 40,000 us at rate 0 counts as 4,000,000
    // us.
    const double rate = std::max(playbackRate, 0.01);
    const std::int64_t headroom =
        static_cast<std::int64_t>(static_cast<double>(interval) / rate) * (queueDepth - 1) / 2 - 10'000;
    const std::int64_t expected = latencySec >= 0.0 ? static_cast<std::int64_t>(latencySec * 1'000'000.0) + 15'000
                                                    : QXFrameBudgetGenerator::kNoEngineLatencyUs;
    const std::int64_t wait = std::min(submitUs + expected - nowUs, headroom);
    // An overdue pair or a short queue gives a negative time, which becomes 0. At depth 2, 40,000
    // us and rate 2 the headroom is 20,000 / 2 - 10,000 = 0, so there is no wait.
    return std::clamp<std::int64_t>(wait, 0, QXFrameBudgetGenerator::kMaxEmitterWaitUs);
}

std::int64_t QXFrameBudgetGenerator::boundedWaitUsForEntryLocked(const QXBudgetEntry& entry) {
    const std::int64_t depth = blocks_.queueDepth ? static_cast<std::int64_t>(blocks_.queueDepth()) : 0;
    const double rate = live_.playbackRate ? live_.playbackRate->load() : 1.0;
    // A negative latency stands for "no engine" in frameBudgetEmitterWaitUs, so a negative
    // estimate from a real engine is raised to 0 first.
    const double latency = engine_ ? std::max(engine_->latencyEstimateSec(), 0.0) : -1.0;
    return frameBudgetEmitterWaitUs(depth, media_.frameIntervalUs, rate, latency, entry.submitUs,
                                    platform::clock::uptimeMicros());
}

void QXFrameBudgetGenerator::emitterLoop() {
    for (;;) {
        QXBudgetEntry entry;
        PixelBufferRef synthetic;
        {
            UniqueMutexLock lock(mtx_);
            if (emitterQuit_) return;
            if (emitterPaused_ || ring_.empty()) {
                cv_.wait(lock);
                continue;
            }
            // Set before the entry leaves the ring and cleared after the last hand-over, because
            // quiesceEmitterFlushingRingReturning waits on it. A path out of this block that left
            // it set would block that caller for good.
            emitterBusy_ = true;
            const std::int64_t generation = liveGeneration();
            // An entry from an earlier generation is dropped without being sent or returned, and
            // its textures go back to the pools.
            if (ring_.front().generation != generation) {
                QXBudgetEntry stale = std::move(ring_.front());
                ring_.pop_front();
                releaseEntryLocked(stale, false);
                emitterBusy_ = false;
                cv_.notifyAll();
                continue;
            }
            QXBudgetEntry* oldest = &ring_.front();
            // A synthetic frame needs a successor to lie half way to, so the last entry in the
            // ring and one marked as the end of a chain go out alone.
            const bool pairable = oldest->pair.planned && !oldest->chainBreak && ring_.size() > 1;
            if (pairable && oldest->pair.state == kBudgetPairInFlight) {
                const std::int64_t waitUs = boundedWaitUsForEntryLocked(*oldest);
                if (waitUs > 0) {
                    // The wait releases mtx_, so the ring can be flushed meanwhile and the pointer
                    // can go stale. The sequence number tells whether the front is still the same
                    // entry.
                    const std::uint64_t seq = oldest->seq;
                    const auto deadline = std::chrono::steady_clock::now() + std::chrono::microseconds(waitUs);
                    bool restart = false;
                    for (;;) {
                        if (emitterQuit_) {
                            emitterBusy_ = false;
                            cv_.notifyAll();
                            return;
                        }
                        if (emitterPaused_) {
                            restart = true;
                            break;
                        }
                        if (ring_.empty() || ring_.front().seq != seq ||
                            ring_.front().pair.state != kBudgetPairInFlight) {
                            break;
                        }
                        // The deadline is fixed before the loop, so unrelated wake-ups do not
                        // lengthen the wait. On timeout the pair is still in flight and counts as
                        // missed below.
                        if (cv_.waitUntil(lock, deadline) == std::cv_status::timeout) break;
                    }
                    // If another entry or none is at the front now, what was decided above no
                    // longer applies and the turn starts again.
                    if (!restart && (ring_.empty() || ring_.front().seq != seq)) restart = true;
                    if (restart) {
                        emitterBusy_ = false;
                        cv_.notifyAll();
                        continue;
                    }
                    oldest = &ring_.front();
                }
            }
            if (pairable) {
                QXBudgetPair& pair = oldest->pair;
                // A finished midpoint is taken over; a pair still selected or in flight is given
                // up, and its source frame goes out without a synthetic one.
                if (pair.state == kBudgetPairDone && oldest->midpoint) {
                    synthetic = std::move(oldest->midpoint);
                    oldest->midpoint.reset();
                } else if (pair.state == kBudgetPairSelected || pair.state == kBudgetPairInFlight) {
                    ++pairsMissed_;
                }
                pair.state = kBudgetPairNone;
                const bool covered = synthetic != nullptr;
                const float benefit = pair.scored && !pair.cut ? pair.score : 0.0f;
                accountEmittedLocked(covered, benefit);
            }
            entry = std::move(ring_.front());
            ring_.pop_front();
            recycleEntryResourcesLocked(entry);
            // A midpoint can still be here when the entry was not pairable, for example after a
            // chain break; it is counted as dropped.
            if (entry.midpoint) {
                entry.midpoint.reset();
                ++counters_.dropped;
            }
        }
        cv_.notifyAll();

        // No mutex is held while the block runs. An answer of 0 means accepted and 1 means handed
        // back; other values, and the 2 used when there is no block, let the frame go. The frame
        // is passed without a move because answer 1 needs it again.
        const int answer = blocks_.enqueue ? blocks_.enqueue(entry.frame, entry.ptsUs, entry.generation, false,
                                                             entry.epoch, entry.interruptGeneration)
                                           : 2;
        if (answer == 0) {
            ++counters_.forwarded;
            if (!entry.pair.planned) ++counters_.bypassed;
            if (synthetic) {
                // For a source frame at 1,000,000 us with a delta of 40,000 us this gives
                // 1,020,000 us.
                const std::int64_t midUs = entry.ptsUs + entry.deltaUs / 2;
                const int syntheticAnswer = blocks_.enqueue(std::move(synthetic), midUs, entry.generation, true,
                                                            entry.epoch, entry.interruptGeneration);
                if (syntheticAnswer != 0) ++counters_.dropped;
            }
        } else {
            // The frame is stored and the pause set in one locked step while emitterBusy_ is still
            // set. A flush therefore appends the ring's later frames behind this one, which keeps
            // them in order.
            if (answer == 1) {
                MutexLock lock(mtx_);
                returned_.push_back(QXBudgetReturned{std::move(entry.frame), entry.ptsUs, entry.generation});
                returnedNonEmpty_ = true;
                emitterPaused_ = true;
            }
            if (synthetic) ++counters_.dropped;
        }
        // Both are released before emitterBusy_ is cleared, so that a caller waiting for the
        // emitter to go idle knows it holds no frame.
        synthetic.reset();
        entry = QXBudgetEntry{};
        {
            MutexLock lock(mtx_);
            emitterBusy_ = false;
        }
        cv_.notifyAll();
    }
}

void QXFrameBudgetGenerator::accountEmittedLocked(bool covered, float benefit) {
    EmitStat stat;
    stat.covered = covered ? 1 : 0;
    stat.benefit = benefit;
    // A toggle is a change between covered and uncovered in two successive pairs that both have a
    // positive benefit. Uncovered at 0.3 and then covered at 0.5 counts; with 0 on either side it
    // does not. The start value -1 keeps the first pair from counting.
    stat.toggled = emitLastCovered_ >= 0 && emitLastCovered_ != static_cast<int>(stat.covered) && benefit > 0.0f &&
                   emitLastBenefit_ > 0.0f;
    emitWindow_.push_back(stat);
    coverageWindowCovered_ += stat.covered;
    emitBenefitSum_ += benefit;
    if (covered) emitBenefitCoveredSum_ += benefit;
    emitToggles_ += stat.toggled;
    emitLastCovered_ = stat.covered;
    emitLastBenefit_ = benefit;
    // What the oldest entry added is taken off again, so the running sums describe the frames in
    // the window without walking it.
    if (emitWindow_.size() > kCoverageWindowFrames) {
        const EmitStat gone = emitWindow_.front();
        emitWindow_.pop_front();
        coverageWindowCovered_ -= gone.covered;
        emitBenefitSum_ -= gone.benefit;
        if (gone.covered) emitBenefitCoveredSum_ -= gone.benefit;
        emitToggles_ -= gone.toggled;
    }
}

void QXFrameBudgetGenerator::quiesceEmitterFlushingRingReturning(bool returning) {
    std::deque<QXBudgetEntry> flushed;
    {
        UniqueMutexLock lock(mtx_);
        // The pause also ends a wait for an engine pair early. It is still set on return, so the
        // caller must clear it and notify cv_. Calling this on the emitter thread would wait for
        // itself.
        emitterPaused_ = true;
        cv_.notifyAll();
        while (emitterBusy_) cv_.wait(lock);
        const std::int64_t generation = liveGeneration();
        while (!ring_.empty()) {
            QXBudgetEntry entry = std::move(ring_.front());
            ring_.pop_front();
            // Frames of an older generation are released even when returning is true. The others
            // join returned_ in ring order.
            releaseEntryLocked(entry, returning && entry.generation == generation);
            flushed.push_back(std::move(entry));
        }
    }
    cv_.notifyAll();
    // What was not returned goes with `flushed`, outside the lock.
}

void QXFrameBudgetGenerator::releaseEntryLocked(QXBudgetEntry& entry, bool returning) {
    if (entry.midpoint) {
        entry.midpoint.reset();
        ++counters_.dropped;
    }
    if (returning && entry.frame) {
        returned_.push_back(QXBudgetReturned{std::move(entry.frame), entry.ptsUs, entry.generation});
        entry.frame.reset();
        returnedNonEmpty_ = true;
    }
    recycleEntryResourcesLocked(entry);
}

void QXFrameBudgetGenerator::recycleEntryResourcesLocked(QXBudgetEntry& entry) {
    // Limits each pool to the ring capacity plus 4, and to 65,536 at most: a capacity of 60 keeps
    // up to 64.
    const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(ringCapacity_ + 4, 1u << 16));
    if (entry.probeTexture && probePool_.size() < keep) probePool_.push_back(std::move(entry.probeTexture));
    // Results listed in blocksBeingRead_ stay out of the pool, since reusing them would overwrite
    // data during the read.
    const bool beingRead = entry.blockResults && std::find(blocksBeingRead_.begin(), blocksBeingRead_.end(),
                                                           entry.blockResults) != blocksBeingRead_.end();
    if (entry.blockResults && !beingRead && blockPool_.size() < keep)
        blockPool_.push_back(std::move(entry.blockResults));
    entry.probeTexture.reset();
    entry.blockResults.reset();
    entry.probeReady = false;
}

}  // namespace qx
