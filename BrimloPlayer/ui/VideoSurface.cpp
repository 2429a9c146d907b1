#include "ui/VideoSurface.hpp"

#include "platform/GpuDevice.hpp"
#include "platform/GpuWindowTarget.hpp"
#include "platform/Log.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

VideoSurface::VideoSurface(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_NativeWindow);
    setAttribute(Qt::WA_PaintOnScreen);
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Clicks, drags and drops belong to the player view underneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    setAutoFillBackground(false);
}

VideoSurface::~VideoSurface() {
    if (watchedTopLevel_) QObject::disconnect(watchedTopLevel_, nullptr, this, nullptr);
    // The surface goes before the native window does (the base destructor),
    // even while a picture being shown still holds the target.
    if (target_) target_->close();
    setTarget(nullptr);
}

bool VideoSurface::attach() {
    if (target_) return true;
    const WId native = winId();
    // The surface's own X window lets the pointer through to the player view
    // beneath (an empty input region): the widget attribute alone does not
    // reach the server, which would otherwise hand every move to this window.
    if (QWindow* window = windowHandle()) window->setFlag(Qt::WindowTransparentForInput, true);
    // Qt buffers its requests: the server must know the window before the
    // device's own connection asks about it.
    if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) xcb_flush(x11->connection());
    platform::Error error;
    auto device = platform::gpu::Device::shared(&error);
    std::shared_ptr<platform::gpu::WindowTarget> target;
    if (device) target = platform::gpu::WindowTarget::createForX11Window(device, static_cast<std::uint32_t>(native), &error);
    if (!target) {
        platform::log::debug("[GPU] no surface on the player window: %s", error.localizedDescription.c_str());
        return false;
    }
    platform::log::debug("[GPU] window surface on native window 0x%llx", static_cast<unsigned long long>(native));
    setTarget(std::move(target));
    watchTopLevel();
    updateVisibility();
    target_->redisplay();
    return true;
}

void VideoSurface::setTarget(std::shared_ptr<platform::gpu::WindowTarget> target) {
    if (target == target_) return;
    target_ = std::move(target);
    if (onTargetChanged) onTargetChanged(target_);
}

void VideoSurface::watchTopLevel() {
    QWindow* top = window() ? window()->windowHandle() : nullptr;
    if (top == watchedTopLevel_) return;
    if (watchedTopLevel_) QObject::disconnect(watchedTopLevel_, nullptr, this, nullptr);
    watchedTopLevel_ = top;
    if (top) connect(top, &QWindow::visibilityChanged, this, [this](QWindow::Visibility) { updateVisibility(); });
}

void VideoSurface::updateVisibility() {
    if (!target_) return;
    const QWindow* top = watchedTopLevel_;
    const bool minimised = top && (top->visibility() == QWindow::Minimized || top->visibility() == QWindow::Hidden);
    target_->setVisible(isVisible() && !minimised);
}

bool VideoSurface::event(QEvent* event) {
    switch (event->type()) {
    case QEvent::WinIdChange:
        // A new native window (reparenting to another top level): the old
        // surface is of no use; a new one is made on the new window.
        if (target_) {
            target_->close();
            setTarget(nullptr);
            attach();
        }
        break;
    case QEvent::Show:
    case QEvent::Hide:
        watchTopLevel();
        updateVisibility();
        break;
    case QEvent::ParentChange:
        watchTopLevel();
        break;
    default:
        break;
    }
    return QWidget::event(event);
}

void VideoSurface::paintEvent(QPaintEvent*) {
    // Exposed: the server kept nothing of the window, the picture is drawn again.
    if (target_) target_->redisplay();
}

void VideoSurface::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (target_) target_->redisplay();
}
