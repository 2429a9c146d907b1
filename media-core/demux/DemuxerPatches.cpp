// Installing repair patches over the reads of the open file.
#include "demux/Demuxer.hpp"

#include "io/PatchOverlay.hpp"

#include <new>

namespace qx {

bool Demuxer::installPatches(const qxresil::PatchList& patches, bool flush, bool appends) {
    auto io = currentLocalIO();
    if (!io || !resilient_ || aborted() || !io->sourceUnchanged()) return false;
    // A patch reaching far past the end of the file would make the source
    // report a size it does not have; only a plan that appends on purpose may.
    if (!qxresil::patchesFitSource(patches, io->size(), appends)) return false;
    // The current patches, then the new ones (which win where they overlap);
    // the abort and the file are checked again under the overlay's lock.
    if (!io->addPatches(patches, true)) return false;
    if (!flush) return true;
    // libavformat's buffer belongs to the thread driving the format context:
    // another thread only leaves word, and the owner drops the buffer before
    // it reads again.
    if (source_.requestFlush()) invalidateAvioBuffer();
    return true;
}

void Demuxer::enterOwnerCall() {
    if (source_.enterOwner()) invalidateAvioBuffer();
}

}  // namespace qx
