/*
 * Shows the current notice by passing each text change through refresh(), which lays out the text
 * chosen by displayedText() and starts a fade if one is needed. fadeTo() animates setAlpha(), and
 * the label's colour and the painted background both follow alpha_. The expiry timer drops the
 * transient text and refreshes again, which brings back the sticky text or fades the pill out.
 */
#include "ui/QXPlaybackNoticeView.hpp"

#include "platform/MainExecutor.hpp"

#include <QFont>
#include <QFontMetrics>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace {

constexpr double kBackgroundAlpha = 0.58;
// Half of kHeight, so the pill's ends are half circles.
constexpr double kCornerRadius = 15;
constexpr int kFontPixelSize = 13;

}  // namespace

QXPlaybackNoticeView::QXPlaybackNoticeView(QWidget* parent) : QWidget(parent), label_(new QLabel(this)) {
    // Clicks on the pill reach the player view underneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // The widget paints only the pill, so the picture stays visible around its rounded corners.
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
    QFont font = label_->font();
    font.setPixelSize(kFontPixelSize);
    font.setWeight(QFont::Medium);
    label_->setFont(font);
    label_->setAlignment(Qt::AlignCenter);
    label_->setTextFormat(Qt::PlainText);  // file names and times, never markup
    label_->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Starts transparent and hidden, so the first refresh with a text fades in from 0.
    setAlpha(0);
    hide();
}

QXPlaybackNoticeView::~QXPlaybackNoticeView() = default;

std::optional<std::string> QXPlaybackNoticeView::displayedText() const {
    if (transientText_) return transientText_;
    return stickyText_;
}

bool QXPlaybackNoticeView::isFading() const {
    return fade_ && fade_->state() == QAbstractAnimation::Running;
}

QString QXPlaybackNoticeView::labelText() const { return label_->text(); }

void QXPlaybackNoticeView::showTransient(const std::string& text) {
    transientText_ = text;
    // The timer is created at the first transient notice and reused for later ones.
    if (!transientTimer_) {
        if (auto executor = platform::mainExecutor()) {
            transientTimer_ = executor->createTimer([this] { transientExpired(); });
        }
    }
    if (transientTimer_) {
        // 3.0 s becomes 3,000,000 microseconds. Arming again restarts the wait, so a new text gets
        // its full time.
        transientTimer_->arm(std::chrono::microseconds(std::llround(kTransientSeconds * 1e6)));
    }
    refresh();
}

void QXPlaybackNoticeView::transientExpired() {
    transientText_.reset();
    refresh();
}

void QXPlaybackNoticeView::clearAll() {
    // Parked first, so an old expiry cannot cut short a notice shown later.
    if (transientTimer_) transientTimer_->park();
    stickyText_.reset();
    transientText_.reset();
    refresh();
}

void QXPlaybackNoticeView::refresh() {
    // The layout is skipped here, so the label keeps its last text while it fades out.
    if (!displayedText()) {
        // Fades out and hides at the end, unless a text came back meanwhile.
        if (!isHidden()) fadeTo(0);
        return;
    }
    layoutIn(lastBounds_, lastTopInset_);
    // The last condition catches a fade-out that has just started, when alpha_ is still 1 but is
    // about to fall.
    if (isHidden() || alpha_ < 1.0 || (isFading() && fadeTarget_ < 1.0)) {
        show();
        raise();
        fadeTo(1);
    }
}

void QXPlaybackNoticeView::fadeTo(double target) {
    // A fade already heading for this target goes on instead of starting its 150 ms again.
    if (isFading() && fadeTarget_ == target) return;
    if (!fade_) {
        fade_ = new QVariantAnimation(this);
        fade_->setDuration(kFadeMilliseconds);
        QObject::connect(fade_, &QVariantAnimation::valueChanged, this,
                         [this](const QVariant& value) { setAlpha(value.toDouble()); });
        QObject::connect(fade_, &QVariantAnimation::finished, this, [this] {
            // This handler serves both directions, so it hides only after a fade-out, and only if
            // no text has arrived since.
            if (fadeTarget_ <= 0 && !displayedText()) hide();
        });
    }
    fade_->stop();
    fadeTarget_ = target;
    // Starts from the current opacity, so a reversal does not jump: a fade-in interrupted at 0.4
    // runs from 0.4 down to 0.
    fade_->setStartValue(alpha_);
    fade_->setEndValue(target);
    fade_->start();
}

void QXPlaybackNoticeView::setAlpha(double alpha) {
    alpha_ = std::clamp(alpha, 0.0, 1.0);
    QPalette palette = label_->palette();
    QColor white(Qt::white);
    white.setAlphaF(static_cast<float>(alpha_));
    palette.setColor(QPalette::WindowText, white);
    label_->setPalette(palette);
    update();
}

void QXPlaybackNoticeView::layoutIn(const QRect& containerBounds, double topInset) {
    // Stored before the early return, so a later refresh() has the current bounds even if no text
    // shows now.
    lastBounds_ = containerBounds;
    lastTopInset_ = topInset;
    const std::optional<std::string> text = displayedText();
    if (!text) return;
    const QString full = QString::fromStdString(*text);
    const QFontMetrics metrics(label_->font());
    // Example: a container 400 wide allows 368. A text 200 wide wants 228 and gets it, which
    // leaves 200 for the label and puts the pill at x = 86 when the container starts at 0. A
    // container 100 wide would allow 68, so the minimum of 80 applies.
    const int maxWidth = std::max(kMinimumWidth, containerBounds.width() - 2 * kContainerMargin);
    const int wanted = metrics.horizontalAdvance(full) + 2 * kSidePadding;
    const int width = std::min(maxWidth, wanted);
    // Centred; the top edge kTopGap below the area the title bar covers.
    const int x = containerBounds.x() + containerBounds.width() / 2 - width / 2;
    // A fractional inset is rounded up to stay clear of the title bar: 28.5 gives 29 + 24 = 53.
    const int y = containerBounds.y() + static_cast<int>(std::ceil(topInset)) + kTopGap;
    setGeometry(x, y, width, kHeight);
    const int labelWidth = width - 2 * kSidePadding;
    const int labelHeight = metrics.height();
    // Cut in the middle only when it does not fit: eliding at exactly the
    // text's own width may cut it for rounding.
    label_->setText(metrics.horizontalAdvance(full) <= labelWidth ? full
                                                                   : metrics.elidedText(full, Qt::ElideMiddle, labelWidth));
    label_->setGeometry(kSidePadding, (kHeight - labelHeight) / 2, labelWidth, labelHeight);
}

void QXPlaybackNoticeView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath pill;
    pill.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
    QColor background(Qt::black);
    // The background fades with the text: at alpha_ 0.5 its opacity is 0.29.
    background.setAlphaF(static_cast<float>(kBackgroundAlpha * alpha_));
    painter.fillPath(pill, background);
}
