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

    if (core_) resume_.notePosition(*core_, position, duration, now);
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
