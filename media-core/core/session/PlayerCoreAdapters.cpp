// Playback's, the picture output's, the transport's, the tracks role's, the
// growth watch's and the reopen decisions' questions handed on
// (PlayerCoreAdapters.hpp). Main thread, as each interface states.
#include "core/session/PlayerCoreAdapters.hpp"

#include "core/policies/EngineErrors.hpp"
#include "core/session/PlayerCoreInner.hpp"

namespace qx {

// The session keeps a single state machine: playback's state changes and the transport's
// enterState both end in the same setState, so neither role holds a state of its own that could
// drift from the other's.
void PlaybackHostAdapter::enterPlaybackState(QXPlayerState state) { core_.setState(state); }
void PlaybackHostAdapter::announcePlaybackPosition() { core_.notifyPosition(); }
// Reports the failure to the delegate only. The state is not touched here, so a caller that also
// wants a state change has to go through enterPlaybackState.
void PlaybackHostAdapter::announceDecodeFailure() {
    core_.tellDelegate(
        [](QXPlayerCoreDelegate& d, QXPlayerCore& core) { d.playerCoreDidFailWithError(core, decodeError(-102)); });
}
bool PlaybackHostAdapter::rendererSetUpForOpen() const { return core_.rendererConfiguredForOpen(); }
bool PlaybackHostAdapter::rendererShowedSinceOpen() const {
    const auto& renderer = core_.renderer_;
    // The null test must come first, because both counters are read from the renderer. Without a
    // renderer the answer is false: nothing can have been shown. With one, the reopen decisions
    // judge from its committed frames and hard failures.
    return renderer &&
           core_.reopen_.rendererShowedSinceOpen(renderer->committedFrameCount(), renderer->hardRenderFailureCount());
}
std::optional<QXScreenValues> PlaybackHostAdapter::playbackScreenValues() const { return core_.pictureScreenValues(); }
void PlaybackHostAdapter::runRenderTicks(bool run) { core_.runDisplayLink(run); }
std::shared_ptr<CoreAudioOutput> PlaybackHostAdapter::playbackAudioOutput() { return core_.ensureAudioOutput(); }
bool PlaybackHostAdapter::foldHoleJumpsIntoClock() { return core_.foldDueHoleJumps(); }
void PlaybackHostAdapter::noteLandingBeyondHole(std::int64_t targetUs, std::int64_t landingUs) {
    core_.noteSeekLandingBeyondHole(targetUs, landingUs);
}
// The literal is the reason text passed along with the request, and pending goes through as the
// caller gave it. An alternate that is found comes back through alternateVideoTrackFound, which
// reopens the file at the current position.
bool PlaybackHostAdapter::requestAlternateVideo(bool* pending) {
    return core_.statusReports_.requestAlternateVideoTrack("终局无画面", pending);
}
bool PlaybackHostAdapter::videoGivenUp() const { return core_.videoTrackGivenUp_.load(); }
// One-way from here: playback can set the flag but has no call that clears it. It is atomic, so
// threads other than the main one can read it.
void PlaybackHostAdapter::giveUpVideo() { core_.videoTrackGivenUp_.store(true); }
bool PlaybackHostAdapter::softwareReopenTried() const { return core_.reopen_.softwareReopenTried(); }
bool PlaybackHostAdapter::reopenInSoftware() { return core_.reopen_.reopenInSoftware(); }

void TransportSessionAdapter::enterState(QXPlayerState state) { core_.setState(state); }
bool TransportSessionAdapter::transportAudioActive() const { return core_.sessionAudioActive(); }
bool TransportSessionAdapter::rendererReadyForTransport() const {
    // A missing renderer counts as ready, so the transport does not wait for one that isn't there.
    // This is the opposite of rendererShowedSinceOpen, which answers false in that case.
    return !core_.renderer_ || core_.renderer_->isReady();
}
bool TransportSessionAdapter::rendererConfiguredForOpen() const { return core_.rendererConfiguredForOpen(); }
void TransportSessionAdapter::runDisplayLink(bool run) { core_.runDisplayLink(run); }
void TransportSessionAdapter::redrawSubtitles() { core_.output_.refreshOverlay(); }
void TransportSessionAdapter::positionChanged() { core_.notifyPosition(); }
void TransportSessionAdapter::seekStarting(std::int64_t nowUs) {
    // The revocation is stored before playback hears of the seek, so by the time playback reacts
    // the flag is already visible to other threads.
    core_.speculativeFirstFrameRevoked_.store(true);
    core_.previews_.noteInteraction();
    core_.playback_.seekStarting(nowUs, core_.sessionAudioActive());
}
void TransportSessionAdapter::seekGenerationAdvanced() {
    core_.playback_.seekGenerationAdvanced();
    // The remembered frame belongs to the generation just left, so it is dropped together with the
    // advance.
    core_.output_.presenter().forgetLastFrame();
}

bool TracksSessionAdapter::tracksSessionRunning() const { return core_.signals_.running.load(); }
// Pending and playing come from different components: the demux pump holds the requested track,
// the audio services the selected one. After requestAudioTrack(2) while track 1 plays, the two can
// differ until the switch is made.
int TracksSessionAdapter::audioTrackPending() const { return core_.demux_.pendingAudioTrack(); }
int TracksSessionAdapter::audioTrackPlaying() const { return core_.audioServices_.selectedAudioTrack(); }
bool TracksSessionAdapter::audioRoutingActive() const { return core_.demux_.sessionAudioActive(); }
bool TracksSessionAdapter::activateDormantAudioPipelineForTrack(int track) {
    return core_.activateDormantAudioPipelineForTrack(track);
}
void TracksSessionAdapter::requestAudioTrack(int track) { core_.demux_.requestAudioTrack(track); }
// Only marks the discard settings as out of date; they are not recomputed in this call.
void TracksSessionAdapter::subtitleStreamsChanged() { core_.demux_.markStreamDiscardDirty(); }
void TracksSessionAdapter::reseekWherePlaybackStands() {
    // The target is the position in seconds as read at this moment: with playback at 42.5 the seek
    // goes to 42.5, so the place is kept.
    core_.transport_.seekTo(core_.facts_.position(), true, false);
}
void TracksSessionAdapter::clearSubtitleOverlay() { core_.output_.clearOverlay(); }
void TracksSessionAdapter::refreshSubtitleDisplay() { core_.output_.refreshOverlay(); }
void TracksSessionAdapter::requestSubtitleRefresh() { core_.output_.requestOverlayRefresh(); }
void TracksSessionAdapter::subtitleLoadFailed(const std::string& text) { core_.subtitleLoadFailed(text); }

bool GrowthWatchAdapter::growthSessionRunning() const { return core_.signals_.running.load(); }
DemuxerServices& GrowthWatchAdapter::growthDemuxer() { return core_.demux_.services(); }
bool GrowthWatchAdapter::growthRebufferHold() const { return core_.playback_.rebufferHolding(); }
// Read from the shared atomic signal, not by asking the transport.
bool GrowthWatchAdapter::growthSeekPending() const { return core_.signals_.decode.seekPending.load(); }
bool GrowthWatchAdapter::growthSourceRenamed(const std::string& path) { return core_.sourceRenamed(path); }
void GrowthWatchAdapter::announceSourceGrowthChange() { core_.announceSourceGrowthChange(); }

QXSize PictureOutputHostAdapter::outputViewportPx() const { return core_.currentViewportPx(); }
bool PictureOutputHostAdapter::outputRendererSetUp() const { return core_.rendererConfiguredForOpen(); }
bool PictureOutputHostAdapter::outputCompareWanted() const { return core_.picture_.motionCompareEnabled(); }
void PictureOutputHostAdapter::pictureHandedOver(std::int64_t ptsUs) { core_.pictureHandedOver(ptsUs); }
void PictureOutputHostAdapter::firstPictureShown(std::int64_t ptsUs, bool accepted, bool landsSeek) {
    core_.firstPictureShown(ptsUs, accepted, landsSeek);
}

void ReopenHostAdapter::reopenFileAt(const std::string& path, double seconds) {
    // The path is turned into a file URL because this open takes a start position in seconds;
    // reopenFile passes the plain path and gives no position.
    core_.openMediaAtURL(platform::Url::fileURL(path), seconds, nullptr);
}
void ReopenHostAdapter::reopenFile(const std::string& path) { core_.openFileAtPath(path, nullptr); }

}  // namespace qx
