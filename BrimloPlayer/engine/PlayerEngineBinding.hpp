// The engine binding: PlayerEngine over the engine's QXPlayerCore, so a player
// window drives a real core. It owns the core and the host view the core draws
// through (EngineHostView over the window's view), and passes the core's
// delegate callbacks on to the window's delegate with itself as the engine.
// The picture, thumbnails and media status roles go to the core's object of
// the same role (QXPlayerCore::picture(), thumbnails(), mediaStatus()).
//
// Operations the core does not offer yet answer as a core without that feature
// would: nothing happens, getters report "none".
//
// Main thread only, like the core. Destroying the binding stops the core's
// session (the core's own destructor does that) before the host view goes.
#pragma once

#include "engine/EngineHostView.hpp"
#include "engine/PlayerEngine.hpp"

#include "BrimloPlayerZovudArod/QXPlayerCore.hpp"

#include <memory>

// Holds no playback state of its own: getters ask the core at the time of the call, so there is no
// cached value to keep in step. Operations that are one plain call to a role are mostly written
// inline here; those that convert, combine or check something are in the .cpp.
class PlayerEngineBinding final : public PlayerEngine {
public:
    // Makes the core straight away, so the view must be ready to serve as its host. The reference
    // is kept and not owned.
    explicit PlayerEngineBinding(PlayerHostView& view);
    ~PlayerEngineBinding() override;
    // The relay refers to this very object and the core has a single owner, so a copy could not
    // work. Deleting the copy also leaves the class without a move, and the address the relay
    // holds stays valid.
    PlayerEngineBinding(const PlayerEngineBinding&) = delete;
    PlayerEngineBinding& operator=(const PlayerEngineBinding&) = delete;

    // The same core the operations below act on, valid as long as the binding. Setting another
    // delegate through it would cut the window off from the callbacks.
    QXPlayerCore& core() { return *core_; }

    void setDelegate(std::weak_ptr<PlayerEngineDelegate> delegate) override;

    bool openMediaAtURL(const platform::Url& url, double startAt, platform::Error* error) override;
    bool openMediaAtURL(const platform::Url& url, platform::Error* error) override;
    void closeMediaSession() override;
    // Belongs to the picture role in the core, and cancelIndexWait to media status, so neither
    // goes through coreTransport().
    void clearVideoSurface() override { core_->picture().clearVideoSurface(); }
    void cancelIndexWait() override { core_->mediaStatus().cancelIndexWait(); }
    PlayerEngineState state() const override;
    std::optional<std::string> currentFilePath() const override;
    double position() const override;
    double duration() const override;
    bool isPlaying() const override;
    // Derived in the binding from the core's state and the picture size; it is not a getter of the
    // core.
    bool audioOnlySession() const override;
    bool hasEverPresentedThisSession() const override { return core_->mediaStatus().hasEverPresentedThisSession(); }
    PlayerVideoInfo videoInfo() const override;
    std::map<std::string, std::string> mediaInfo() const override;
    bool backgroundDirectoryScanReady() const override { return core_->mediaStatus().backgroundDirectoryScanReady(); }
    bool backgroundWorkIdle() const override;

    void play() override;
    void pause() override;
    void togglePlayPause() override;
    void seekTo(double seconds, bool precise, bool forward) override;
    bool seekSettled() const override;
    double lastSettledCoarseSeekLandingSeconds() const override;
    void stepFrame(int direction) override;
    double playbackRate() const override;
    void setPlaybackRate(double rate) override;
    void setLoopPointA(double seconds) override;
    void setLoopPointB(double seconds) override;
    void clearLoop() override;

    float volume() const override;
    // The scale is the core's, where 1.0 is 100 % and the top is 5, so a control showing 300 % has
    // to send 3.0. The binding does not convert or clamp.
    void setVolume(float volume) override;
    bool isMuted() const override;
    void setMuted(bool muted) override;
    // Builds a new vector on every call, so keep the result when going through it rather than
    // calling again for each entry.
    std::vector<PlayerTrackEntry> audioTrackList() const override;
    int currentAudioTrackIndex() const override;
    void selectAudioTrackAtIndex(int index) override;
    std::vector<PlayerTrackEntry> subtitleTrackList() const override;
    int currentSubtitleTrackIndex() const override;
    double subtitleScale() const override { return coreTracks().subtitleScale(); }
    std::int64_t timelineOriginUs() const override;

    void setForcedAspect(double aspect) override { core_->picture().setForcedAspect(aspect); }
    void setCropAspect(double aspect) override { core_->picture().setCropAspect(aspect); }
    void setRotation(int degrees) override { core_->picture().setRotation(degrees); }
    void setMirror(int mirror) override { core_->picture().setMirror(mirror); }
    std::optional<std::string> hdrDescription() const override;
    std::optional<std::string> hdrDetailDescription() const override;
    bool displayEDRCapable() const override;
    double displayEDRHeadroom() const override;
    bool xdrAvailable() const override { return core_->picture().xdrAvailable(); }
    bool xdrEnabled() const override { return core_->picture().xdrEnabled(); }
    void setXdrEnabled(bool enabled) override { core_->picture().setXdrEnabled(enabled); }
    void displayScreenChanged() override;
    void setWindowVisibleForRendering(bool visible) override {
        core_->picture().setWindowVisibleForRendering(visible);
    }
    void notePausedLayoutChange() override { core_->picture().notePausedLayoutChange(); }
    void prewarmWindowDragEffect() override { core_->picture().prewarmWindowDragEffect(); }
    // The anchor is in pixels, not points, and is split into width and height because the core
    // takes two separate numbers.
    void setWindowDragEffectStrength(float blurStrength, float colorStrength, PixelSize anchorPx) override {
        core_->picture().setWindowDragEffectStrength(blurStrength, colorStrength, anchorPx.width, anchorPx.height);
    }
    // The completion gets nothing when there is no picture or no PNG could be made. It runs either
    // before this call returns or later on the main thread, and an empty completion makes the call
    // do nothing.
    void captureScreenshotPNGWithCompletion(
        std::function<void(std::optional<std::vector<std::uint8_t>>)> completion) override;

    int frameInterpolationMode() const override { return core_->picture().frameInterpolationMode(); }
    // 0 is off and 1 is doubling. The number goes to the core unchecked. Whether interpolation is
    // really running is a separate question, answered by frameInterpolationActive().
    void setFrameInterpolationMode(int mode) override { core_->picture().setFrameInterpolationMode(mode); }
    bool frameInterpolationAvailable() const override { return core_->picture().frameInterpolationAvailable(); }
    bool frameInterpolationActive() const override { return core_->picture().frameInterpolationActive(); }
    bool frameInterpolationContentBypassed() const override {
        return core_->picture().frameInterpolationContentBypassed();
    }
    double frameInterpolationCoverage() const override { return core_->picture().frameInterpolationCoverage(); }
    // Already localized by the engine, like the description below, so the text is for display and
    // not for comparing.
    std::string frameInterpolationStatus() const override { return core_->picture().frameInterpolationStatus(); }
    std::string frameInterpolationUnavailableDescription() const override {
        return core_->picture().frameInterpolationUnavailableDescription();
    }
    // Asked of the core directly, unlike the interpolation getters around it, which go to the
    // picture role.
    double presentedFrameRate() const override { return core_->presentedFrameRate(); }
    void setMotionCompareEnabled(bool enabled) override { core_->picture().setMotionCompareEnabled(enabled); }

    bool sourceWaitingForIndex() const override { return core_->mediaStatus().sourceWaitingForIndex(); }
    bool sourceWaiting() const override { return core_->mediaStatus().sourceWaiting(); }
    bool sourceStalled() const override { return core_->mediaStatus().sourceStalled(); }
    bool contentSearching() const override { return core_->mediaStatus().contentSearching(); }
    // A read-only snapshot held by shared pointer: it stays valid for the caller as long as the
    // pointer is kept.
    std::shared_ptr<const QXDamageSnapshot> damageSnapshot() const override {
        return core_->mediaStatus().damageSnapshot();
    }
    void prefetchScrubHintAt(double seconds) override;

    // The completion is moved on to the core, which decides when it runs and what it reports; the
    // binding adds no callback of its own.
    bool loadSubtitleFile(const std::string& path, bool silent, std::function<void(bool)> completion) override;
    void cancelPendingSubtitleLoad() override { coreTracks().cancelPendingSubtitleLoad(); }
    void selectSubtitleTrackAtIndex(int index) override { coreTracks().selectSubtitleTrackAtIndex(index); }
    void setSubtitleScale(double scale) override { coreTracks().setSubtitleScale(scale); }
    void beginGeneratedSubtitleTrackWithHeader(const std::string& header) override {
        coreTracks().beginGeneratedSubtitleTrackWithHeader(header);
    }
    // Start and duration are whole microseconds, while most times in this interface are seconds: a
    // line starting at 1.5 s passes 1500000. The binding keeps no record of begin, append and end,
    // so their order is up to the caller.
    void appendGeneratedSubtitleEvent(const std::string& event, std::int64_t startUs, std::int64_t durationUs) override {
        coreTracks().appendGeneratedSubtitleEvent(event, startUs, durationUs);
    }
    void endGeneratedSubtitleTrack() override { coreTracks().endGeneratedSubtitleTrack(); }
    bool generatedSubtitleActive() const override { return coreTracks().generatedSubtitleActive(); }

    void requestTimelinePreviewAt(double seconds) override;
    void cancelTimelinePreview() override;
    // Null means that there is no usable preview for this time. isExact may be null when the
    // caller does not need it.
    std::shared_ptr<const PresentedImage> timelinePreviewImageAt(double seconds, bool* isExact) const override;
    std::shared_ptr<const QXThumbDustSnapshot> timelineDustSnapshot() const override;
    void setTimelinePreviewSuspended(bool suspended) override;

private:
    // Defined in the .cpp alone. A shared_ptr member can be declared over the incomplete type, so
    // users of this header do not see the relay.
    class DelegateRelay;

    // The core's roles the transport and tracks operations forward to, role to role.
    QXPlayerTransport& coreTransport() const { return core_->transport(); }
    // Const getters can use this too, because a const unique_ptr still gives access to a non-const
    // core. Like coreTransport(), it needs core_ to be set, which holds from the constructor until
    // the destructor resets it.
    QXPlayerTracks& coreTracks() const { return core_->tracks(); }

    // The order of these three members matters: they are initialized from top to bottom, and the
    // core's initializer uses hostView_. Moving core_ above it would hand the core an
    // uninitialized pointer.
    std::shared_ptr<EngineHostView> hostView_;
    std::shared_ptr<DelegateRelay> relay_;  // the core's delegate; held weakly by the core
    std::unique_ptr<QXPlayerCore> core_;
};

// Makes bindings over real cores. One per program; main thread.
class PlayerEngineBindingFactory final : public PlayerEngineFactory {
public:
    // Every call makes a separate binding with its own core and host view; the factory keeps no
    // list of them.
    std::shared_ptr<PlayerEngine> initWithView(PlayerHostView& view) override;
    bool fullFeatureTier() const override;
};
