// Abort from any thread: every blocking step of an open or a read ends with
// AVERROR_EXIT.
#include "demux/Demuxer.hpp"

namespace qx {

void Demuxer::requestAbort() {
    abort_->store(true);
    // A thread inside open may sit in a system call of its own.
    openThreadSignal_.kick();
    // The stopped scrub worker stays referenced until close, so no new one starts meanwhile.
    stopPrefetchWorkers(false);
    if (auto io = currentLocalIO()) io->requestAbort();
    std::shared_ptr<LocalFileIO> opening;
    {
        platform::MutexLock lock(ioMutex_);
        opening = openingIO_;
    }
    if (opening) opening->requestAbort();
}

}  // namespace qx
