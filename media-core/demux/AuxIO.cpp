#include "demux/AuxIO.hpp"

#include "demux/WakeSignal.hpp"
#include "io/IoSwitches.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <thread>

namespace qx {

namespace {

std::atomic<int> gAuxWorkers{0};

// Sends SIGUSR2 when the worker is still inside its read; true when sent.
bool signalIfInIo(AuxIOCancelToken& token) {
    std::lock_guard lock(token.signalMutex);
    if (!token.inIo.load()) return false;
    pthread_kill(token.ioThread.load(), SIGUSR2);
    return true;
}

}  // namespace

void qxStopAuxWorker(const std::shared_ptr<AuxIOCancelToken>& token) {
    if (!token) return;
    qxInstallWakeSignal();
    token->stop.store(true);
    { std::lock_guard lock(token->mutex); }
    token->cv.notify_all();
    if (!token->inIo.load()) return;
    try {
        std::thread([token] {
            for (int i = 0; i < 4; ++i) {
                if (!signalIfInIo(*token)) return;
                qxSleepUs(50000);
            }
        }).detach();
    } catch (const std::system_error&) {
        // No kicker: one signal now; the worker re-checks stop after it.
        signalIfInIo(*token);
    }
}

ssize_t qxTokenPread(AuxIOCancelToken& token, int fd, void* buffer, std::size_t length, std::int64_t offset) {
    {
        std::lock_guard lock(token.signalMutex);
        token.ioThread.store(pthread_self());
        token.inIo.store(true);
    }
    ssize_t n = -1;
    int err = EINTR;
    while (!token.stop.load()) {
        n = ::pread(fd, buffer, length, offset);
        err = errno;
        if (!(n < 0 && err == EINTR)) break;
    }
    if (token.stop.load() && n < 0) err = EINTR;
    {
        std::lock_guard lock(token.signalMutex);
        token.inIo.store(false);
    }
    errno = err;
    return n;
}

int auxWorkersRunning() { return gAuxWorkers.load(); }

bool admitAuxWorker(const char* name, std::atomic<int>* demuxerCounter) {
    const int g = gAuxWorkers.fetch_add(1);
    const int d = demuxerCounter ? demuxerCounter->fetch_add(1) : -1;
    if (g < kAuxWorkersPerProcess && (!demuxerCounter || d < kAuxWorkersPerDemuxer)) return true;
    gAuxWorkers.fetch_sub(1);
    if (demuxerCounter) demuxerCounter->fetch_sub(1);
    if (qxDebugEnabled()) {
        std::fprintf(stderr, "[DemuxIO] 辅助 worker 拒绝启动（%s）：%s配额已满 (全局 %d/%d 本实例 %d/%d)\n", name,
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
    if (admitted_) releaseAuxWorker(counter_.get());
    admitted_ = false;
    counter_.reset();
}

}  // namespace qx
