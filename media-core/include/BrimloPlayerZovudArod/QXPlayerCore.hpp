// QXPlayerCore: the engine's player, one per player window or preview.
//
// The handle belongs to the main thread: every operation is called there and
// every delegate callback arrives there. It owns the view it draws into and an
// inner object that the core's queues, blocks and pipeline threads hold; the
// handle's destructor stops the session on the main thread (threads joined,
// demuxer closed, state idle) before letting go of the inner object, whose own
// destructor never joins and never touches the view.
//
// Opening is asynchronous: openMediaAtURL answers at once (a URL that is not a
// file URL is refused with a "QXURLError" error), the delegate hears the state
// opening before the call returns, the file is prepared on the serial queue
// "dev.brimloplayer.open", and the result (playing, or an error followed by
// failed) arrives later through the delegate.
#pragma once

#include "BrimloPlayerZovudArod/QXDamageSnapshot.hpp"
#include "BrimloPlayerZovudArod/QXHostView.hpp"
#include "BrimloPlayerZovudArod/QXPlayerCoreDelegate.hpp"
#include "BrimloPlayerZovudArod/QXPlayerErrors.hpp"
#include "BrimloPlayerZovudArod/QXPlayerState.hpp"
#include "BrimloPlayerZovudArod/QXPlayerTracks.hpp"
#include "BrimloPlayerZovudArod/QXPlayerTransport.hpp"
#include "BrimloPlayerZovudArod/QXPreparedTrackSnapshot.hpp"
#include "BrimloPlayerZovudArod/QXProbeCancellationToken.hpp"
#include "BrimloPlayerZovudArod/QXThumbDustSnapshot.hpp"
#include "BrimloPlayerZovudArod/QXTimelinePreviewImage.hpp"
#include "platform/Error.hpp"
#include "platform/PixelBuffer.hpp"
#include "platform/Url.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qx {
class PlayerCoreInner;
class CoreComponents;
struct PlayerCoreAccess;
}  // namespace qx

class QXPlayerCore {
public:
    // view must not be null. The core drives the process's installed
    // renderer, decoders and audio output.
    explicit QXPlayerCore(std::shared_ptr<QXHostView> view, bool previewMode = false);
    ~QXPlayerCore();
    QXPlayerCore(const QXPlayerCore&) = delete;
    QXPlayerCore& operator=(const QXPlayerCore&) = delete;

    // Held weakly.
    void setDelegate(std::weak_ptr<QXPlayerCoreDelegate> delegate);
    std::shared_ptr<QXPlayerCoreDelegate> delegate() const;

    bool openMediaAtURL(const platform::Url& url, platform::Error* error);
    // startAt in seconds; negative and non-finite values open at 0.
    bool openMediaAtURL(const platform::Url& url, double startAt, platform::Error* error);
    // True unless the core is being released (an open from the release's idle
    // callback); the result arrives through the delegate.
    bool openFileAtPath(const std::string& path, platform::Error* error);
    // End the session; the state becomes idle. closeMediaSession also releases
    // the audio output's per-session buffers.
    void stop();
    void closeMediaSession();
    // The wait for a file whose index is still being downloaded (main thread).
    void cancelIndexWait();
    bool sourceWaitingForIndex() const;
    // A source still being written (main thread; playerCoreDidChangeSourceGrowth
    // tells of changes): it grows; playback waits for its data (or an index
    // wait runs); the awaited data has stopped arriving for 10 s (while playing
    // or in the index wait); the engine searches a damaged file for the next
    // playable content.
    bool sourceGrowing() const;
    bool sourceWaiting() const;
    bool sourceStalled() const;
    bool contentSearching() const;

    QXPlayerState state() const;
    bool isPlaying() const;
    double position() const;  // seconds
    double duration() const;  // seconds
    std::optional<std::string> currentFilePath() const;
    QXVideoInfo videoInfo() const;
    // The current file plays without a video stream. Any thread.
    bool audioOnlySession() const;
    std::uint32_t qxLogId() const;

    // The transport role: play, pause, seek, step, rate, loop, volume and mute
    // (QXPlayerTransport.hpp). The same object for the core's whole life.
    QXPlayerTransport& transport();
    const QXPlayerTransport& transport() const;
    // Frame interpolation (main thread unless stated): 1 doubles the frame
    // rate where this system, the engine and the video allow it, any other
    // value turns it off; an open turns it off.
    // playerCoreDidChangeFrameInterpolation tells of every change of what follows.
    void setFrameInterpolationMode(int mode);
    int frameInterpolationMode() const;  // the mode in effect: 1 on, 0 off
    bool frameInterpolationAvailable() const;
    bool frameInterpolationActive() const;      // synthetic pictures are being shown (any thread)
    double frameInterpolationCoverage() const;  // share of shown pictures that are synthetic; 0 while off
    // Why interpolation cannot run for the video as it plays now: 0 nothing,
    // 3 dynamic HDR, 4 interlaced, 5 faster than 1x, 6 a display too slow
    // for twice the frame rate, 20 pictures above 4096 × 2160.
    std::int32_t staticInterpolationBypassCode() const;
    bool frameInterpolationContentBypassed() const;  // the video itself is the reason
    // Localised: why it is not used (empty: no reason), and its status.
    std::string frameInterpolationUnavailableDescription() const;
    std::string frameInterpolationStatus() const;
    // Pictures per second shown while playing (0 until measured; any thread).
    double presentedFrameRate() const;
    // Start time of the stream in µs; the interface subtracts it from the positions it shows.
    std::int64_t timelineOriginUs() const;
    // Any thread: the session's background work is idle (nothing opening, seeking or starving).
    bool backgroundWorkIdle() const;
    // The window's state (main thread). clearVideoSurface: black on screen
    // until the next session presents a picture. A hidden window draws
    // nothing (pictures wait, the newest kept) until shown, when the waiting
    // picture is drawn at once. notePausedLayoutChange: the layout changed
    // while not playing; the picture is drawn again when the drawable's size
    // in pixels changed. backgroundDirectoryScanReady: playback is settled
    // enough for the window's own background work (a folder scan): playing
    // with a well-filled video queue, no recent starvation and the window
    // visible, or paused, ended, read to the end or audio-only, with no seek
    // pending.
    void clearVideoSurface();
    bool hasEverPresentedThisSession() const;
    void setWindowVisibleForRendering(bool visible);
    void notePausedLayoutChange();
    bool backgroundDirectoryScanReady() const;
    // Main thread, while the user drags the window: the depth effect's
    // pipelines built ahead of the first drag; its strength and colour
    // strength (0-1; anything else is 0, 0 draws the video directly) and the
    // pointer in drawable pixels. A picture not playing is drawn again at once.
    void prewarmWindowDragEffect();
    void setWindowDragEffectStrength(double strength, double colorStrength, double anchorXPx, double anchorYPx);
    // Frame interpolation's comparison view: the last real picture drawn
    // beside each generated one (main thread; kept across opens).
    void setMotionCompareEnabled(bool enabled);

    // The tracks role: track lists, audio and subtitle selection, subtitle
    // files and size, the generated captions track (QXPlayerTracks.hpp). The
    // same object for the core's whole life.
    QXPlayerTracks& tracks();
    const QXPlayerTracks& tracks() const;

    // Multi-line HDR detail (codec and decoder, static HDR facts, Dolby Vision
    // processing, output mode); none without HDR facts (no video stream).
    std::optional<std::string> hdrDetailDescription() const;
    // The information panel's rows (localised title → text) of the open file;
    // empty before an open completes, for audio-only files and after a stop.
    std::map<std::string, std::string> mediaInfo() const;
    // The short HDR format name ("SDR", "HDR10", "HLG", "Dolby Vision Profile 8.1" ...); none without video.
    std::optional<std::string> hdrDescription() const;

    // Picture and display controls (main thread). The renderer keeps the
    // values across opens, except that every open clears the forced and crop
    // aspect, rotation and mirror and switches SDR boost off. A paused, ended
    // or stepped picture shows a change at once, a playing one at the next
    // refresh. Floating values that are not finite change nothing.
    // Aspect mode 4 fills the view (cropping), any other fits it.
    void setAspectMode(int mode);
    // Kept when between 0.1 and 10, else off (0).
    void setForcedAspect(double aspect);
    void setCropAspect(double aspect);
    // Degrees, in quarter turns; mirror 0 none, 1 horizontal, 2 vertical.
    void setRotation(int degrees);
    void setMirror(int mirror);
    // Colour adjustments, unclamped (neutral: 0, 1, 1, 1).
    void setBrightness(double value);
    void setContrast(double value);
    void setSaturation(double value);
    void setGamma(double value);
    // SDR boost: SDR content shown in the screen's extended range. Available
    // for SDR video on a screen with extended range, not while idle or failed.
    void setXdrEnabled(bool enabled);
    bool xdrEnabled() const;
    bool xdrAvailable() const;
    double displayEDRHeadroom() const;  // at least 1
    bool displayEDRCapable() const;
    // The window moved to another screen, or its screen's extended-range state
    // changed: the core reads the host view's screen values again, and the
    // delegate hears playerCoreDidChangeXDRAvailability.
    void displayScreenChanged();

    // Timeline previews (main thread). While the pointer hovers over the seek
    // bar the window asks for the picture at a time (seconds from the timeline
    // origin, the latest request wins) and cancels when the pointer leaves; the
    // delegate hears playerCoreDidUpdateTimelinePreview whenever pictures,
    // coverage or the colour strip changed, and the window then reads them.
    // Nothing happens for previews, audio-only files, with QX_THUMBS=0, or
    // while the core is idle, opening or failed.
    void requestTimelinePreviewAt(double seconds);
    void cancelTimelinePreview();
    // The cached picture nearest the time (none when nothing close enough is
    // known yet); *isExact (may be null) tells whether it was made for that time.
    std::shared_ptr<const QXTimelinePreviewImage> timelinePreviewImageAt(double seconds, bool* isExact = nullptr);
    // The colour strip along the timeline; none before the first request or sweep.
    std::shared_ptr<const QXThumbDustSnapshot> timelineDustSnapshot();
    // The damaged, missing and not yet available stretches of the timeline
    // (main thread); null when there are none. The same object comes back
    // until something changed; playerCoreDidUpdateTimelinePreview announces changes.
    std::shared_ptr<const QXDamageSnapshot> damageSnapshot();
    // End of the content that exists, in seconds; -1 when unknown (any thread).
    double availableEndSeconds() const;
    // While suspended (another window is key) the background sweep waits; hovering still works.
    void setTimelinePreviewSuspended(bool suspended);

    // The decoded picture last handed to the renderer (without subtitles or
    // any overlay) and the stream's orientation: turn it quarterTurns quarter
    // turns counter-clockwise, then mirror it horizontally when mirrored, to
    // show it upright. No buffer before a session's first picture, after a
    // seek until the next one, and after a stop. The buffer is shared, never
    // written again: read it from any thread.
    struct PresentedPicture {
        platform::PixelBufferRef buffer;
        int quarterTurns = 0;
        bool mirrored = false;
    };
    PresentedPicture lastPresentedPicture() const;

    // The displayed picture size of a file's first video stream (sample aspect
    // and quarter turns applied), without a core; {0, 0} when cancelled, after
    // 3 s, on failure or without a video picture. Blocks the calling thread.
    static QXSize probeDisplaySizeForURL(const platform::Url& url, const QXProbeCancellationToken* token = nullptr);
    // Whether this system runs the full feature tier (decided once per process).
    static bool fullFeatureTier();

private:
    // Engine code, tests and benchmarks make cores with components of their
    // own and reach the inner object through qx::PlayerCoreAccess.
    friend struct qx::PlayerCoreAccess;
    QXPlayerCore(std::shared_ptr<QXHostView> view, bool previewMode, std::shared_ptr<qx::CoreComponents> components);

    std::shared_ptr<QXHostView> view_;
    std::shared_ptr<qx::PlayerCoreInner> inner_;
};
