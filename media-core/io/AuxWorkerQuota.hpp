// The quota of auxiliary worker threads: the demuxer's keep-alive, scrub and
// index prefetch workers, the abandonable scans and the repairs' trial
// threads. A stalled network volume can keep any of them blocked in a read
// for a long time, so at most 16 run in the process and at most 4 for one
// demuxer; a worker past the cap is not started and its caller goes on
// without it (a scan answers that there is no evidence).
//
// Threads: every operation here is safe from any thread.
#pragma once

#include <atomic>
#include <memory>

namespace qx {

inline constexpr int kAuxWorkersPerProcess = 16;
inline constexpr int kAuxWorkersPerDemuxer = 4;

// The process-wide count of running auxiliary workers.
int auxWorkersRunning();

// Takes one place of the quota; demuxerCounter may be null (no per-demuxer
// limit). name goes into the refusal's debug line.
bool admitAuxWorker(const char* name, std::atomic<int>* demuxerCounter);
// Gives the place back (when the worker ends or was not started after all).
void releaseAuxWorker(std::atomic<int>* demuxerCounter);

// One admitted place, given back on destruction. Moves only.
class AuxWorkerPlace {
public:
    AuxWorkerPlace() = default;
    // Empty (admitted() false) when the quota refused.
    AuxWorkerPlace(const char* name, std::shared_ptr<std::atomic<int>> demuxerCounter);
    ~AuxWorkerPlace() { reset(); }
    AuxWorkerPlace(AuxWorkerPlace&& other) noexcept;
    AuxWorkerPlace& operator=(AuxWorkerPlace&& other) noexcept;
    AuxWorkerPlace(const AuxWorkerPlace&) = delete;
    AuxWorkerPlace& operator=(const AuxWorkerPlace&) = delete;
    bool admitted() const { return admitted_; }
    void reset();

private:
    std::shared_ptr<std::atomic<int>> counter_;
    bool admitted_ = false;
};

}  // namespace qx
