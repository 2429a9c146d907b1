/*
 * Counts auxiliary workers in one process-wide atomic and an optional counter per demuxer,
 * refusing a worker when either is full. Each successful admission needs exactly one release,
 * which AuxWorkerPlace ensures by owning the place and handing it on when moved.
 */
#include "io/AuxWorkerQuota.hpp"

#include "io/IoSwitches.hpp"
#include "platform/Log.hpp"

namespace qx {

namespace {

std::atomic<int> gAuxWorkers{0};

}  // namespace

int auxWorkersRunning() { return gAuxWorkers.load(); }

bool admitAuxWorker(const char* name, std::atomic<int>* demuxerCounter) {
    // Both places are taken first and judged by the counts before the increment: of two threads
    // racing at 15, one sees 15 and enters, the other sees 16 and undoes its increments.
    const int g = gAuxWorkers.fetch_add(1);
    const int d = demuxerCounter ? demuxerCounter->fetch_add(1) : -1;
    if (g < kAuxWorkersPerProcess && (!demuxerCounter || d < kAuxWorkersPerDemuxer)) return true;
    gAuxWorkers.fetch_sub(1);
    if (demuxerCounter) demuxerCounter->fetch_sub(1);
    if (qxDebugEnabled()) {
        platform::log::printf("[DemuxIO] 辅助 worker 拒绝启动（%s）：%s配额已满 (全局 %d/%d 本实例 %d/%d)\n", name,
                              g >= kAuxWorkersPerProcess ? "全局" : "实例", gAuxWorkers.load(), kAuxWorkersPerProcess,
                              demuxerCounter ? demuxerCounter->load() : -1, kAuxWorkersPerDemuxer);
    }
    return false;
}

void releaseAuxWorker(std::atomic<int>* demuxerCounter) {
    gAuxWorkers.fetch_sub(1);
    if (demuxerCounter) demuxerCounter->fetch_sub(1);
}

AuxWorkerPlace::AuxWorkerPlace(const char* name, std::shared_ptr<std::atomic<int>> demuxerCounter)
    : counter_(std::move(demuxerCounter)) {
    admitted_ = admitAuxWorker(name, counter_.get());
}

AuxWorkerPlace::AuxWorkerPlace(AuxWorkerPlace&& other) noexcept
    : counter_(std::move(other.counter_)), admitted_(other.admitted_) {
    // Otherwise both destructors would release the same place.
    other.admitted_ = false;
}

AuxWorkerPlace& AuxWorkerPlace::operator=(AuxWorkerPlace&& other) noexcept {
    if (this != &other) {
        reset();
        counter_ = std::move(other.counter_);
        admitted_ = other.admitted_;
        other.admitted_ = false;
    }
    return *this;
}

void AuxWorkerPlace::reset() {
    // The release must precede dropping the pointer, which may free the counter.
    if (admitted_) releaseAuxWorker(counter_.get());
    admitted_ = false;
    counter_.reset();
}

}  // namespace qx
