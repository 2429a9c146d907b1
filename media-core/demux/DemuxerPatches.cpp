// Installing repair patches over the reads of the open file.
#include "demux/Demuxer.hpp"

namespace qx {

bool Demuxer::installPatches(const qxresil::PatchList& patches, bool flush) {
    auto io = currentLocalIO();
    if (!io || aborted() || !io->sourceUnchanged()) return false;
    // A new list: the current patches, then the new ones (which win where they
    // overlap). Lists already shared with readers are never edited.
    auto list = std::make_shared<qxresil::PatchList>();
    if (auto current = io->overlay()) *list = *current;
    list->insert(list->end(), patches.begin(), patches.end());
    io->installOverlay(std::move(list));
    if (flush) invalidateAvioBuffer();
    return true;
}

}  // namespace qx
