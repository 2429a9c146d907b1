// Installing repair patches over the reads of the open file.
#include "demux/Demuxer.hpp"

namespace qx {

bool Demuxer::installPatches(const qxresil::PatchList& patches, bool flush) {
    auto io = currentLocalIO();
    if (!io || aborted() || !io->sourceUnchanged()) return false;
    // The current patches, then the new ones (which win where they overlap).
    io->addPatches(patches);
    if (!flush) return true;
    // libavformat's buffer belongs to the thread driving the format context:
    // another thread only leaves word, and the owner drops the buffer before
    // it reads again.
    if (ownerThread_.load() == std::this_thread::get_id()) {
        avioFlushPending_.store(false);
        invalidateAvioBuffer();
    } else {
        avioFlushPending_.store(true);
    }
    return true;
}

void Demuxer::enterOwnerCall() {
    ownerThread_.store(std::this_thread::get_id());
    if (avioFlushPending_.exchange(false)) invalidateAvioBuffer();
}

}  // namespace qx
