// How a player window tells the person that playback went wrong or is held up,
// and how it recovers by itself when the cause goes away: engine errors become
// an empty state with retry or an alert, a growing file gets sticky notices, a
// waited file opens again once its index arrives, and skipped stretches of
// missing content are announced in grouped transient notices. Main thread.
#include "ui/PlayerViewController.hpp"

#include "ui/PlayerView.hpp"

#include "player/PlaybackTime.hpp"
#include "recents/RecentPlays.hpp"
#include "recents/ResumeSaveQueue.hpp"
#include "support/LocalizedText.hpp"
#include "ui/QXPlaybackNoticeView.hpp"

#include "BrimloPlayerZovudArod/QXPlayerErrors.hpp"
#include "platform/Clock.hpp"
#include "platform/Log.hpp"
#include "platform/UserDefaults.hpp"

#include <QMessageBox>
#include <QWidget>

namespace {

// Skips closer together than this make one burst with a running count.
constexpr double kSkipBurstSeconds = 3.0;
// The engine's diagnosis of a read error it survived.
constexpr const char* kReadWarningDiagnosis = "readWarning";

const char* actionName(PlayerFailureAction::Kind kind) {
    switch (kind) {
    case PlayerFailureAction::Kind::rememberPending: return "rememberPending";
    case PlayerFailureAction::Kind::upgradeShown: return "upgradeShown";
    case PlayerFailureAction::Kind::none: return "none";
    case PlayerFailureAction::Kind::alert: return "alert";
    }
    return "?";
}

}  // namespace

// ---------------------------------------------------------------------------
// Errors

void PlayerViewController::handleFailure(const platform::Error& error) {
    const PlayerFailureReport report = PlayerFailureReport::fromError(error);
    const PlayerFailureAction action = failureTracker_.registerError(report);
    applyPresentation(presentation_event::RecoverableWarning{});
    if (platform::log::debugEnabled()) {
        const int terminal = report.terminal ? (*report.terminal ? 1 : 0) : -1;
        platform::log::debug("[UI] failure domain=%s diagnosis=%s terminal=%d action=%s", report.domain.c_str(),
                             report.diagnosis ? report.diagnosis->c_str() : "-", terminal, actionName(action.kind));
    }
    switch (action.kind) {
    case PlayerFailureAction::Kind::rememberPending:
        // Shown when the engine reports the failed state.
        return;
    case PlayerFailureAction::Kind::upgradeShown: showEmptyState(action.reason); return;
    case PlayerFailureAction::Kind::none:
        // A read error the engine survived: playback goes on, so a modal alert
        // would only interrupt it, and a damaged file reports many in a row.
        if (report.diagnosis == kReadWarningDiagnosis) return;
        [[fallthrough]];
    case PlayerFailureAction::Kind::alert:
        // After the current callback and the state changes it causes.
        postWeakly([error](PlayerViewController& self) { self.presentFailureAlert(error); });
        return;
    }
}

void PlayerViewController::presentFailureAlert(const platform::Error& error) {
    presentKeyedAlert("alert.playFailed", error.localizedDescription);
}

void PlayerViewController::presentKeyedAlert(const std::string& titleKey, const std::string& informative) {
    if (deps_.presentAlert) {
        deps_.presentAlert(titleKey, informative);
        return;
    }
    // One failure alert at a time: a failure that arrives while the last one
    // is still up replaces its texts instead of stacking another box.
    if (failureAlert_ && failureAlert_->isVisible()) {
        failureAlert_->setText(QString::fromStdString(localizedText(titleKey)));
        failureAlert_->setInformativeText(QString::fromStdString(informative));
        return;
    }
    failureAlert_ = presentAlert(localizedText(titleKey), informative);
}

QMessageBox* PlayerViewController::presentAlert(const std::string& message, const std::string& informative) {
    if (platform::log::debugEnabled()) {
        platform::log::debug("[UI] alert message=%s informative=%s", message.c_str(), informative.c_str());
    }
    QWidget* window = hostWindow();
    if (window && !window->isVisible()) {
        window->show();
        window->raise();
        window->activateWindow();
    }
    auto* box = new QMessageBox(QMessageBox::Warning, QString(), QString::fromStdString(message), QMessageBox::Ok,
                                window);
    box->setTextFormat(Qt::PlainText);  // engine messages may quote file names
    box->setInformativeText(QString::fromStdString(informative));
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Attached to its window like a sheet; without a window, application-modal.
    box->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    box->open();  // never blocks the event loop: a quit request still gets through
    return box;
}

// ---------------------------------------------------------------------------
// The empty state

void PlayerViewController::showEmptyState(PlayerFailureReason reason) {
    shownFailureReason_ = reason;
    lastFailedOpenURL_ = lastOpenRequestURL_;
    if (deps_.showEmptyState) deps_.showEmptyState(reason);
    if (!welcome_) return;  // recorded; the state handler installs the welcome view first
    showFailureNoticeInWelcome(emptyStateTitle(reason), emptyStateMessage(reason));
    if (platform::log::debugEnabled()) {
        const std::string file = lastFailedOpenURL_ ? lastFailedOpenURL_->lastPathComponent() : "-";
        platform::log::debug("[UI] emptyState reason=%s file=%s", std::string(rawValue(reason)).c_str(), file.c_str());
    }
}

void PlayerViewController::showFailureNoticeInWelcome(const std::string& title, const std::string& detail) {
    std::weak_ptr<PlayerViewController> weak = weak_from_this();
    welcome_->showFailureNotice(title, detail, lastFailedOpenURL_.has_value(), [weak] {
        if (auto self = weak.lock()) self->retryFailedOpen();
    });
}

void PlayerViewController::retryFailedOpen() {
    if (!lastFailedOpenURL_) return;
    const platform::Url url = *lastFailedOpenURL_;
    // A second press cannot start a second open.
    if (welcome_) welcome_->setRetryEnabled(false);
    if (platform::log::debugEnabled()) {
        platform::log::debug("[UI] emptyState retry file=%s", url.lastPathComponent().c_str());
    }
    open(url);
}

// ---------------------------------------------------------------------------
// Growing sources

void PlayerViewController::playerCoreWaitedSourceBecameReady(PlayerEngine& core) { handleWaitedSourceReady(core); }

void PlayerViewController::handleWaitedSourceReady(PlayerEngine& core) {
    if (&core != core_.get()) return;
    if (shownFailureReason_ != PlayerFailureReason::waitingForDownload || !lastFailedOpenURL_) return;
    retryFailedOpen();
}

void PlayerViewController::playerCoreDidChangeSourceGrowth(PlayerEngine& core) { handleSourceGrowth(core); }

void PlayerViewController::handleSourceGrowth(PlayerEngine& core) {
    if (&core != core_.get()) return;
    if (core.sourceWaitingForIndex()) {
        if (!welcome_ || !welcome_->hasFailureNotice() || !shownFailureReason_) return;
        if (*shownFailureReason_ != PlayerFailureReason::waitingForDownload) return;
        showFailureNoticeInWelcome(localizedText("emptyState.title.waitingForDownload"),
                                   localizedText(core.sourceStalled() ? "emptyState.reason.waitingForIndexStalled"
                                                                      : "emptyState.reason.waitingForIndex"));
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
    auto& checkpoints = latestCheckpoints();
    if (auto it = checkpoints.find(oldPath); it != checkpoints.end()) {
        const QXResumeCheckpoint checkpoint = it->second;
        checkpoints.erase(it);
        checkpoints.insert_or_assign(newPath, checkpoint);
    }
    platform::UserDefaults* store = &defaults();
    resumeSaveQueue()->async(
        [store, oldPath, newPath, title] { RecentPlays::renameFile(oldPath, newPath, title, *store); });
}

// ---------------------------------------------------------------------------
// Skipped content

void PlayerViewController::playerCoreDidSkipMissingContentFrom(PlayerEngine& core, double from, double to,
                                                               bool afterSeek) {
    handleSkippedMissingContent(core, from, to, afterSeek);
}

void PlayerViewController::handleSkippedMissingContent(PlayerEngine& core, double from, double to, bool afterSeek) {
    if (&core != core_.get()) return;
    const double now = platform::clock::uptimeSeconds();
    std::string text;
    if (afterSeek) {
        skipNoticeCount_ = 0;
        text = fillTextFormat(localizedText("playback.notice.seekLandedAfterMissing"),
                              {formatPlaybackTime(from), formatPlaybackTime(to)});
    } else if (skipNoticeCount_ > 0 && now - skipNoticeLastAt_ < kSkipBurstSeconds) {
        skipNoticeCount_ += 1;
        text = fillTextFormat(localizedText("playback.notice.skippedMissingCount"), {std::to_string(skipNoticeCount_)});
    } else {
        skipNoticeCount_ = 1;
        text = fillTextFormat(localizedText("playback.notice.skippedMissing"),
                              {formatPlaybackTime(from), formatPlaybackTime(to)});
    }
    skipNoticeLastAt_ = now;
    ensurePlaybackNoticeView().showTransient(text);
    if (deps_.showPlaybackNotice) deps_.showPlaybackNotice(text);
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
