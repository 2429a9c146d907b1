/*
 * Reports a panel's first appearance as the active window through one callback. An event filter on
 * the panel and the direct check both end in fireIfPresented, which disarms the observation before
 * it calls out, so the two paths cannot both report.
 */
#include "ui/OpenPanelPresentation.hpp"

#include <QEvent>

#include <cassert>

QXOpenPanelPresentationObservation::QXOpenPanelPresentationObservation(QWidget* panel,
                                                                       std::function<void()> onPresented)
    : panel_(panel), onPresented_(std::move(onPresented)) {
    if (panel_) {
        panel_->installEventFilter(this);
        registered_ = true;
    }
}

std::unique_ptr<QXOpenPanelPresentationObservation> QXOpenPanelPresentationObservation::observe(
    QWidget* panel, std::function<void()> onPresented) {
    return std::unique_ptr<QXOpenPanelPresentationObservation>(
        new QXOpenPanelPresentationObservation(panel, std::move(onPresented)));
}

QXOpenPanelPresentationObservation::~QXOpenPanelPresentationObservation() { cancel(); }

void QXOpenPanelPresentationObservation::cancel() {
    onPresented_ = nullptr;
    // The weak pointer is null once the panel is destroyed; then only the flag needs resetting.
    if (registered_ && panel_) panel_->removeEventFilter(this);
    registered_ = false;
}

void QXOpenPanelPresentationObservation::fireIfPresented() {
    if (!panel_ || !onPresented_) return;
    if (!panel_->isVisible() || !panel_->isActiveWindow()) return;
    // Cancel first: the closure may start work that shows the panel again.
    auto presented = std::move(onPresented_);
    // The closure now sits in a local and no member is read after the call, so it may release this
    // observation.
    cancel();
    presented();
}

bool QXOpenPanelPresentationObservation::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::WindowActivate && watched == panel_.data()) fireIfPresented();
    // False lets the activation continue to the panel itself.
    return false;
}

void attachPanelAsChildWindow(QWidget* panel, QWidget* parent) {
    if (!panel || !parent || panel == parent) return;
    if (panel->parentWidget() == parent) return;
    // A window with a parent window stays above it and moves with its
    // stacking; the flags keep the panel a window of its own.
    Qt::WindowFlags flags = panel->windowFlags();
    if (!(flags & Qt::Window)) flags |= Qt::Dialog;
    // Read before setParent, which hides the widget.
    const bool wasVisible = panel->isVisible();
    panel->setParent(parent, flags);
    if (wasVisible) panel->show();
    panel->raise();
}
