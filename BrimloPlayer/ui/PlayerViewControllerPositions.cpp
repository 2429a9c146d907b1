// What a player window does with the engine's position reports: the timeline
// follows playback (not while the person drags it), the motion chip refreshes
// at most twice a second, and a resume checkpoint is taken at most every 5 s.
// Every resume and recents write runs on the serial resume-save queue, so the
// writes of one file never overtake each other. Also the small delegate
// callbacks that only refresh the presentation. Main thread.
#include "ui/PlayerViewController.hpp"

#include "controls/QXChromeView.hpp"

#include "ui/PlayerView.hpp"

#include "engine/PlayerEngineReadings.hpp"
#include "recents/RecentPlays.hpp"
#include "recents/ResumeSaveQueue.hpp"

#include "platform/Clock.hpp"
#include "platform/UserDefaults.hpp"

namespace {

// The window-wide spacing of periodic checkpoints.
constexpr double kCheckpointIntervalSeconds = 5.0;
// The motion chip's refresh spacing.
constexpr double kMotionRefreshSeconds = 0.5;

}  // namespace

void PlayerViewController::playerCoreDidUpdatePosition(PlayerEngine& core, double position, double duration) {
    handlePositionUpdate(core, position, duration);
}

void PlayerViewController::handlePositionUpdate(PlayerEngine& core, double position, double duration) {
    // TODO(captions): attach a captions job queued or running for this file,
    // and run the captions automation script, once per session.
    flushChromeInstall();
    // A folder listing that waited for the first picture, or for the engine's leave.
    admitPendingDirectoryScan();
    if (!isScrubbing_) {
        applyPresentation(presentation_event::TimelineChanged{position, duration, core.playbackRate()});
    }

    const double now = platform::clock::uptimeSeconds();
    if (now - lastMotionStatsRefresh_ >= kMotionRefreshSeconds) {
        lastMotionStatsRefresh_ = now;
        const PlayerCoreReadings readings = readingsOf(core);
        applyPresentation(presentation_event::MotionChanged{makeMotionPresentation(presentationFacts(), &readings)});
    }

    if (!(now - lastSaveTime_ > kCheckpointIntervalSeconds && position > RecentPlays::kMinimumResumeSeconds && core_)) {
        return;
    }
    // Before the path is read: a report without a file also waits another 5 s.
    lastSaveTime_ = now;
    const std::optional<std::string> path = core_->currentFilePath();
    if (!path) return;
    latestCheckpoints().insert_or_assign(*path, QXResumeCheckpoint(position, duration));
    platform::UserDefaults* store = &defaults();
    resumeSaveQueue()->async(
        [store, path = *path, position, duration] { storeCheckpoint(path, position, duration, *store); });
}

void PlayerViewController::storeCheckpoint(const std::string& path, double position, double duration,
                                           platform::UserDefaults& defaults) {
    RecentPlays::storeResumePosition(path, position, duration, defaults);
}

void PlayerViewController::recordRecentCheckpoint(const std::string& path, const std::string& title, double position,
                                                  double duration, platform::UserDefaults& defaults) {
    // The resume position, then the recent entry moved to the front with
    // these values when the file has one (a checkpoint never makes one), and
    // the position order.
    RecentPlays::saveProgress(path, title, position, duration, defaults);
}

// ---------------------------------------------------------------------------
// Presentation refreshes

void PlayerViewController::playerCoreDidChangeFrameInterpolation(PlayerEngine&) {
    if (!core_) return;
    const PlayerCoreReadings readings = readingsOf(*core_);
    applyPresentation(presentation_event::MotionChanged{makeMotionPresentation(presentationFacts(), &readings)});
}

void PlayerViewController::playerCoreDidChangeDecoder(PlayerEngine& core) { refreshHDRPresentation(core); }

void PlayerViewController::refreshHDRPresentation(PlayerEngine& core) {
    applyPresentation(presentation_event::HdrChanged{core.hdrDescription(), core.hdrDetailDescription()});
    // The XDR chip depends on whether the content is SDR.
    if (!core_) return;
    const PlayerCoreReadings readings = readingsOf(*core_);
    applyPresentation(presentation_event::XdrChanged{makeXDRPresentation(presentationFacts(), &readings)});
}

void PlayerViewController::playerCoreDidChangeXDRAvailability(PlayerEngine&) {
    if (!core_) return;
    const PlayerCoreReadings readings = readingsOf(*core_);
    applyPresentation(presentation_event::XdrChanged{makeXDRPresentation(presentationFacts(), &readings)});
}

void PlayerViewController::playerCoreDidUpdateTimelinePreview(PlayerEngine&) { refreshTimelinePreview(); }

void PlayerViewController::refreshTimelinePreview() {
    if (!chrome_) return;
    // The card picks up a new thumbnail at the remembered place.
    if (chrome_->lastHoverX() && !chrome_->bubble().isHidden())
        chrome_->updateHover(chrome_->lastHoverX(), chrome_->lastHoverRatio(), false, QXChromeView::HoverRequest::none);
    chrome_->feedDustSnapshot();
    chrome_->refreshDamageBands();
}
