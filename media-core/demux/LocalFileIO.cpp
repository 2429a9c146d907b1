/*
 * Keeps the identity of an open file together with the patch overlay laid over it, and judges
 * whether the descriptor still shows that file. Identity, readable end and overlay share one
 * mutex, so a check and a swap can be made as one step. New patches are built into a fresh
 * overlay, swapped in under the lock and then announced through the generation counter.
 */
#include "demux/LocalFileIO.hpp"

#include "io/PatchOverlay.hpp"
#include "platform/ThreadSafety.hpp"

#include <sys/stat.h>

#include <new>

namespace qx {

LocalFileIO::Identity LocalFileIO::Identity::of(const struct stat& st) {
    Identity id;
    id.size = st.st_size;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.mtimeSec = st.st_mtim.tv_sec;
    id.mtimeNsec = st.st_mtim.tv_nsec;
    return id;
}

// The channel gets its copy of abortFlag before the move empties it; this relies on channel_ being
// declared ahead of abortFlag_.
LocalFileIO::LocalFileIO(int fd, const Identity& identity, std::shared_ptr<const std::atomic<bool>> abortFlag)
    : channel_(std::make_shared<ReaderChannel>(fd, abortFlag)), abortFlag_(std::move(abortFlag)),
      identity_(identity), logicalEnd_(identity.size) {}

LocalFileIO::~LocalFileIO() {
    // Ends the reader thread; the channel (and the descriptor) go with the
    // last read through them.
    channel_->shutdown();
}

LocalFileIO::Identity LocalFileIO::identity() const {
    platform::MutexLock lock(sizeMutex_);
    return identity_;
}

std::int64_t LocalFileIO::size() const {
    platform::MutexLock lock(sizeMutex_);
    return identity_.size;
}

std::int64_t LocalFileIO::logicalEnd() const {
    platform::MutexLock lock(sizeMutex_);
    // With a file of 1000 bytes and logicalEnd_ at 1200, the end is 1200; if the file's size
    // reaches 1500, it is 1500.
    return std::max(logicalEnd_, identity_.size);
}

bool LocalFileIO::sourceUnchanged() const {
    platform::MutexLock lock(sizeMutex_);
    return sourceUnchangedLocked();
}

bool LocalFileIO::sourceUnchangedLocked() const {
    if (fd() < 0) return false;
    struct stat st {};
    if (fstat(fd(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const Identity& id = identity_;
    if (st.st_dev != id.device || static_cast<std::uint64_t>(st.st_ino) != id.inode) return false;
    const int mode = growthMode();
    // Modes 2 and 3 let the file grow and ignore its modification time: from 1000 bytes, 1500
    // passes and 900 fails.
    if (mode == 2 || mode == 3) return st.st_size >= id.size;
    return st.st_size == id.size && st.st_mtim.tv_sec == id.mtimeSec && st.st_mtim.tv_nsec == id.mtimeNsec;
}

qxresil::SharedPatchList LocalFileIO::overlay() const {
    platform::MutexLock lock(sizeMutex_);
    return overlay_ ? overlay_->list() : nullptr;
}

qxresil::SharedPatchOverlay LocalFileIO::patchOverlay() const {
    platform::MutexLock lock(sizeMutex_);
    return overlay_;
}

void LocalFileIO::installOverlay(qxresil::SharedPatchList patches) {
    qxresil::SharedPatchOverlay built = qxresil::PatchOverlay::build(std::move(patches));
    {
        platform::MutexLock lock(sizeMutex_);
        // A null build removes the overlay but leaves the readable end where it was.
        if (built) logicalEnd_ = built->furthestEnd(logicalEnd_);
        overlay_ = std::move(built);
    }
    // Counted after the swap, so a reader that sees the new number also finds the new overlay.
    overlayGeneration_.fetch_add(1, std::memory_order_release);
}

bool LocalFileIO::addPatches(const qxresil::PatchList& patches, bool checkSource) {
    try {
        platform::MutexLock lock(sizeMutex_);
        qxresil::PatchList merged;
        merged.reserve((overlay_ ? overlay_->size() : 0) + patches.size());
        if (overlay_) merged = overlay_->patches();
        merged.insert(merged.end(), patches.begin(), patches.end());
        qxresil::SharedPatchOverlay built = qxresil::PatchOverlay::build(std::move(merged));
        if (checkSource && (aborted() || !sourceUnchangedLocked())) return false;
        if (built) logicalEnd_ = built->furthestEnd(logicalEnd_);
        overlay_ = std::move(built);
    } catch (const std::bad_alloc&) {
        // Both members change only once the build has succeeded, so running out of memory there
        // leaves the old overlay and end in force.
        return false;
    }
    overlayGeneration_.fetch_add(1, std::memory_order_release);
    return true;
}

void LocalFileIO::setSlotCapacity(int bytes) {
    // Only ever raises: from 1 MiB, a request for 512 KiB changes nothing.
    if (bytes > slotCapacity_) slotCapacity_ = bytes;
}

IoStats LocalFileIO::stats() const {
    IoStats s;
    s.readCount = readCount_.load(std::memory_order_relaxed);
    s.byteCount = byteCount_.load(std::memory_order_relaxed);
    s.ioMicros = ioMicros_.load(std::memory_order_relaxed);
    s.jumpCount = jumpCount_.load(std::memory_order_relaxed);
    return s;
}

// The destructor calls shutdown again after this, so the channel's shutdown has to tolerate a
// second call.
void LocalFileIO::detach() {
    attached.store(false);
    channel_->requestAbort();
    channel_->shutdown();
}

}  // namespace qx
