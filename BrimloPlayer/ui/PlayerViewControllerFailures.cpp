// The window's side of failures and held-up playback: the engine's reports
// go to the failure presenter (PlayerFailurePresenter), a growing file gets
// sticky notices on the notice pill, and a file renamed while it plays keeps
// its title, checkpoint and recent entry. Main thread.
#include "ui/PlayerViewController.hpp"

#include "ui/PlayerView.hpp"

#include "player/WelcomeScreen.hpp"
#include "support/LocalizedText.hpp"
#include "ui/QXPlaybackNoticeView.hpp"

#include "platform/Clock.hpp"

#include <QWidget>

PlayerFailurePresenter::Environment PlayerViewController::failurePresenterEnvironment() {
    std::weak_ptr<PlayerViewController> weak = weak_from_this();
    PlayerFailurePresenter::Environment environment;
    environment.executor = mainExecutor();
    environment.window = [weak]() -> QWidget* {
        auto self = weak.lock();
        return self ? self->hostWindow() : nullptr;
    };
    environment.presentAlert = deps_.presentAlert;
    environment.emptyStateShown = deps_.showEmptyState;
    environment.welcome = [weak]() -> WelcomeScreen* {
        auto self = weak.lock();
        return self ? self->welcome_.get() : nullptr;
    };
    environment.noticeView = [weak]() -> QXPlaybackNoticeView* {
        auto self = weak.lock();
        return self ? &self->ensurePlaybackNoticeView() : nullptr;
    };
    environment.noticeShown = deps_.showPlaybackNotice;
    environment.warningReported = [weak] {
        if (auto self = weak.lock()) self->applyPresentation(presentation_event::RecoverableWarning{});
    };
    environment.openRequest = [weak]() -> std::optional<platform::Url> {
        auto self = weak.lock();
        return self ? self->lastOpenRequestURL_ : std::nullopt;
    };
    environment.open = [weak](const platform::Url& url) {
        if (auto self = weak.lock()) self->open(url);
    };
    return environment;
}

// ---------------------------------------------------------------------------
// Growing sources

void PlayerViewController::playerCoreWaitedSourceBecameReady(PlayerEngine& core) {
    if (&core != core_.get()) return;
    failures_->waitedSourceReady();
}

void PlayerViewController::playerCoreDidChangeSourceGrowth(PlayerEngine& core) { handleSourceGrowth(core); }

void PlayerViewController::handleSourceGrowth(PlayerEngine& core) {
    if (&core != core_.get()) return;
    if (core.sourceWaitingForIndex()) {
        failures_->stillWaitingForIndex(core.sourceStalled());
        return;
    }

    const std::optional<std::string> current = core.currentFilePath();
    if (current && openMediaPath_ && *current != *openMediaPath_ && hasMediaSession_) {
        const std::string oldPath = *openMediaPath_;  // a copy: the adoption replaces the stored path
        adoptRenamedSourcePath(oldPath, *current);
    }
    if (core.sourceWaiting()) {
        ensurePlaybackNoticeView().setStickyText(localizedText(
            core.sourceStalled() ? "playback.notice.downloadStalled" : "playback.notice.waitingForDownload"));
    } else if (core.contentSearching()) {
        ensurePlaybackNoticeView().setStickyText(localizedText("playback.notice.searchingContent"));
    } else if (playbackNotice_) {
        playbackNotice_->setStickyText(std::nullopt);
    } else {
        return;  // nothing to clear
    }
    playbackNotice_->refresh();
}

void PlayerViewController::adoptRenamedSourcePath(const std::string& oldPath, const std::string& newPath) {
    openMediaPath_ = newPath;
    const std::string title = platform::Url::fileURL(newPath).lastPathComponent();
    setWindowTitle(title);
    resume_.renameFile(oldPath, newPath, title);
}

// ---------------------------------------------------------------------------
// Skipped content

void PlayerViewController::playerCoreDidSkipMissingContentFrom(PlayerEngine& core, double from, double to,
                                                               bool afterSeek) {
    if (&core != core_.get()) return;
    failures_->skippedMissingContent(from, to, afterSeek, platform::clock::uptimeSeconds());
}

// ---------------------------------------------------------------------------
// The notice pill

QXPlaybackNoticeView& PlayerViewController::ensurePlaybackNoticeView() {
    if (playbackNotice_) return *playbackNotice_;
    QWidget* root = view();
    auto* notice = new QXPlaybackNoticeView(root);  // above the views added before it
    playbackNotice_ = notice;
    notice->layoutIn(root->rect(), titleBarInset());
    return *notice;
}

double PlayerViewController::titleBarInset() const {
    // The window frame of this platform lies outside the content: nothing of
    // the view is under a title bar.
    return 0;
}
