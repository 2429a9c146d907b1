// The targets a seek hands to the pipeline threads.
//
// QXSeekTargetUs: a plain atomic microsecond target (-1 none), read by any thread.
// QXConsumableSeekTargetUs: the audio trim target of a seek, written on the main
// thread (or by a session start) and consumed once by the audio thread; the
// sequence number tells the consumer a newer target replaced the one it saw.
// QXLandingTrimTargetUs: a time recorded for one seek generation (where the
// audio of a coarse seek starts, the landing keyframe); a reader ignores a
// value of another generation.
#pragma once

#include "platform/ThreadSafety.hpp"

#include <atomic>
#include <cstdint>

namespace qx {

using QXSeekTargetUs = std::atomic<std::int64_t>;

class QXConsumableSeekTargetUs {
public:
    struct Value {
        std::int64_t us = -1;
        std::uint64_t seq = 0;
    };
    // Replaces the target; a negative one leaves nothing pending.
    void set(std::int64_t us) {
        platform::MutexLock lock(mtx_);
        us_ = us;
        ++seq_;
        pending_.store(us >= 0);
    }
    void clear() { set(-1); }
    bool pending() const { return pending_.load(); }
    Value peek() const {
        platform::MutexLock lock(mtx_);
        return {us_, seq_};
    }
    // Takes the pending target once; none (us -1) when nothing is pending.
    Value consume() {
        platform::MutexLock lock(mtx_);
        if (!pending_.load()) return {-1, seq_};
        pending_.store(false);
        return {us_, seq_};
    }
    // Consumes only when the target is still the one of sequence seq.
    bool consumeIfSequence(std::uint64_t seq) {
        platform::MutexLock lock(mtx_);
        if (seq != seq_ || !pending_.load()) return false;
        pending_.store(false);
        return true;
    }

private:
    mutable platform::Mutex mtx_;
    std::int64_t us_ GUARDED_BY(mtx_) = -1;
    std::uint64_t seq_ GUARDED_BY(mtx_) = 0;
    std::atomic<bool> pending_{false};
};

class QXLandingTrimTargetUs {
public:
    void set(std::int64_t us, std::int64_t generation) {
        platform::MutexLock lock(mtx_);
        us_ = us;
        gen_ = generation;
    }
    void clear() { set(-1, -1); }
    // The time recorded for generation, or -1.
    std::int64_t forGeneration(std::int64_t generation) const {
        platform::MutexLock lock(mtx_);
        return gen_ == generation ? us_ : -1;
    }

private:
    mutable platform::Mutex mtx_;
    std::int64_t us_ GUARDED_BY(mtx_) = -1;
    std::int64_t gen_ GUARDED_BY(mtx_) = -1;
};

}  // namespace qx
