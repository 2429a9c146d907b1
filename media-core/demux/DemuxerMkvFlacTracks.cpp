// The FLAC tracks of a Matroska or WebM file and its first Cluster, read
// from the Tracks element once per open file for the FLAC lacing repair.
#include "demux/Demuxer.hpp"

#include "io/MkvParsers.hpp"

#include <limits>

namespace qx {

namespace {

constexpr std::uint64_t kAudioTrackType = 2;

}  // namespace

bool Demuxer::loadMkvFlacTracks() {
    const std::shared_ptr<LocalFileIO> io = currentLocalIO();
    if (!io || io->fd() < 0 || !isMatroska_) return false;
    qxresil::MkvFlacRepairState& state = readRecovery_.mkv.flacLacing;
    if (!state.tracksLoaded && !aborted()) {
        state.tracksLoaded = true;
        const AbortTest abort = [this] { return aborted(); };
        withPatchedFileReader([&](const PositionalReader& reader, std::int64_t size) {
            std::int64_t firstCluster = -1;
            for (const qxresil::MkvTrackRecord& track : readMkvTracks(reader, size, &abort, &firstCluster))
                if (track.type == kAudioTrackType && track.codecId == "A_FLAC" && track.number != 0 &&
                    track.number <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
                    state.trackNumbers.push_back(static_cast<std::int32_t>(track.number));
            state.firstClusterOffset = firstCluster;
        });
    }
    return !state.trackNumbers.empty();
}

}  // namespace qx
