// The tracks role's lists and audio track selection. The main thread never
// switches the audio pipeline itself: it records the request with the demux
// pump and seeks precisely to where playback stands; the demux thread
// switches the routing while it serves that seek and the audio thread
// rebuilds its decoder for the new track at the seek's flush. A session whose
// audio set-up failed at open has no audio thread: picking a track has the
// session build that track's decoder and start the thread first.
//
// Threads: main thread.
#include "core/tracks/Tracks.hpp"

#include "core/facts/SessionFacts.hpp"
#include "core/tracks/TrackLists.hpp"
#include "platform/Log.hpp"
#include "platform/MainThreadCheck.hpp"

#include <cstdint>

namespace qx {

const std::vector<QXTrackEntry>& Tracks::audioTrackList() const {
    platform::checkOnMainThread(__func__);
    return audioTrackList_;
}

const std::vector<QXTrackEntry>& Tracks::subtitleTrackList() const {
    platform::checkOnMainThread(__func__);
    return subtitleTrackList_;
}

std::int32_t Tracks::currentAudioTrackIndex() const {
    platform::checkOnMainThread(__func__);
    const int pending = links_.session->audioTrackPending();
    return pending >= 0 ? pending : links_.session->audioTrackPlaying();
}

std::int64_t Tracks::currentSubtitleTrackIndex() const {
    platform::checkOnMainThread(__func__);
    return currentSubtitleTrackPub_;
}

void Tracks::selectAudioTrackAtIndex(std::int64_t index) {
    platform::checkOnMainThread(__func__);
    Session& session = *links_.session;
    if (!session.tracksSessionRunning() || !links_.facts->media().hasAudio) return;
    const auto& timeBases = links_.trackMaps->audioTrackTimeBases;
    if (index < 0 || index > INT32_MAX || !timeBases.count(static_cast<int>(index))) return;
    const int track = static_cast<int>(index);
    if (track == currentAudioTrackIndex()) return;
    if (!session.audioRoutingActive() && !session.activateDormantAudioPipelineForTrack(track)) return;
    session.requestAudioTrack(track);
    platform::log::debugCore(links_.logId, "[Track] 请求切换音轨 → 流#%d", track);
    // While ended the switch waits for the next seek.
    if (!links_.facts->ended()) session.reseekWherePlaybackStands();
}

void Tracks::publishTrackLists(const QXPreparedTrackSnapshot& snapshot) {
    platform::checkOnMainThread(__func__);
    audioTrackList_ = snapshot.audioTracks();
    subtitleTrackList_ = snapshot.subtitleTracks();
    currentSubtitleTrackPub_ = snapshot.initialSubtitleTrackIndex();
}

void Tracks::resetForStop() {
    platform::checkOnMainThread(__func__);
    audioTrackList_.clear();
    subtitleTrackList_.clear();
    currentSubtitleTrackPub_ = -1;
}

}  // namespace qx
