// qx::LocalFileIO: the shared object behind every read of a local media file.
// It holds the descriptor (through its reader channel), the identity of the
// file, the repair patch overlay with the readable end it implies, three
// read-ahead slots, the statistics and the abort state, and serves libavformat
// through the AVIO read and seek callbacks.
//
// Ownership: shared by the demuxer (current local I/O and opening source), by
// positional readers and source views. The reader thread shares only the
// channel, never this object.
//
// Threads: the AVIO callbacks (avioRead, avioSeek) run on the thread that
// drives the format context and are not reentrant; `position`, the slots, the
// cut ranges and the noise watch belong to that thread. readAt, sourceUnchanged,
// the statistics getters, installOverlay, requestAbort and detach are safe from
// any thread.
#pragma once

#include "demux/IoBuffer.hpp"
#include "demux/PlanCachedReader.hpp"
#include "demux/ReaderChannel.hpp"
#include "demux/SourceGrowth.hpp"
#include "io/IoSwitches.hpp"
#include "io/Patch.hpp"
#include "io/PatchOverlay.hpp"
#include "platform/ThreadSafety.hpp"

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qx {

struct IoStats {
    std::uint64_t readCount = 0;  // reads served from the file (not from a slot)
    std::uint64_t byteCount = 0;  // bytes of those reads
    std::uint64_t ioMicros = 0;   // microseconds spent in them
    std::uint64_t jumpCount = 0;  // seeks that left all slots
};

class LocalFileIO {
public:
    // Identity of the file as adopted at attach.
    struct Identity {
        std::int64_t size = 0;
        dev_t device = 0;
        std::uint64_t inode = 0;
        std::int64_t mtimeSec = 0;
        std::int64_t mtimeNsec = 0;
        static Identity of(const struct stat& st);
    };

    // Takes ownership of fd (a regular file). abortFlag is the owning demuxer's.
    LocalFileIO(int fd, const Identity& identity, std::shared_ptr<const std::atomic<bool>> abortFlag);
    ~LocalFileIO();
    LocalFileIO(const LocalFileIO&) = delete;
    LocalFileIO& operator=(const LocalFileIO&) = delete;

    int fd() const { return channel_->fd(); }
    Identity identity() const;
    std::int64_t size() const;
    std::int64_t logicalEnd() const;

    // Whether the file behind the descriptor is still the one attached.
    bool sourceUnchanged() const;

    // --- overlay -------------------------------------------------------------
    // The installed patches (an immutable snapshot; null when none).
    qxresil::SharedPatchList overlay() const;
    // The same snapshot with its interval index, for readers that lay it.
    qxresil::SharedPatchOverlay patchOverlay() const;
    // Replaces the overlay with `patches`, raises the readable end to the end of
    // every usable patch and counts a new overlay generation.
    void installOverlay(qxresil::SharedPatchList patches);
    // Adds `patches` after the installed ones (they win where they overlap):
    // the new list is built and swapped under one lock, so installers on
    // several threads never lose each other's patches. Lists already shared
    // with readers are never edited. Every call counts a generation, an empty
    // one included. With `checkSource`, an abort or a changed file seen under
    // the lock just before the swap leaves everything as it was. False when
    // nothing changed (refused, or memory ran out).
    bool addPatches(const qxresil::PatchList& patches, bool checkSource = false);
    std::int64_t overlayGeneration() const { return overlayGeneration_.load(); }

    // --- reading ---------------------------------------------------------------
    // AVIO callbacks; opaque is the LocalFileIO.
    static int avioRead(void* opaque, std::uint8_t* buffer, int length);
    static std::int64_t avioSeek(void* opaque, std::int64_t offset, int whence);

    // Positional read for auxiliary readers: bytes read (short only at end of
    // file), 0 for length 0, AVERROR(EINVAL) for bad arguments, AVERROR_EXIT
    // when aborted, else minus errno.
    std::int64_t readAt(std::int64_t offset, std::uint8_t* buffer, std::uint64_t length, bool keepBounceBuffer);
    // The stored bytes [offset, offset + length) when one read slot holds them
    // all (what the AVIO reads just fetched): length, else -1. The slots are the
    // AVIO reader's own: only the thread reading through this object's AVIO
    // callbacks may call it.
    std::int64_t copyFromReadSlots(std::int64_t offset, std::uint8_t* buffer, std::uint64_t length) const;
    // A positional read of the stored bytes by the thread reading through the
    // AVIO callbacks (the read-time checks): from the read slots, after
    // settling a read-ahead in flight that holds the bytes; otherwise, on a
    // local volume, read on this thread as the AVIO reads are, so the checks
    // neither hand reads to the reader thread nor start it for a file at rest.
    // Same results as readAt; kNotServed (a network volume's miss, an injected
    // stall) leaves the read to readAt.
    static constexpr std::int64_t kNotServed = INT64_MIN;
    std::int64_t readOnAvioThread(std::int64_t offset, std::uint8_t* buffer, std::uint64_t length);
    // Whether bytes libavformat's buffer holds from this object's AVIO reads
    // are the stored bytes of [offset, offset + length): no patch was ever
    // laid over this source, the range lies within the physical file, bytes
    // a writer may still change are not kept, and no AVIO read is filling the
    // buffer right now. The thread reading through the AVIO callbacks only.
    bool avioBytesAreStored(std::int64_t offset, std::uint64_t length) const;
    // Positional reads of the reading thread's checks served from
    // libavformat's buffer, and those that read the file.
    std::uint64_t checkReadsFromAvioBuffer() const { return checkReadsFromAvio_.load(std::memory_order_relaxed); }
    std::uint64_t checkReadsFromFile() const { return checkReadsFromFile_.load(std::memory_order_relaxed); }
    void noteCheckReadFromAvioBuffer() { checkReadsFromAvio_.fetch_add(1, std::memory_order_relaxed); }

    // The block cache of the planners' reads outside an open (any thread): it
    // lives as long as this open source, so the planner calls of one session
    // share it.
    PlanBlockCache& planCache() { return planCache_; }
    // Frees the positional reads' bounce buffer and the planners' block cache
    // once the stream has ended; both are made again on demand.
    void releaseScratch();
    // Reads handed to the reader thread so far (positional reads and slot fills).
    std::uint64_t readerHandoffs() const { return channel_->handoffCount(); }
    // AVIO reads that went straight into libavformat's buffer (no slot, no copy).
    std::uint64_t directReads() const { return directReads_.load(std::memory_order_relaxed); }
    // Bytes copied out of the read slots into libavformat's buffer so far.
    std::uint64_t slotCopyBytes() const { return slotCopyBytes_.load(std::memory_order_relaxed); }

    // Size of the slot buffers; raised to the AVIO buffer size when larger.
    void setSlotCapacity(int bytes);
    int slotCapacity() const { return slotCapacity_; }

    // Lets reads go through the reader thread "qx.demux.io", which starts with
    // the first read that needs it (a network volume, an injected stall, a
    // positional read); until then local reads run inline. Always true: a
    // thread that cannot be started later is logged there and reads stay inline.
    bool startReaderThread() {
        channel_->startReader();
        return true;
    }
    bool workerMode() const { return channel_->workerMode(); }
    // The reader thread has been started (it may have ended since).
    bool readerThreadStarted() const { return channel_->readerStarted(); }

    // --- state -----------------------------------------------------------------
    IoStats stats() const;
    std::uint64_t readErrors() const { return readErrors_.load(); }
    std::atomic<bool> attached{true};
    std::atomic<bool> openingSource{false};
    bool abortRequested() const { return channel_->abortRequested(); }
    bool inPread() const { return channel_->signal()->inPread(); }
    // Abort: stops reads and waits, interrupts a read in progress.
    void requestAbort() {
        channel_->requestAbort();
        wakeSourceWaits();
    }
    // Detach from the demuxer: aborts and ends the reader thread.
    void detach();

    bool remoteVolume = false;  // set at attach, before any read
    bool localVolume = true;
    bool debugLog = false;
    // Monotonic microseconds of the last AVIO read, shared with the demuxer.
    std::shared_ptr<std::atomic<std::int64_t>> lastIoCell;

    // Read-path state owned by the thread driving the format context.
    std::int64_t position = 0;
    // Reads end here (-1: no limit): a grown file parsed again is parsed as
    // it stood when its size was taken, not with what a writer adds meanwhile.
    std::int64_t readLimit = -1;
    std::vector<std::pair<std::int64_t, std::int64_t>> cutRanges;  // read as end of file; sorted by start
    std::int64_t cutHitPos = -1;
    bool truncationWatch = false;
    // A size asked at the write front of a growing file waits for the writer
    // as a read there would. Matroska skips small elements (a Cluster's
    // CRC-32) by the size, and a size cut inside one reads as a broken
    // element, which loses that Cluster.
    bool sizeWaitsAtWriteFront = false;
    std::int64_t bytesSincePacket = 0;
    std::int64_t truncationPos = -1;
    // Told of every delivery to the format context: its file offset and the
    // bytes as delivered (patches laid). Set before the first read.
    std::function<void(std::int64_t offset, const std::uint8_t* data, int length)> deliveryWatch;

    // Packet-read flags shared with the growth waits: a packet read is in
    // progress; a growth wait gave way to the player core; a read outside a
    // packet read met zeros and answered end of file.
    std::atomic<bool> inPacketRead{false};
    std::atomic<bool> yielded{false};
    std::atomic<bool> zeroEof{false};

    // --- growth following (LocalFileIOGrowth.cpp) ---------------------------------
    // Whether the file is still being written and how reads treat its end and
    // its zero-filled stretches. The history belongs to the thread driving the
    // format context; the mode is atomic because any thread may ask whether
    // the source is unchanged.
    struct GrowthHistory {
        std::int64_t baselineSize = 0;
        std::int64_t baselineMtimeNs = 0;
        std::int64_t lastChangeUs = 0;  // when the size or modification time last changed
        std::int64_t lastSeenSize = 0;
        std::int64_t lastSeenMtimeNs = 0;
        std::int64_t lastStatUs = 0;
        std::int64_t nextGrowthCheckUs = 0;  // mode 0: no write-front decision before this
        bool openHint = false;  // modified less than 600 s before the open, or a partial-download name
        std::string currentPath;
        std::int32_t writerState = kWriterUnknown;
        std::int64_t writerCheckUs = 0;
        std::int64_t graceStartUs = 0;
        std::int64_t lastPathCheckUs = 0;
        bool nameHint = false;
        bool downloadHint = false;  // nameHint was seen at least once
        std::int64_t holeStart = -1, holeEnd = -1;  // zeros accepted as genuine
        std::int32_t verifyFailures = 0;
        std::vector<std::pair<std::int64_t, std::int64_t>> verifiedRanges;  // sorted, merged
        std::int64_t openWallNs = 0;
        std::int64_t openMonoUs = 0;
        std::int64_t freshStart = -1, freshEnd = -1;  // where a waited-for hole filled
        std::int64_t holeProbeLength = 16 * 1024;
    };
    int growthMode() const { return growthMode_.load(); }
    // Stores the mode and publishes it.
    void setGrowthMode(std::uint8_t mode);
    GrowthHistory growth;
    std::atomic<bool> sparseDownload{false};  // a downloader fills holes; zeros are waited for
    std::shared_ptr<SourceGrowthPub> growthPub;
    std::shared_ptr<const std::function<bool()>> growthYield;
    std::string openedPath;  // the path given at attach; set before the I/O is published, never after

    // A new source: the baseline from the attach-time status, and the
    // published state reset.
    void startGrowthBaseline(const struct stat& st);
    // Reopening the same file: the mode and the whole history carry over.
    void copyGrowthFrom(const LocalFileIO& previous);

    // The status query of the read-time checks (never through the reader
    // thread: a status call does not block on a local volume).
    struct StatProbe {
        bool ok = false;  // false: the query failed (err says why)
        int err = 0;
        struct stat st {};
        bool pathWanted = false;
        std::string path;  // empty unless wanted
        bool partialHint = false;
    };
    StatProbe probeSourceStat(bool wantPath);
    void noteSourceStat(const StatProbe& probe, std::int64_t nowUs);
    void adoptGrownSize(const struct stat& st);
    // 1 when [p, p + n) (at most 16 KiB of it) still reads as zeros, 0 when not
    // or nothing could be read, negative when the read failed.
    int stillZeroAt(std::int64_t p, std::int64_t n);
    std::int32_t writerStateThrottled(std::int64_t nowUs);
    // p = -1: the write front. 1 read again, 0 deliver, AVERROR_EOF yielded,
    // AVERROR_EXIT aborted.
    int waitForGrowth(std::int64_t p, std::int64_t n);
    bool isSparseHole(std::int64_t x, std::int64_t m) const;
    static int classifyZeroRuns(const std::uint8_t* b, std::int64_t l, std::int64_t s);
    // Sleeps on sourceCv until `us` have passed on the uptime clock; false when aborted.
    bool sleepSource(std::int64_t us) EXCLUDES(sourceMutex);
    // Wakes every sleep on sourceCv so it re-checks its abort flags.
    void wakeSourceWaits() EXCLUDES(sourceMutex);
    // Guards no data: orders a wake-up against the source sleeps (whose
    // conditions are the abort flags and the clock).
    platform::Mutex sourceMutex;
    platform::ConditionVariable sourceCv;

private:
    struct Slot {
        IoBufferRef buffer;
        std::int64_t offset = 0;
        std::int32_t length = 0;  // 0 = empty
        std::int64_t stamp = 0;
        bool readAhead = false;  // filled ahead of need and not consumed yet
    };

    bool sourceUnchangedLocked() const REQUIRES(sizeMutex_);
    int readFromFile(std::uint8_t* buffer, int length);
    // One attempt; kReadAgain asks for the whole read again.
    int readFromFileOnce(std::uint8_t* buffer, int length);
    static constexpr int kReadAgain = 1 << 30;
    // Growth hooks of the read path (LocalFileIOGrowth.cpp).
    int readTimeSourceCheck();
    bool zeroScanApplies() const;
    std::int64_t scanZeroRuns(std::int64_t s, const std::uint8_t* b, std::int64_t n);
    std::int64_t probeZeroTail(std::int64_t n, std::int64_t s);
    bool holeConfirmed(std::int64_t x, std::int64_t m) const;
    // The confirmation re-reads of fresh data: 0 deliver, -2 read again, else AVERROR_EXIT.
    int confirmFreshData(std::int64_t s, const std::uint8_t* b, std::int64_t l);
    void endWait(std::int64_t waitBeganUs);
    bool bytesAreKeepable() const;
    std::atomic<std::uint8_t> growthMode_{0};
    bool slotsUsable() const;
    // Owner-thread counters of the checks' reads (see checkReadsFromAvioBuffer).
    std::atomic<std::uint64_t> checkReadsFromAvio_{0};
    std::atomic<std::uint64_t> checkReadsFromFile_{0};
    // An AVIO read is in progress: libavformat's buffer may be mid-fill.
    bool avioReading_ = false;
    int chooseSlot() const;
    int chooseReadAheadSlot(int current) const;
    bool settleReadAhead();
    void postReadAhead(int current, std::int64_t length);
    void dropStaleSlots(int keep);
    void countDelivered(std::int64_t n);
    std::int64_t stallPreSleepUs();
    ReadResult readFile(std::int64_t offset, std::uint8_t* target, const IoBufferRef& owned, std::int64_t length,
                        std::int64_t preSleepUs);

    const std::shared_ptr<ReaderChannel> channel_;
    const std::shared_ptr<const std::atomic<bool>> abortFlag_;
    bool aborted() const { return channel_->aborted(); }

    mutable platform::Mutex sizeMutex_;
    Identity identity_ GUARDED_BY(sizeMutex_);
    std::int64_t logicalEnd_ GUARDED_BY(sizeMutex_) = 0;
    qxresil::SharedPatchOverlay overlay_ GUARDED_BY(sizeMutex_);
    std::atomic<std::int64_t> overlayGeneration_{0};

    int slotCapacity_ = 1 << 20;
    std::array<Slot, 3> slots_{};
    std::int64_t slotClock_ = 0;
    std::int64_t bytesSinceJump_ = 0;
    // Sequential reading keeps one read of the next chunk in flight on the
    // reader thread, so the file read overlaps the parsing of the current one.
    int aheadSlot_ = -1;
    std::int64_t aheadOffset_ = 0;
    std::int64_t aheadLength_ = 0;
    std::uint64_t aheadTicket_ = 0;
    std::int64_t lastFillEnd_ = -1;
    // The bytes the last direct read delivered (no slot holds them).
    std::int64_t directOffset_ = -1, directEnd_ = -1;

    std::atomic<std::uint64_t> readCount_{0}, byteCount_{0}, ioMicros_{0}, jumpCount_{0}, readErrors_{0};
    std::atomic<std::uint64_t> directReads_{0}, slotCopyBytes_{0};
    std::int64_t reportStartUs_ = 0;
    IoStats reportBase_;
    std::atomic<std::int64_t> nextStallUs_{0};

    platform::Mutex bounceMutex_;
    IoBufferRef bounceBuffer_ GUARDED_BY(bounceMutex_);  // belongs to the readAt path
    PlanBlockCache planCache_{false};
};

}  // namespace qx
