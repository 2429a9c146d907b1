// Installing repair patches over the reads of the open file.
#include "demux/Demuxer.hpp"

namespace qx {

bool Demuxer::installPatches(const qxresil::PatchList& patches, bool flush) {
    auto io = currentLocalIO();
    if (!io || aborted() || !io->sourceUnchanged()) return false;
    // The current patches, then the new ones (which win where they overlap).
    io->addPatches(patches);
    // TODO(feature): a flush asked for from another thread than the demux
    // owner's should wait for the owner's next read instead of touching its
    // AVIO buffer here.
    if (flush) invalidateAvioBuffer();
    return true;
}

}  // namespace qx
