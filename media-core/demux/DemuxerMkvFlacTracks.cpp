// The Matroska FLAC lacing repair asks for the file's FLAC tracks: the
// family's recovery object reads them once per open file.
#include "demux/Demuxer.hpp"

namespace qx {

bool Demuxer::loadMkvFlacTracks() {
    const std::shared_ptr<LocalFileIO> io = currentLocalIO();
    if (!io || io->fd() < 0 || !format_.matroska) return false;
    return readRecovery_.mkv.loadFlacTracks([this](const ReaderCallback& fn) { return withPatchedFileReader(fn); },
                                            [this] { return aborted(); });
}

}  // namespace qx
