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
//
// The picture, the timeline previews and the media status are roles of their
// own, handed out for the core's life (picture(), thumbnails(),
// mediaStatus()): the application calls each role directly.
#pragma once

#include "BrimloPlayerZovudArod/QXDamageSnapshot.hpp"
#include "BrimloPlayerZovudArod/QXHostView.hpp"
#include "BrimloPlayerZovudArod/QXMediaStatus.hpp"
#include "BrimloPlayerZovudArod/QXPictureControls.hpp"
#include "BrimloPlayerZovudArod/QXPlayerCoreDelegate.hpp"
#include "BrimloPlayerZovudArod/QXPlayerErrors.hpp"
#include "BrimloPlayerZovudArod/QXPlayerState.hpp"
#include "BrimloPlayerZovudArod/QXPlayerTracks.hpp"
#include "BrimloPlayerZovudArod/QXPlayerTransport.hpp"
#include "BrimloPlayerZovudArod/QXPreparedTrackSnapshot.hpp"
#include "BrimloPlayerZovudArod/QXProbeCancellationToken.hpp"
#include "BrimloPlayerZovudArod/QXTimelinePreviews.hpp"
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
    // The media status role (QXMediaStatus.hpp): the open file's picture and
    // media information, how far the session has come (a picture shown,
    // background work settled), the timeline's damage, growing sources and
    // the index wait. Kept for the core's life.
    QXMediaStatus& mediaStatus();

    QXPlayerState state() const;
    bool isPlaying() const;
    double position() const;  // seconds
    double duration() const;  // seconds
    std::optional<std::string> currentFilePath() const;
    std::uint32_t qxLogId() const;

    // The transport role: play, pause, seek, step, rate, loop, volume and mute
    // (QXPlayerTransport.hpp). The same object for the core's whole life.
    QXPlayerTransport& transport();
    const QXPlayerTransport& transport() const;
    // Pictures per second shown while playing (0 until measured; any thread).
    double presentedFrameRate() const;
    // Start time of the stream in µs; the interface subtracts it from the positions it shows.
    std::int64_t timelineOriginUs() const;

    // The tracks role: track lists, audio and subtitle selection, subtitle
    // files and size, the generated captions track (QXPlayerTracks.hpp). The
    // same object for the core's whole life.
    QXPlayerTracks& tracks();
    const QXPlayerTracks& tracks() const;

    // The picture role (QXPictureControls.hpp): the picture's shape and
    // colour, SDR boost and the screen, the window's visibility, layout and
    // drag effect, frame interpolation's mode and status. Kept for the core's life.
    QXPictureControls& picture();

    // The thumbnails role (QXTimelinePreviews.hpp): while the pointer hovers
    // over the seek bar the window asks for the picture at a time and cancels
    // when the pointer leaves; the delegate hears
    // playerCoreDidUpdateTimelinePreview whenever pictures, coverage or the
    // colour strip changed, and the window then reads them. Kept for the core's life.
    QXTimelinePreviews& thumbnails();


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
