#include "demux/MkvRecovery.hpp"

#include "io/MkvParsers.hpp"

#include <limits>

namespace qx {

namespace {

constexpr std::uint64_t kAudioTrackType = 2;

}  // namespace

bool MkvRecovery::loadFlacTracks(const FileReaderRun& run, const qxresil::AbortTest& abort) {
    qxresil::MkvFlacRepairState& state = flacLacing;
    if (!state.tracksLoaded && !abort()) {
        state.tracksLoaded = true;
        run([&](const PositionalReader& reader, std::int64_t size) {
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
