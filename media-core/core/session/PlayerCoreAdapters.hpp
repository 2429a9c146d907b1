// What playback, the picture output, the transport, the tracks role, the
// growth watch and the reopen decisions ask of the session, answered by handing each call to the component the inner
// object holds for it (the demux pump, the audio loop's services, the
// transport, playback, the picture output, the reopen decisions, the status
// reports, the shared signals), or to the inner object where the answer is
// its own (the state machine, the delegate, the display link, the audio
// output, the hole jumps, the dormant audio pipeline, the current path).
// Each adapter is a field of the inner object and lives as long as it.
//
// Threads: as each interface states (Playback.hpp, PictureOutput.hpp,
// Transport.hpp, Tracks.hpp, SourceGrowthWatch.hpp, ReopenDecisions.hpp);
// the adapters keep no state of their own.
#pragma once

#include "core/playback/PictureOutput.hpp"
#include "core/playback/Playback.hpp"
#include "core/session/ReopenDecisions.hpp"
#include "core/status/SourceGrowthWatch.hpp"
#include "core/tracks/Tracks.hpp"
#include "core/transport/Transport.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace qx {

class PlayerCoreInner;

class PlaybackHostAdapter final : public Playback::Host {
public:
    explicit PlaybackHostAdapter(PlayerCoreInner& core) : core_(core) {}
    void enterPlaybackState(QXPlayerState state) override;
    void announcePlaybackPosition() override;
    void announceDecodeFailure() override;
    bool rendererSetUpForOpen() const override;
    bool rendererShowedSinceOpen() const override;
    std::optional<QXScreenValues> playbackScreenValues() const override;
    void runRenderTicks(bool run) override;
    std::shared_ptr<CoreAudioOutput> playbackAudioOutput() override;
    bool foldHoleJumpsIntoClock() override;
    void noteLandingBeyondHole(std::int64_t targetUs, std::int64_t landingUs) override;
    bool requestAlternateVideo(bool* pending) override;
    bool videoGivenUp() const override;
    void giveUpVideo() override;
    bool softwareReopenTried() const override;
    bool reopenInSoftware() override;

private:
    PlayerCoreInner& core_;
};

class TransportSessionAdapter final : public Transport::Session {
public:
    explicit TransportSessionAdapter(PlayerCoreInner& core) : core_(core) {}
    void enterState(QXPlayerState state) override;
    bool transportAudioActive() const override;
    bool rendererReadyForTransport() const override;
    bool rendererConfiguredForOpen() const override;
    void runDisplayLink(bool run) override;
    void redrawSubtitles() override;
    void positionChanged() override;
    void seekStarting(std::int64_t nowUs) override;
    void seekGenerationAdvanced() override;

private:
    PlayerCoreInner& core_;
};

class TracksSessionAdapter final : public Tracks::Session {
public:
    explicit TracksSessionAdapter(PlayerCoreInner& core) : core_(core) {}
    bool tracksSessionRunning() const override;
    int audioTrackPending() const override;
    int audioTrackPlaying() const override;
    bool audioRoutingActive() const override;
    bool activateDormantAudioPipelineForTrack(int track) override;
    void requestAudioTrack(int track) override;
    void subtitleStreamsChanged() override;
    void reseekWherePlaybackStands() override;
    void clearSubtitleOverlay() override;
    void refreshSubtitleDisplay() override;
    void requestSubtitleRefresh() override;
    void subtitleLoadFailed(const std::string& text) override;

private:
    PlayerCoreInner& core_;
};

class GrowthWatchAdapter final : public SourceGrowthWatch::Host {
public:
    explicit GrowthWatchAdapter(PlayerCoreInner& core) : core_(core) {}
    bool growthSessionRunning() const override;
    DemuxerServices& growthDemuxer() override;
    bool growthRebufferHold() const override;
    bool growthSeekPending() const override;
    bool growthSourceRenamed(const std::string& path) override;
    void announceSourceGrowthChange() override;

private:
    PlayerCoreInner& core_;
};

class PictureOutputHostAdapter final : public PictureOutput::Host {
public:
    explicit PictureOutputHostAdapter(PlayerCoreInner& core) : core_(core) {}
    QXSize outputViewportPx() const override;
    bool outputRendererSetUp() const override;
    bool outputCompareWanted() const override;
    void pictureHandedOver(std::int64_t ptsUs) override;
    void firstPictureShown(std::int64_t ptsUs, bool accepted, bool landsSeek) override;

private:
    PlayerCoreInner& core_;
};

class ReopenHostAdapter final : public ReopenDecisions::Host {
public:
    explicit ReopenHostAdapter(PlayerCoreInner& core) : core_(core) {}
    void reopenFileAt(const std::string& path, double seconds) override;
    void reopenFile(const std::string& path) override;

private:
    PlayerCoreInner& core_;
};

}  // namespace qx
