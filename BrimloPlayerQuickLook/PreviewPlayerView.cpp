#include "PreviewPlayerView.hpp"

#include <QEnterEvent>
#include <QMouseEvent>

PreviewPlayerView::PreviewPlayerView(QWidget* parent) : PlayerView(parent) {
    // Moves without a pressed button reach the view (the tracking of the bar).
    setMouseTracking(true);
    controlsHost().setMouseTracking(true);
}

bool PreviewPlayerView::windowIsVisible() const {
    if (!hasWindow()) return false;
    const QWidget* top = window();
    return top->isVisible() && !top->isMinimized();
}

bool PreviewPlayerView::event(QEvent* event) {
    // Qt announces a new parent before it takes it: leaving the host's window
    // is told while the view is still in it.
    if (event->type() == QEvent::ParentAboutToChange && hasWindow() && onWindowDetach) onWindowDetach();
    return PlayerView::event(event);
}

void PreviewPlayerView::enterEvent(QEnterEvent* event) {
    PlayerView::enterEvent(event);
    if (onMouseEntered) onMouseEntered();
}

void PreviewPlayerView::mouseMoveEvent(QMouseEvent* event) {
    PlayerView::mouseMoveEvent(event);
    if (onMouseMoved) onMouseMoved();
}

void PreviewPlayerView::resizeEvent(QResizeEvent* event) {
    PlayerView::resizeEvent(event);
    if (onLayout) onLayout();
}
