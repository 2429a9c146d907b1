#include "demux/LocalFileIO.hpp"

#include "io/PatchOverlay.hpp"

#include <sys/stat.h>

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

LocalFileIO::LocalFileIO(int fd, const Identity& identity, std::shared_ptr<const std::atomic<bool>> abortFlag)
    : channel_(std::make_shared<ReaderChannel>(fd, abortFlag)), abortFlag_(std::move(abortFlag)),
      identity_(identity), logicalEnd_(identity.size) {}

LocalFileIO::~LocalFileIO() {
    // Ends the reader thread; the channel (and the descriptor) go with the
    // last read through them.
    channel_->shutdown();
}

LocalFileIO::Identity LocalFileIO::identity() const {
    std::lock_guard lock(sizeMutex_);
    return identity_;
}

std::int64_t LocalFileIO::size() const {
    std::lock_guard lock(sizeMutex_);
    return identity_.size;
}

std::int64_t LocalFileIO::logicalEnd() const {
    std::lock_guard lock(sizeMutex_);
    return std::max(logicalEnd_, identity_.size);
}

bool LocalFileIO::sourceUnchanged() const {
    if (fd() < 0) return false;
    struct stat st {};
    if (fstat(fd(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const Identity id = identity();
    if (st.st_dev != id.device || static_cast<std::uint64_t>(st.st_ino) != id.inode) return false;
    const int mode = growthMode();
    if (mode == 2 || mode == 3) return st.st_size >= id.size;
    return st.st_size == id.size && st.st_mtim.tv_sec == id.mtimeSec && st.st_mtim.tv_nsec == id.mtimeNsec;
}

qxresil::SharedPatchList LocalFileIO::overlay() const {
    std::lock_guard lock(sizeMutex_);
    return overlay_;
}

void LocalFileIO::installOverlay(qxresil::SharedPatchList patches) {
    {
        std::lock_guard lock(sizeMutex_);
        if (patches && patches->empty()) patches.reset();
        if (patches) logicalEnd_ = furthestPatchEnd(*patches, logicalEnd_);
        overlay_ = std::move(patches);
    }
    overlayGeneration_.fetch_add(1);
}

void LocalFileIO::addPatches(const qxresil::PatchList& patches) {
    {
        std::lock_guard lock(sizeMutex_);
        auto list = std::make_shared<qxresil::PatchList>();
        if (overlay_) *list = *overlay_;
        list->insert(list->end(), patches.begin(), patches.end());
        if (list->empty()) return;
        logicalEnd_ = furthestPatchEnd(*list, logicalEnd_);
        overlay_ = std::move(list);
    }
    overlayGeneration_.fetch_add(1);
}

void LocalFileIO::setSlotCapacity(int bytes) {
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

void LocalFileIO::detach() {
    attached.store(false);
    channel_->requestAbort();
    channel_->shutdown();
}

}  // namespace qx
