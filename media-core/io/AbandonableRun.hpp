// qx::qxRunAbandonable: runs one bounded read job on a short-lived detached
// thread and waits for it in 50 ms slices, so that the waiting thread (the
// demuxer's, or the player core's decode and audio threads) never hangs on a
// stalled volume: as soon as giveUp answers true (the source is aborted or
// closed) the waiter walks away with no answer and the job finishes on its
// own, seeing its `abandoned` flag set.
//
// Each job holds a place of the auxiliary worker quota (io/AuxWorkerQuota.hpp)
// from its start to its end, abandoned or not: on a stalled volume blocked
// jobs pile up no further than the quota, and a job past the cap is never
// started: its caller gets "no answer" at once.
//
// Lifetimes: the job owns its captures (readers, the local I/O reference);
// the slot between waiter and job is shared and dies with the last of them.
// The job must never touch the waiter's objects.
#pragma once

#include "io/AuxWorkerQuota.hpp"
#include "io/IoSwitches.hpp"
#include "platform/NamedThread.hpp"
#include "platform/ThreadSafety.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace qx {

// How long the waiter sleeps before it looks at giveUp again.
inline constexpr std::chrono::milliseconds kAbandonableWaitSlice{50};

// True when job finished and its result is in *out; false when giveUp ended
// the wait first, the quota had no place (demuxerWorkers: the per-demuxer
// count, null for none) or no thread could be started. The thread is named
// threadName and keeps the caller's nice value (its class). In debug mode
// QX_IO_STALL_AUX delays the job, which makes abandonment observable.
template <class Result>
bool qxRunAbandonable(const char* threadName, std::shared_ptr<std::atomic<int>> demuxerWorkers,
                      const std::function<bool()>& giveUp,
                      std::function<Result(const std::atomic<bool>& abandoned)> job, Result* out) {
    struct Slot {
        std::atomic<bool> abandoned{false};
        platform::Mutex mutex;
        platform::ConditionVariable cv;
        bool done GUARDED_BY(mutex) = false;
        Result result GUARDED_BY(mutex){};
    };
    if (!job || !out) return false;
    if (giveUp && giveUp()) return false;
    const char* label = threadName ? threadName : "qx.scan";
    AuxWorkerPlace place(label, std::move(demuxerWorkers));
    if (!place.admitted()) return false;
    auto slot = std::make_shared<Slot>();
    try {
        std::thread([slot, job = std::move(job), name = std::string(label), place = std::move(place)]() mutable {
            platform::thread::setCurrentName(name);
            if (qxDebugEnabled() && qxAuxStallMs() > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(qxAuxStallMs()));
            Result result = job(slot->abandoned);
            {
                platform::MutexLock lock(slot->mutex);
                slot->result = std::move(result);
                slot->done = true;
            }
            slot->cv.notifyAll();
            place.reset();
        }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    platform::UniqueMutexLock lock(slot->mutex);
    while (!slot->done) {
        if (giveUp && giveUp()) {
            slot->abandoned.store(true);
            return false;
        }
        slot->cv.waitFor(lock, kAbandonableWaitSlice);
    }
    *out = std::move(slot->result);
    return true;
}

}  // namespace qx
