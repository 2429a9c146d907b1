#include "ui/CaptionStatusView.hpp"

#include "support/LocalizedText.hpp"

#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRegion>

#include <algorithm>

namespace {

constexpr qreal kCornerRadius = 10;
// Black at 0.55 over a dark picture, opaque: painted over what the pill showed
// before, a see-through fill would let the old text show through it.
const QColor kBackground(38, 38, 38);

QPainterPath pillShape(const QRect& rect) {
    QPainterPath path;
    path.addRoundedRect(QRectF(rect), kCornerRadius, kCornerRadius);
    return path;
}

QFont statusFont(int pointSize) {
    QFont font;
    font.setPointSize(pointSize);
    font.setWeight(QFont::Medium);
    return font;
}

}  // namespace

CaptionStatusView::CaptionStatusView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("qx.captionStatus"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // No translucent window: over the window-surface picture the pill is a
    // native window, and an X server without a compositor shows a translucent
    // one as a black box without its text. The pill paints all of itself with
    // an opaque fill (nothing clears a native child's pixels between paints)
    // and its rounded corners are cut off by its mask.
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_OpaquePaintEvent);
    label_ = new QLabel(this);
    label_->setObjectName(QStringLiteral("qx.captionStatus.label"));
    label_->setFont(statusFont(12));
    label_->setTextFormat(Qt::PlainText);
    label_->setWordWrap(false);
    label_->setStyleSheet(QStringLiteral("color: white; background: transparent;"));

    cancelButton_ = new QPushButton(parent);
    cancelButton_->setObjectName(QStringLiteral("qx.captionStatus.cancel"));
    cancelButton_->setText(QString::fromStdString(localizedText("captions.button.cancel")));
    cancelButton_->setFont(statusFont(10));
    cancelButton_->setFocusPolicy(Qt::NoFocus);
    cancelButton_->setCursor(Qt::ArrowCursor);
    cancelButton_->setStyleSheet(QStringLiteral(
        "QPushButton { color: white; background: rgba(255,255,255,0.22); border: none; border-radius: 8px;"
        " padding: 1px 8px; }"
        "QPushButton:pressed { background: rgba(255,255,255,0.4); }"));
    cancelButton_->hide();
    connect(cancelButton_.data(), &QPushButton::clicked, this, [this] {
        if (onCancel_) {
            auto handler = onCancel_;  // the handler may clear itself
            handler();
        }
    });
    if (parent) parent->installEventFilter(this);
}

CaptionStatusView::~CaptionStatusView() { delete cancelButton_.data(); }

void CaptionStatusView::setText(const std::string& text) {
    text_ = text;
    layOut();
}

void CaptionStatusView::setCancelHandler(std::function<void()> handler, const std::optional<std::string>& title) {
    onCancel_ = std::move(handler);
    cancelButton_->setText(QString::fromStdString(title ? *title : localizedText("captions.button.cancel")));
    layOut();
}

void CaptionStatusView::layOut() {
    const QString full = QString::fromStdString(text_);
    const QFontMetrics metrics(label_->font());
    const QSize labelSize(metrics.horizontalAdvance(full), metrics.height());
    const QSize buttonSize = cancelButton_->sizeHint();
    const bool cancellable = static_cast<bool>(onCancel_);
    const int allowance = cancellable ? buttonSize.width() + kButtonGap : 0;
    const int width = std::min(labelSize.width() + 2 * kHorizontalInset + allowance, kMaxWidth);
    const int content = cancellable ? std::max(labelSize.height(), buttonSize.height()) : labelSize.height();
    const int height = kVerticalPadding + std::max(content, 0);
    resize(width, height);
    setMask(QRegion(pillShape(rect()).toFillPolygon().toPolygon()));
    const int labelWidth = std::max(width - 2 * kHorizontalInset - allowance, 0);
    label_->setGeometry(kHorizontalInset, (height - labelSize.height()) / 2, labelWidth, labelSize.height());
    // Narrower than its text (the pill hit its width limit): the middle goes.
    label_->setText(labelWidth < labelSize.width() ? metrics.elidedText(full, Qt::ElideMiddle, labelWidth) : full);
    buttonOffset_ = QPoint(width - kHorizontalInset - buttonSize.width(), (height - buttonSize.height()) / 2);
    cancelButton_->resize(buttonSize);
    syncButton();
    update();
}

void CaptionStatusView::placeInParent() {
    layOut();
    if (QWidget* parent = parentWidget()) move(parent->width() - width() - kCornerMargin, kCornerMargin);
    show();
    raise();
    syncButton();
}

void CaptionStatusView::syncButton() {
    if (!cancelButton_) return;
    cancelButton_->move(pos() + buttonOffset_);
    const bool shown = onCancel_ && isVisible();
    cancelButton_->setVisible(shown);
    if (shown) cancelButton_->raise();
}

void CaptionStatusView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), kBackground);  // every pixel, each time: the mask shapes it
}

bool CaptionStatusView::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    // Raised by anyone (its owner placing it, the window restacking its
    // children): its button goes above it again, or the pill, a native window
    // over the picture, would take the button's clicks.
    if (event->type() == QEvent::ZOrderChange) syncButton();
    return handled;
}

void CaptionStatusView::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    syncButton();
}

void CaptionStatusView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    syncButton();
}

void CaptionStatusView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    syncButton();
}

bool CaptionStatusView::eventFilter(QObject* watched, QEvent* event) {
    // The pill stays in the top right corner while its window is resized,
    // also while the window is not on screen (the pill is then not visible,
    // but not hidden either).
    if (watched == parentWidget() && event->type() == QEvent::Resize && !isHidden())
        move(parentWidget()->width() - width() - kCornerMargin, kCornerMargin);
    return QWidget::eventFilter(watched, event);
}
