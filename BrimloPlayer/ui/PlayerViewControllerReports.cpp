// What a player window does with its engine's reports besides the state
// changes: the timeline follows playback (not while the person drags it),
// the motion chip refreshes at most twice a second, a resume checkpoint is
// taken at most every 5 s (PlayerResumePositions), failures and held-up
// playback go to the failure presenter, a growing file gets sticky notices on
// the notice pill, and a file renamed while it plays keeps its title,
// checkpoint and recent entry. Main thread.
#include "ui/PlayerViewController.hpp"

#include "support/LocalizedText.hpp"
#include "ui/PlayerView.hpp"

#include "platform/Clock.hpp"

namespace {

// The motion chip's refresh spacing.
constexpr double kMotionRefreshSeconds = 0.5;

}  // namespace

void PlayerViewController::playerCoreDidUpdatePosition(PlayerEngine& core, double position, double duration) {
    controlBar().flushInstall();
    // A caption job of this file shows its state here; the captions automation runs.
    parts_->captionsHooks().positionReported();
    // A folder listing that waited for the first picture, or for the engine's leave.
    playlist().admitPendingScan();
    if (!controlBar().isScrubbing()) {
        applyPresentation(presentation_event::TimelineChanged{position, duration, core.playbackRate()});
    }
    const double now = platform::clock::uptimeSeconds();
    if (now - lastMotionStatsRefresh_ >= kMotionRefreshSeconds) {
        lastMotionStatsRefresh_ = now;
        refreshMotionPresentation();
    }
    if (core_) resume_.notePosition(*core_, position, duration, now);
}

void PlayerViewController::playerCoreDidFailWithError(PlayerEngine&, const platform::Error& error) {
    parts_->failures().engineFailed(error);
}

void PlayerViewController::playerCoreDidChangeFrameInterpolation(PlayerEngine&) { refreshMotionPresentation(); }

void PlayerViewController::playerCoreDidChangeDecoder(PlayerEngine& core) {
    applyPresentation(presentation_event::HdrChanged{core.hdrDescription(), core.hdrDetailDescription()});
    // The XDR chip depends on whether the content is SDR.
    refreshXdrPresentation();
}

void PlayerViewController::playerCoreDidChangeXDRAvailability(PlayerEngine&) { refreshXdrPresentation(); }

void PlayerViewController::playerCoreDidUpdateTimelinePreview(PlayerEngine&) { controlBar().refreshTimelinePreview(); }

// ---------------------------------------------------------------------------
// Growing sources and skipped content

void PlayerViewController::playerCoreWaitedSourceBecameReady(PlayerEngine& core) {
    if (&core == core_.get()) parts_->failures().waitedSourceReady();
}

void PlayerViewController::playerCoreDidChangeSourceGrowth(PlayerEngine& core) { handleSourceGrowth(core); }

void PlayerViewController::handleSourceGrowth(PlayerEngine& core) {
    if (&core != core_.get()) return;
    if (core.sourceWaitingForIndex()) {
        parts_->failures().stillWaitingForIndex(core.sourceStalled());
        return;
    }

    const std::optional<std::string> current = core.currentFilePath();
    if (current && session_.openMediaPath && *current != *session_.openMediaPath && session_.hasMediaSession) {
        const std::string oldPath = *session_.openMediaPath;  // a copy: the adoption replaces the stored path
        adoptRenamedSourcePath(oldPath, *current);
    }
    if (core.sourceWaiting()) {
        ensurePlaybackNoticeView().setStickyText(localizedText(
            core.sourceStalled() ? "playback.notice.downloadStalled" : "playback.notice.waitingForDownload"));
    } else if (core.contentSearching()) {
        ensurePlaybackNoticeView().setStickyText(localizedText("playback.notice.searchingContent"));
    } else if (playbackNotice()) {
        playbackNotice()->setStickyText(std::nullopt);
    } else {
        return;  // nothing to clear
    }
    playbackNotice()->refresh();
}

void PlayerViewController::adoptRenamedSourcePath(const std::string& oldPath, const std::string& newPath) {
    session_.openMediaPath = newPath;
    const std::string title = platform::Url::fileURL(newPath).lastPathComponent();
    frame().setTitle(title);
    resume_.renameFile(oldPath, newPath, title);
}

void PlayerViewController::playerCoreDidSkipMissingContentFrom(PlayerEngine& core, double from, double to,
                                                               bool afterSeek) {
    if (&core != core_.get()) return;
    parts_->failures().skippedMissingContent(from, to, afterSeek, platform::clock::uptimeSeconds());
}
