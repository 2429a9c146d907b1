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
            for (const qxresil::MkvTrackRecord& track : readMkvTracks(reader, size, &abort, &firstCluster)) {
                if (track.type != kAudioTrackType || track.number == 0 ||
                    track.number > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
                    continue;
                const auto number = static_cast<std::int32_t>(track.number);
                if (track.codecId == "A_FLAC") state.trackNumbers.push_back(number);
                else if (track.codecId == "A_AC3" || track.codecId == "A_EAC3") state.ac3TrackNumbers.push_back(number);
            }
            state.firstClusterOffset = firstCluster;
        });
    }
    return !state.trackNumbers.empty() || !state.ac3TrackNumbers.empty();
}

}  // namespace qx
