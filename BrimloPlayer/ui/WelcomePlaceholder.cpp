/*
 * Builds a centred column of labels and fills it from the stored recent plays. The list stays
 * blank until reloadEntries is called and is not refreshed by itself. A notice expires through a
 * single-shot timer, while a failure text and its retry button stay until removeFailureNotice. An
 * event filter on the parent keeps the widget at the parent's size.
 */
#include "ui/WelcomePlaceholder.hpp"

#include "recents/RecentPlays.hpp"
#include "support/LocalizedText.hpp"

#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

WelcomePlaceholder::WelcomePlaceholder(QWidget* parent, platform::UserDefaults& defaults)
    : QWidget(parent), defaults_(defaults) {
    // Has the style sheet's background drawn for a QWidget subclass that paints nothing itself.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet("background-color: #111; color: #ddd;");
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(QString::fromStdString(localizedText("app.displayName")), this);
    title->setAlignment(Qt::AlignCenter);
    QFont big = title->font();
    big.setPointSize(20);
    big.setBold(true);
    title->setFont(big);
    recent_ = new QLabel(this);
    recent_->setAlignment(Qt::AlignCenter);
    recent_->setTextFormat(Qt::PlainText);  // file names are never markup
    failure_ = new QLabel(this);
    failure_->setAlignment(Qt::AlignCenter);
    failure_->setTextFormat(Qt::PlainText);
    failure_->setWordWrap(true);
    failure_->hide();
    retry_ = new QPushButton(QString::fromStdString(localizedText("emptyState.action.retry")), this);
    retry_->setStyleSheet("background-color: #2d2d2d; color: #ddd; padding: 4px 14px;");
    retry_->hide();
    connect(retry_, &QPushButton::clicked, this, [this] {
        // Runs a copy: the action may call removeFailureNotice or set a new retry, which would
        // otherwise destroy the function while it runs.
        if (auto action = retryAction_) action();
    });
    notice_ = new QLabel(this);
    notice_->setAlignment(Qt::AlignCenter);
    notice_->setTextFormat(Qt::PlainText);
    noticeTimer_ = new QTimer(this);
    noticeTimer_->setSingleShot(true);
    connect(noticeTimer_, &QTimer::timeout, notice_, &QLabel::clear);
    // The stretches above and below centre the block between them and push the notice line to the
    // bottom edge.
    layout->addStretch();
    layout->addWidget(title);
    layout->addWidget(failure_);
    layout->addWidget(retry_, 0, Qt::AlignHCenter);
    layout->addWidget(recent_);
    layout->addStretch();
    layout->addWidget(notice_);
    if (parent) {
        // The filter only hears later resizes, so the present size is taken here.
        setGeometry(parent->rect());
        parent->installEventFilter(this);
    }
    // An explicitly hidden child stays hidden when its parent is shown, so the screen appears only
    // once setHidden(false) is called.
    QWidget::setHidden(true);
}

bool WelcomePlaceholder::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
    return QWidget::eventFilter(watched, event);
}

// Each row is the title, then three spaces and a tail. The finished mark wins over the time left,
// and a play with neither shows its title alone.
void WelcomePlaceholder::reloadEntries() {
    const auto entries = RecentPlays::loadEntries(defaults_);
    if (entries.empty()) {
        recent_->setText(QString::fromStdString(localizedText("welcome.emptyList")));
        return;
    }
    QStringList rows;
    for (const RecentPlay& play : entries) {
        if (rows.size() >= kMaxRows) break;
        const std::string remaining = play.remainingTimeText();
        const std::string tail = play.isFinished() ? localizedText("welcome.finished")
                                 : remaining.empty() ? std::string()
                                                     : fillTextFormat(localizedText("welcome.remainFmt"), {remaining});
        rows << QString::fromStdString(tail.empty() ? play.title : play.title + "   " + tail);
    }
    recent_->setText(rows.join('\n'));
}

void WelcomePlaceholder::showNotice(const std::string& text) {
    notice_->setText(QString::fromStdString(text));
    // Starting a running timer restarts it: a second notice 1500 ms after the first stays until
    // 3700 ms, not 2200.
    noticeTimer_->start(kNoticeMilliseconds);
}

void WelcomePlaceholder::removeFailureNotice() {
    failure_->clear();
    failure_->hide();
    retry_->hide();
    // Also releases whatever the retry function captured.
    retryAction_ = nullptr;
}

void WelcomePlaceholder::showFailureNotice(const std::string& title, const std::string& detail) {
    failure_->setText(QString::fromStdString(detail.empty() ? title : title + "\n" + detail));
    failure_->show();
}

QString WelcomePlaceholder::recentText() const { return recent_->text(); }
QString WelcomePlaceholder::noticeText() const { return notice_->text(); }
void WelcomePlaceholder::showFailureNotice(const std::string& title, const std::string& detail, bool canRetry,
                                           std::function<void()> retry) {
    showFailureNotice(title, detail);
    retryAction_ = std::move(retry);
    // A failure that cannot be retried still shows the button, greyed out, and setRetryEnabled can
    // switch it on later.
    retry_->setEnabled(canRetry);
    retry_->show();
}

void WelcomePlaceholder::setRetryEnabled(bool enabled) { retry_->setEnabled(enabled); }

// Asks for the label's own hidden flag, not isVisible, so the answer holds even while the whole
// screen is hidden.
bool WelcomePlaceholder::hasFailureNotice() const { return !failure_->isHidden(); }

QString WelcomePlaceholder::failureText() const { return failure_->text(); }
