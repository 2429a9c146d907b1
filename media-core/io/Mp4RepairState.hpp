// The MP4 read-time repairs' state for one open file, kept by the demuxer and
// reset at every open: how often the whole-table sample-table planner ran,
// and the byte ranges already handed to the window planner (a range is never
// tried twice, whatever came of it). The demuxer's own counters bound the
// attempts and the successful repairs. It also holds the slot of the
// composition-offset trial that runs beside playback, and the fragment anchor
// checks' index and progress, and what the picture parameter set entropy
// repair decided.
#pragma once

#include "io/Fmp4FragmentCheckState.hpp"
#include "io/Patch.hpp"

#include "platform/ThreadSafety.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qxresil {

// The whole-table planner reads the complete movie box: it runs on the
// first two sample-table attempts of an open file only.
inline constexpr int kMp4WholeTableRunsMax = 2;

// One composition-offset trial, shared by the demuxer and the trial thread.
// The thread writes accepted, patches and evidence before it sets done; the
// demuxer reads them only after it saw done (acquire). cancel stops the thread
// at its next interrupt test, and then its result is dropped.
//
// The window the trial judges (its stream and the file offsets of its
// samples, sorted) and how long the read path may hold its packets back are
// set before the thread starts and never change after.
struct Mp4CttsTrial {
    std::atomic<bool> done{false};
    std::atomic<bool> cancel{false};
    bool accepted = false;
    PatchList patches;
    std::string evidence;

    std::int32_t streamIndex = -1;
    std::vector<std::int64_t> windowOffsets;
    std::int64_t holdUntilUs = 0;  // monotonic microseconds

    bool inWindow(std::int32_t stream, std::int64_t pos) const {
        return stream == streamIndex && pos >= 0 &&
               std::binary_search(windowOffsets.begin(), windowOffsets.end(), pos);
    }
    // The thread's last step: done, and a wake-up for a read waiting on it.
    void finish() EXCLUDES(doneMutex_) {
        {
            const platform::MutexLock lock(doneMutex_);
            done.store(true, std::memory_order_seq_cst);
        }
        doneCv_.notifyAll();
    }
    // Waits at most `micros` for finish(); true when the trial is done.
    bool waitFinished(std::int64_t micros) const EXCLUDES(doneMutex_) {
        platform::UniqueMutexLock lock(doneMutex_);
        return doneCv_.waitFor(lock, std::chrono::microseconds(micros),
                               [this] { return done.load(std::memory_order_acquire); });
    }

private:
    // Guards no data (done is atomic): it only orders finish()'s wake-up
    // against a waiter going to sleep, so the wake-up is never lost.
    mutable platform::Mutex doneMutex_;
    mutable platform::ConditionVariable doneCv_;
};

// The demuxer's one trial slot (used on the demux owner's thread only). A
// trial leaving the slot any way but taken, by a new trial, a reset of the
// state or the demuxer's close, is cancelled.
class Mp4CttsTrialSlot {
public:
    Mp4CttsTrialSlot() = default;
    Mp4CttsTrialSlot(const Mp4CttsTrialSlot&) = delete;
    Mp4CttsTrialSlot& operator=(const Mp4CttsTrialSlot&) = delete;
    Mp4CttsTrialSlot(Mp4CttsTrialSlot&& other) noexcept : trial_(std::move(other.trial_)) {}
    Mp4CttsTrialSlot& operator=(Mp4CttsTrialSlot&& other) noexcept {
        if (this != &other) {
            cancel();
            trial_ = std::move(other.trial_);
        }
        return *this;
    }
    ~Mp4CttsTrialSlot() { cancel(); }

    void put(std::shared_ptr<Mp4CttsTrial> trial) {
        cancel();
        trial_ = std::move(trial);
    }
    // The trial when it has finished (the slot is then empty), else null.
    std::shared_ptr<Mp4CttsTrial> takeIfDone() {
        if (!trial_ || !trial_->done.load(std::memory_order_acquire)) return nullptr;
        return std::exchange(trial_, nullptr);
    }
    void cancel() {
        if (trial_) trial_->cancel.store(true, std::memory_order_release);
        trial_.reset();
    }
    bool empty() const { return !trial_; }
    // The trial in the slot (null when empty), for a look at its flags.
    std::shared_ptr<const Mp4CttsTrial> current() const { return trial_; }
    bool finished() const { return trial_ && trial_->done.load(std::memory_order_acquire); }

private:
    std::shared_ptr<Mp4CttsTrial> trial_;
};

// What the H.264 picture parameter set entropy repair decided for the open
// file: which picture parameter set (its id) and which stored byte the trials
// found damaged, and the byte laid over it. Only the same pair is corrected
// again without a trial.
struct PpsEntropyDecision {
    bool decided = false;
    std::uint32_t ppsId = 0;
    std::uint8_t inBandByte = 0;
    std::uint8_t avccByte = 0;
};

struct Mp4RepairState {
    int wholeTableRuns = 0;
    PpsEntropyDecision ppsEntropy;
    std::vector<std::pair<std::int64_t, std::int64_t>> triedWindows;  // [from, to], one per attempt at most
    Mp4CttsTrialSlot cttsTrial;
    Fmp4FragmentCheckState fragments;  // the per-packet fragment anchor checks

    bool windowTried(std::int64_t pos) const {
        for (const auto& [from, to] : triedWindows)
            if (pos >= from && pos <= to) return true;
        return false;
    }
};

}  // namespace qxresil
