// The player window's view of its engine object: one per window, created for
// the window's PlayerView and owned by its PlayerViewController. The engine
// binding implements it over the engine's core; tests use a fake.
//
// Every operation is called on the main thread and every delegate callback
// arrives on the main thread. Names follow the engine's operations; units are
// seconds unless a name says otherwise. The subtitle operations and the
// timeline-preview operations are grouped at the end.
#pragma once

#include "engine/PlayerEngineDelegate.hpp"
#include "engine/PlayerEngineState.hpp"
#include "engine/PlayerLayer.hpp"
#include "engine/PresentedImage.hpp"
#include "platform/Url.hpp"

#include "platform/Error.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Engine value types the window passes on without looking inside (the control
// bar draws them); defined by the engine's public headers.
struct QXDamageSnapshot;
struct QXThumbDustSnapshot;

// The displayed picture (after sample aspect and quarter turns); zero sizes without video.
struct PlayerVideoInfo {
    std::int32_t width = 0;
    std::int32_t height = 0;
    double fps = 0;
    double duration = 0;
    bool hasAudio = false;
};

// One audio or embedded subtitle track as the menus list it.
struct PlayerTrackEntry {
    int index = 0;
    std::string title;
    bool operator==(const PlayerTrackEntry&) const = default;
};

class PlayerEngine {
public:
    virtual ~PlayerEngine() = default;

    // Construction, delegate.
    // Held weakly; the window passes itself, or an empty pointer before it goes.
    virtual void setDelegate(std::weak_ptr<PlayerEngineDelegate> delegate) = 0;

    // Session.
    // Not a file URL: false at once with a "QXURLError" error. A file URL: the
    // previous session stops, the opening state is reported before the call
    // returns, the open is queued and true is returned; later failures arrive
    // through the delegate. A negative start counts as 0.
    virtual bool openMediaAtURL(const platform::Url& url, double startAt, platform::Error* error) = 0;
    virtual bool openMediaAtURL(const platform::Url& url, platform::Error* error) = 0;
    virtual void closeMediaSession() = 0;
    virtual void clearVideoSurface() = 0;
    virtual void cancelIndexWait() = 0;
    virtual PlayerEngineState state() const = 0;
    virtual std::optional<std::string> currentFilePath() const = 0;
    virtual double position() const = 0;
    virtual double duration() const = 0;
    virtual bool isPlaying() const = 0;
    virtual bool audioOnlySession() const = 0;
    virtual bool hasEverPresentedThisSession() const = 0;
    virtual PlayerVideoInfo videoInfo() const = 0;
    // Localized label to display text; empty without a session.
    virtual std::map<std::string, std::string> mediaInfo() const = 0;
    virtual bool backgroundDirectoryScanReady() const = 0;
    // The one operation callable from any thread (caption work asks it through
    // the captions probe registry): true without a session or after a failed
    // one; false while opening; for an open session true only once start-up,
    // seek and buffering work has settled. Reads atomic fields only.
    virtual bool backgroundWorkIdle() const = 0;

    // Transport.
    virtual void play() = 0;
    virtual void pause() = 0;
    virtual void togglePlayPause() = 0;
    virtual void seekTo(double seconds, bool precise, bool forward) = 0;
    virtual bool seekSettled() const = 0;
    virtual double lastSettledCoarseSeekLandingSeconds() const = 0;  // -1 when none
    virtual void stepFrame(int direction) = 0;
    virtual double playbackRate() const = 0;
    virtual void setPlaybackRate(double rate) = 0;
    virtual void setLoopPointA(double seconds) = 0;
    virtual void setLoopPointB(double seconds) = 0;
    virtual void clearLoop() = 0;

    // Audio.
    virtual float volume() const = 0;  // 1.0 = 100 %
    virtual void setVolume(float volume) = 0;
    virtual bool isMuted() const = 0;
    virtual void setMuted(bool muted) = 0;
    virtual std::vector<PlayerTrackEntry> audioTrackList() const = 0;
    virtual int currentAudioTrackIndex() const = 0;
    virtual void selectAudioTrackAtIndex(int index) = 0;
    virtual std::vector<PlayerTrackEntry> subtitleTrackList() const = 0;
    virtual int currentSubtitleTrackIndex() const = 0;  // -1 for none
    virtual double subtitleScale() const = 0;
    virtual std::int64_t timelineOriginUs() const = 0;

    // Picture and display.
    virtual void setForcedAspect(double aspect) = 0;
    virtual void setCropAspect(double aspect) = 0;
    virtual void setRotation(int degrees) = 0;
    virtual void setMirror(int mirror) = 0;
    virtual std::optional<std::string> hdrDescription() const = 0;
    virtual std::optional<std::string> hdrDetailDescription() const = 0;
    virtual bool displayEDRCapable() const = 0;
    virtual double displayEDRHeadroom() const = 0;
    virtual bool xdrAvailable() const = 0;
    virtual bool xdrEnabled() const = 0;
    virtual void setXdrEnabled(bool enabled) = 0;
    // The view's window moved to another screen or the screens changed: the
    // engine reads the host view's screen values again.
    virtual void displayScreenChanged() = 0;
    virtual void setWindowVisibleForRendering(bool visible) = 0;
    virtual void notePausedLayoutChange() = 0;
    virtual void prewarmWindowDragEffect() = 0;
    // Anchor in drawable pixels from the top-left corner.
    virtual void setWindowDragEffectStrength(float blurStrength, float colorStrength, PixelSize anchorPx) = 0;
    // With a presented frame: PNG bytes later on the main queue (none when
    // encoding failed); without one: none at once, on the calling thread.
    virtual void captureScreenshotPNGWithCompletion(
        std::function<void(std::optional<std::vector<std::uint8_t>>)> completion) = 0;

    // Frame interpolation.
    virtual int frameInterpolationMode() const = 0;  // 0 off, 1 doubling
    virtual void setFrameInterpolationMode(int mode) = 0;
    virtual bool frameInterpolationAvailable() const = 0;
    virtual bool frameInterpolationActive() const = 0;
    virtual bool frameInterpolationContentBypassed() const = 0;
    virtual double frameInterpolationCoverage() const = 0;
    virtual std::string frameInterpolationStatus() const = 0;
    virtual std::string frameInterpolationUnavailableDescription() const = 0;
    virtual double presentedFrameRate() const = 0;
    virtual void setMotionCompareEnabled(bool enabled) = 0;

    // Growing and damaged sources.
    virtual bool sourceWaitingForIndex() const = 0;
    virtual bool sourceWaiting() const = 0;
    virtual bool sourceStalled() const = 0;
    virtual bool contentSearching() const = 0;
    virtual std::shared_ptr<const QXDamageSnapshot> damageSnapshot() const = 0;
    virtual void prefetchScrubHintAt(double seconds) = 0;

    // Subtitles.
    // False at once without a subtitle renderer (the completion still runs, with
    // false, on the main queue). Otherwise true: an earlier pending load is
    // dropped, the file is read off the main thread and the completion runs on
    // the main queue with the result.
    virtual bool loadSubtitleFile(const std::string& path, bool silent, std::function<void(bool success)> completion) = 0;
    virtual void cancelPendingSubtitleLoad() = 0;
    virtual void selectSubtitleTrackAtIndex(int index) = 0;  // -1: embedded subtitles off
    virtual void setSubtitleScale(double scale) = 0;

    // Timeline preview.
    virtual void requestTimelinePreviewAt(double seconds) = 0;
    virtual void cancelTimelinePreview() = 0;
    // The cached preview nearest the time, or none; *isExact tells whether it was
    // taken at that time (may be null).
    virtual std::shared_ptr<const PresentedImage> timelinePreviewImageAt(double seconds, bool* isExact) const = 0;
    virtual std::shared_ptr<const QXThumbDustSnapshot> timelineDustSnapshot() const = 0;
    virtual void setTimelinePreviewSuspended(bool suspended) = 0;
};

class PlayerHostView;

// The engine class: makes cores and answers the class-wide question of the
// feature tier. One per process, installed by the program; main thread.
class PlayerEngineFactory {
public:
    virtual ~PlayerEngineFactory() = default;
    // A new core drawing into the view's layer; null when none can be made.
    virtual std::shared_ptr<PlayerEngine> initWithView(PlayerHostView& view) = 0;
    virtual bool fullFeatureTier() const = 0;
};
