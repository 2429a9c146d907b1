// qx::DemuxSourceIO: the demuxer's source I/O. Which qx::LocalFileIO the
// format context reads through (and the libavformat I/O context over it), the
// local I/O of the file being opened, the abort flag every local I/O and
// reader shares, the open thread's system-call signal, the buffer flush asked
// for by another thread, and the following of growing files (the growth
// callbacks, the published growth state, the scan job of the stretches not
// written yet, the in-place reopens of a grown file).
//
// Threads and what crosses them:
// - The demux owner (the thread inside the demuxer's open, analyzeStreams,
//   readPacket or seekToUs) is the only thread that attaches, detaches and
//   swaps the local I/O and the I/O context. It replaces them under ioMutex_
//   for the readers of other threads and reads its own copy without the lock
//   (owned(), openingOnOwner(), avio). The owner-only growth fields below
//   (byteTimeMapCaptured, lastStructuralRefresh, growthReopens, growthReopenFailures,
//   growthReopenFailedUs, mp4BoxesWholeTo, streamMaxUs)
//   are never read by another thread.
// - Any thread: current() and opening() (a reference taken under ioMutex_),
//   the abort flag and its test, raiseAbort() and abortReaders(), the remote
//   volume flag, requestFlush(), the growth snapshot and current path (the
//   shared SourceGrowthPub), setGrowthYield() and pendingScanJob()
//   (growthMutex_). The two locks are never held together.
// - The local I/O's own reader thread ("qx.demux.io") belongs to the
//   LocalFileIO; the abort flag and the last-I/O time cell are shared with it
//   so none of them outlives what it points to.
#pragma once

#include "demux/LocalFileIO.hpp"
#include "demux/PendingScan.hpp"
#include "demux/ReaderChannel.hpp"
#include "demux/SourceGrowth.hpp"
#include "io/Patch.hpp"
#include "platform/ThreadSafety.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

struct AVIOContext;

namespace qx {

class DemuxSourceIO {
public:
    DemuxSourceIO();
    DemuxSourceIO(const DemuxSourceIO&) = delete;
    DemuxSourceIO& operator=(const DemuxSourceIO&) = delete;

    // --- abort (any thread) -----------------------------------------------------------
    bool aborted() const { return abort_->load(); }
    // The flag itself, shared with every local I/O, reader and worker.
    const std::shared_ptr<std::atomic<bool>>& abortFlag() const { return abort_; }
    // A test of the flag for the planners and scans.
    const std::function<bool()>& abortTest() const { return abortFn_; }
    // Raises the flag and interrupts the thread inside open in its system call.
    void raiseAbort();
    // Stops the reads and waits of the current local I/O and of the one being opened.
    void abortReaders();

    // --- the open and the owner's thread ------------------------------------------------
    // Demux owner, at the start of an open: the flag is lowered, the calling
    // thread recorded as the open's and the owner's, a flush asked for the
    // closed context forgotten, and the thread made reachable by raiseAbort.
    void beginOpen();
    // The open ended (every way out): the local I/O being opened stops being
    // the opening source and the open thread is forgotten.
    void endOpen();
    bool onOpenThread() const { return openThread_.load() == std::this_thread::get_id(); }
    bool openRunning() const { return openThread_.load() != std::thread::id(); }
    bool onOwnerThread() const { return ownerThread_.load() == std::this_thread::get_id(); }
    // Called by every owner entry: records the owner's thread; true when
    // another thread asked for a flush of libavformat's buffer the owner has
    // to make now.
    bool enterOwner() {
        ownerThread_.store(std::this_thread::get_id());
        return avioFlushPending_.exchange(false);
    }
    // A flush of libavformat's buffer after new patches: true when the caller
    // is the owner and flushes at once; otherwise the owner flushes at its
    // next entry (the buffer is the owner's alone).
    bool requestFlush() {
        const bool owner = onOwnerThread();
        avioFlushPending_.store(!owner);
        return owner;
    }

    // --- the local I/O -------------------------------------------------------------------
    // Demux owner: opens path (or duplicates previous's descriptor, refusing
    // a file that changed), makes its local I/O with patches laid over and
    // deliveryWatch told of every delivery, and the I/O context over it; the
    // local I/O becomes current. False with lastAttachError() set.
    bool attach(const std::string& path, const std::shared_ptr<LocalFileIO>& previous,
                const qxresil::PatchList& patches,
                std::function<void(std::int64_t, const std::uint8_t*, int)> deliveryWatch);
    // Demux owner: frees the I/O context and detaches the current local I/O.
    void detach();
    // Frees an I/O context a local I/O made, with its buffer; null after.
    static void freeAvioContext(AVIOContext*& avio);
    // Any thread: the current local I/O (null when none).
    std::shared_ptr<LocalFileIO> current() const {
        platform::MutexLock lock(ioMutex_);
        return localIO_;
    }
    // Demux owner: its own view of the current local I/O, without the lock.
    const std::shared_ptr<LocalFileIO>& owned() const NO_THREAD_SAFETY_ANALYSIS { return localIO_; }
    // Demux owner: replaces (or with null withdraws) the current local I/O.
    void setCurrent(std::shared_ptr<LocalFileIO> io) {
        platform::MutexLock lock(ioMutex_);
        localIO_ = std::move(io);
    }
    // Any thread: the local I/O of the file being opened (null outside an open).
    std::shared_ptr<LocalFileIO> opening() const {
        platform::MutexLock lock(ioMutex_);
        return openingIO_;
    }
    const std::shared_ptr<LocalFileIO>& openingOnOwner() const NO_THREAD_SAFETY_ANALYSIS { return openingIO_; }
    // Demux owner, inside an open: the current local I/O becomes the opening source.
    void markCurrentOpening();
    // Demux owner, at close: the local I/O being opened stops being the opening source.
    void endOpeningSource();
    // The libavformat I/O context over the current local I/O (demux owner).
    AVIOContext* avio = nullptr;
    // Why the last attach failed (minus errno, or AVERROR(EINVAL) for a file
    // that is not a regular file); 0 after a successful attach.
    int lastAttachError() const { return lastAttachError_; }
    bool remoteVolume() const { return remoteVolume_.load(); }
    void setRemoteVolume(bool remote) { remoteVolume_.store(remote); }
    std::int64_t fileSizeBytes() const;
    IoStats ioStats() const;
    // Monotonic microseconds of the last read, shared with each local I/O and the keep-alive worker.
    const std::shared_ptr<std::atomic<std::int64_t>>& lastIoCell() const { return lastIoUs_; }

    // --- growing files ---------------------------------------------------------------------
    // Installed by the player core: true when a wait for a growing file
    // should end. Every local I/O attached later asks it.
    void setGrowthYield(std::function<bool()> yield) {
        platform::MutexLock lock(growthMutex_);
        growthYield_ = std::make_shared<const std::function<bool()>>(std::move(yield));
    }
    // The published growth state of the current source, and its current path. Any thread.
    SourceGrowthSnapshot growthState() const;
    std::string currentPath() const { return growthPub_->currentPath(); }
    SourceGrowthPub& growthPub() const { return *growthPub_; }
    // The scan job of the not yet written stretches, its path following the
    // source (fallbackPath until the source names one). Any thread.
    std::shared_ptr<PendingScanJob> pendingScanJob(const std::string& fallbackPath);
    // The job as it stands (null before the first attach). Any thread.
    std::shared_ptr<PendingScanJob> currentScanJob() const {
        platform::MutexLock lock(growthMutex_);
        return pendingScanJob_;
    }
    // Demux owner: the byte-to-time map was handed to the current scan job.
    bool byteTimeMapCaptured = false;
    // (read position, file size, modification time ns) at the last reopen of
    // a grown file: the same state is never reopened twice (demux owner).
    struct StructuralRefresh {
        std::int64_t position = -1, size = -1, mtimeNs = 0;
        bool operator==(const StructuralRefresh&) const = default;
    };
    StructuralRefresh lastStructuralRefresh;
    // In-place reopens made because a growing file passed the container's end (demux owner).
    int growthReopens = 0;
    // Those that failed in a row since the last one that succeeded, and when
    // the latest failed (uptime µs): the next try waits longer each time (demux owner).
    int growthReopenFailures = 0;
    std::int64_t growthReopenFailedUs = 0;
    // Where the top-level boxes of a growing MP4 are known whole up to (demux owner).
    std::int64_t mp4BoxesWholeTo = 0;
    // The latest time delivered per stream since the last seek: a reopen of a
    // grown file resumes after it (decode order is not time order). Demux owner.
    void noteDelivered(std::size_t stream, std::int64_t us) {
        if (streamMaxUs_.size() <= stream) streamMaxUs_.resize(stream + 1, -1);
        if (us > streamMaxUs_[stream]) streamMaxUs_[stream] = us;
    }
    void forgetDelivered() { streamMaxUs_.clear(); }
    // Where a reopen of the grown file resumes: after the latest picture of
    // videoIndex, else after the latest packet of any stream; -1 nothing delivered.
    std::int64_t growthResumeUs(int videoIndex) const;

private:
    // A fresh scan job for a newly attached source; the old one is cancelled.
    void renewPendingScanJob();

    mutable platform::Mutex ioMutex_;
    std::shared_ptr<LocalFileIO> localIO_ GUARDED_BY(ioMutex_);
    std::shared_ptr<LocalFileIO> openingIO_ GUARDED_BY(ioMutex_);
    std::atomic<bool> remoteVolume_{false};
    int lastAttachError_ = 0;  // demux owner

    const std::shared_ptr<std::atomic<bool>> abort_ = std::make_shared<std::atomic<bool>>(false);
    const std::function<bool()> abortFn_;
    std::atomic<std::thread::id> openThread_{};
    PreadSignal openThreadSignal_;  // the thread running open, for SIGUSR2
    // The thread that last entered an owner entry, and a buffer flush asked
    // for by another thread that the owner still has to make.
    std::atomic<std::thread::id> ownerThread_{};
    std::atomic<bool> avioFlushPending_{false};

    mutable platform::Mutex growthMutex_;
    std::shared_ptr<const std::function<bool()>> growthYield_ GUARDED_BY(growthMutex_);
    const std::shared_ptr<std::atomic<std::int64_t>> lastIoUs_ = std::make_shared<std::atomic<std::int64_t>>(0);
    const std::shared_ptr<SourceGrowthPub> growthPub_ = std::make_shared<SourceGrowthPub>();
    std::shared_ptr<PendingScanJob> pendingScanJob_ GUARDED_BY(growthMutex_);
    std::vector<std::int64_t> streamMaxUs_;  // demux owner
};

}  // namespace qx
