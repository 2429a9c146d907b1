#include "ui/PlayerFailurePresenter.hpp"

#include "player/PlaybackTime.hpp"
#include "player/WelcomeScreen.hpp"
#include "support/LocalizedText.hpp"
#include "ui/QXPlaybackNoticeView.hpp"

#include "platform/Log.hpp"
#include "platform/PluralFormat.hpp"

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

std::shared_ptr<PlayerFailurePresenter> PlayerFailurePresenter::create(Environment environment) {
    return std::shared_ptr<PlayerFailurePresenter>(new PlayerFailurePresenter(std::move(environment)));
}

PlayerFailurePresenter::PlayerFailurePresenter(Environment environment) : env_(std::move(environment)) {}

// ---------------------------------------------------------------------------
// Errors

void PlayerFailurePresenter::engineFailed(const platform::Error& error) {
    const PlayerFailureReport report = PlayerFailureReport::fromError(error);
    const PlayerFailureAction action = tracker_.registerError(report);
    if (env_.warningReported) env_.warningReported();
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
    case PlayerFailureAction::Kind::alert: {
        // After the current callback and the state changes it causes.
        if (!env_.executor) return;
        std::weak_ptr<PlayerFailurePresenter> weak = weak_from_this();
        env_.executor->post([weak, error] {
            if (auto self = weak.lock()) self->presentKeyedAlert("alert.playFailed", error.localizedDescription);
        });
        return;
    }
    }
}

void PlayerFailurePresenter::openRefused(const platform::Error& error, bool hadSession) {
    const PlayerFailureAction action = tracker_.registerError(PlayerFailureReport::fromError(error));
    if (hadSession || action.kind == PlayerFailureAction::Kind::alert) {
        tracker_.reset();
        presentKeyedAlert("alert.playFailed", error.localizedDescription);
        return;
    }
    showEmptyState(tracker_.promotePending());
}

void PlayerFailurePresenter::showPendingEmptyState() {
    showEmptyState(tracker_.promotePending());
}

void PlayerFailurePresenter::clear() {
    shownReason_.reset();
    tracker_.reset();
    lastFailedURL_.reset();
    if (WelcomeScreen* screen = welcome()) screen->removeFailureNotice();
}

void PlayerFailurePresenter::presentKeyedAlert(const std::string& titleKey, const std::string& informative) {
    if (env_.presentAlert) {
        env_.presentAlert(titleKey, informative);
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

QMessageBox* PlayerFailurePresenter::presentAlert(const std::string& message, const std::string& informative) {
    if (platform::log::debugEnabled()) {
        platform::log::debug("[UI] alert message=%s informative=%s", message.c_str(), informative.c_str());
    }
    QWidget* window = env_.window ? env_.window() : nullptr;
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

void PlayerFailurePresenter::showEmptyState(PlayerFailureReason reason) {
    shownReason_ = reason;
    lastFailedURL_ = env_.openRequest ? env_.openRequest() : std::nullopt;
    if (env_.emptyStateShown) env_.emptyStateShown(reason);
    if (!welcome()) return;  // recorded; the window installs the welcome view first
    showFailureNoticeInWelcome(emptyStateTitle(reason), emptyStateMessage(reason));
    if (platform::log::debugEnabled()) {
        const std::string file = lastFailedURL_ ? lastFailedURL_->lastPathComponent() : "-";
        platform::log::debug("[UI] emptyState reason=%s file=%s", std::string(rawValue(reason)).c_str(), file.c_str());
    }
}

void PlayerFailurePresenter::showFailureNoticeInWelcome(const std::string& title, const std::string& detail) {
    WelcomeScreen* screen = welcome();
    if (!screen) return;
    std::weak_ptr<PlayerFailurePresenter> weak = weak_from_this();
    screen->showFailureNotice(title, detail, lastFailedURL_.has_value(), [weak] {
        if (auto self = weak.lock()) self->retryFailedOpen();
    });
}

void PlayerFailurePresenter::retryFailedOpen() {
    if (!lastFailedURL_) return;
    const platform::Url url = *lastFailedURL_;
    // A second press cannot start a second open.
    if (WelcomeScreen* screen = welcome()) screen->setRetryEnabled(false);
    if (platform::log::debugEnabled()) {
        platform::log::debug("[UI] emptyState retry file=%s", url.lastPathComponent().c_str());
    }
    if (env_.open) env_.open(url);
}

// ---------------------------------------------------------------------------
// Growing sources and skipped content

void PlayerFailurePresenter::waitedSourceReady() {
    if (shownReason_ != PlayerFailureReason::waitingForDownload || !lastFailedURL_) return;
    retryFailedOpen();
}

void PlayerFailurePresenter::stillWaitingForIndex(bool stalled) {
    WelcomeScreen* screen = welcome();
    if (!screen || !screen->hasFailureNotice() || !shownReason_) return;
    if (*shownReason_ != PlayerFailureReason::waitingForDownload) return;
    showFailureNoticeInWelcome(localizedText("emptyState.title.waitingForDownload"),
                               localizedText(stalled ? "emptyState.reason.waitingForIndexStalled"
                                                     : "emptyState.reason.waitingForIndex"));
}

void PlayerFailurePresenter::skippedMissingContent(double from, double to, bool afterSeek, double now) {
    std::string text;
    if (afterSeek) {
        skipNoticeCount_ = 0;
        text = fillTextFormat(localizedText("playback.notice.seekLandedAfterMissing"),
                              {formatPlaybackTime(from), formatPlaybackTime(to)});
    } else if (skipNoticeCount_ > 0 && now - skipNoticeLastAt_ < kSkipBurstSeconds) {
        skipNoticeCount_ += 1;
        text = platform::formatPluralLocalized(localizedText("playback.notice.skippedMissingCount"), skipNoticeCount_);
    } else {
        skipNoticeCount_ = 1;
        text = fillTextFormat(localizedText("playback.notice.skippedMissing"),
                              {formatPlaybackTime(from), formatPlaybackTime(to)});
    }
    skipNoticeLastAt_ = now;
    if (QXPlaybackNoticeView* notice = env_.noticeView ? env_.noticeView() : nullptr) notice->showTransient(text);
    if (env_.noticeShown) env_.noticeShown(text);
}

void PlayerFailurePresenter::resetSkipNotices() {
    skipNoticeCount_ = 0;
    skipNoticeLastAt_ = 0;
}
