#include "ui/PlayerView.hpp"

#include "ui/PreciseTimerDisplayLink.hpp"
#include "ui/PresentedImageQt.hpp"
#include "ui/VideoSurface.hpp"
#include "ui/WindowPresentation.hpp"

#include "platform/GpuWindowTarget.hpp"

#include <QDragEnterEvent>
#include <QApplication>
#include <QDropEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QWindow>

#include <algorithm>
#include <cmath>

PlayerView::PlayerView(QWidget* parent) : QWidget(parent) {
    // An opaque black surface that draws only what the layer presented.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAutoFillBackground(false);
    setFocusPolicy(Qt::StrongFocus);
    setAcceptDrops(true);
    metalLayer_.setContentsScale(kScaleWithoutWindow);
    // The controls' host draws above the picture with the view's own display link.
    controlsHost_ = new platform::ui::qt::UiHostWidget(
        [this](platform::DisplayLink::Callback onTick) { return makeDisplayLink(std::move(onTick)); }, this);
    controlsHost_->setGeometry(rect());
    controlsHost_->raise();

    metalLayer_.setPresentationSink([this, mailbox = mailbox_](PresentedImage image) {
        std::lock_guard lock(mailbox->mutex);
        mailbox->pending = std::move(image);
        if (mailbox->posted) return;
        mailbox->posted = true;
        // Safe from any thread: the layer's lock keeps this view alive until the
        // sink is removed, and a queued call to a destroyed object is discarded.
        QMetaObject::invokeMethod(this, [this] { showPendingImage(); }, Qt::QueuedConnection);
    });
}

PlayerView::~PlayerView() {
    // Views others still hold (the control bar) leave the controls' tree
    // while it exists: their layers must not point into it once it is gone.
    controlsHost_->onCacheRedrawn = nullptr;
    controlsHost_->viewHost().setWindowTargetProvider(nullptr);
    const auto views = controlsHost_->contentView().subviews();
    for (const auto& view : views) view->removeFromSuperview();
    // Waits for a hand-over in flight; none starts afterwards.
    metalLayer_.setPresentationSink({});
    // The surface goes while the layer it feeds is still here.
    if (parentWidget()) parentWidget()->removeEventFilter(this);
    delete videoSurface_;
    videoSurface_ = nullptr;
    // A top-level view loses its native window inside the base destructor:
    // nothing of this view may run then.
    if (watchedWindow_) QObject::disconnect(watchedWindow_, nullptr, this, nullptr);
}

bool PlayerView::isInWindow() const {
    const QWidget* top = window();
    return top && top->windowHandle() != nullptr;
}

double PlayerView::backingScaleFactor() const {
    return isInWindow() ? window()->windowHandle()->devicePixelRatio() : kScaleWithoutWindow;
}

PixelSize PlayerView::drawablePixelSize() const {
    const double scale = backingScaleFactor();
    return {scale * width(), scale * height()};
}

std::optional<ScreenValues> PlayerView::screenValues() const {
    QScreen* screen = isInWindow() ? window()->windowHandle()->screen() : nullptr;
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return std::nullopt;
    ScreenValues values;
    values.refreshRate = PreciseTimerDisplayLink::sanitizedRate(screen->refreshRate());
    values.screenIndex = std::max(0, static_cast<int>(QGuiApplication::screens().indexOf(screen)));
    // Qt reports no extended dynamic range here: every screen shows standard range.
    return values;
}

std::shared_ptr<platform::DisplayLink> PlayerView::makeDisplayLink(platform::DisplayLink::Callback onTick) {
    QPointer<PlayerView> self(this);
    auto rate = [self]() -> double {
        auto values = self ? self->screenValues() : std::nullopt;
        return values ? values->refreshRate : platform::kFallbackDisplayRate;
    };
    return std::make_shared<PreciseTimerDisplayLink>(std::move(rate), std::move(onTick));
}

void PlayerView::viewDidMoveToWindow() {
    metalLayer_.setContentsScale(isInWindow() ? window()->windowHandle()->devicePixelRatio() : kScaleWithoutWindow);
}

void PlayerView::layoutLayer() {
    const PixelSize wanted = drawablePixelSize();
    if (metalLayer_.drawableSize() != wanted) metalLayer_.setDrawableSize(wanted);
}

void PlayerView::watchWindowScreen() {
    QWindow* handle = isInWindow() ? window()->windowHandle() : nullptr;
    if (handle == watchedWindow_) return;
    if (watchedWindow_) QObject::disconnect(watchedWindow_, nullptr, this, nullptr);
    watchedWindow_ = handle;
    if (!handle) return;
    connect(handle, &QWindow::screenChanged, this, [this](QScreen*) {
        layoutLayer();
        emit windowScreenChanged();
    });
}

bool PlayerView::event(QEvent* event) {
    switch (event->type()) {
    case QEvent::KeyPress: {
        // Tab and Backtab are keys for the player, not focus moves.
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab) {
            keyPressEvent(key);
            return true;
        }
        break;
    }
    case QEvent::ParentChange:
        viewDidMoveToWindow();
        layoutLayer();
        watchWindowScreen();
        break;
    case QEvent::Show:
        // The native window exists from the first show on.
        if (!watchedWindow_) {
            viewDidMoveToWindow();
            layoutLayer();
            watchWindowScreen();
        }
        attachVideoSurface();
        break;
    default:
        break;
    }
    return QWidget::event(event);
}

void PlayerView::attachVideoSurface() {
    if (videoSurfaceTried_ || !isInWindow()) return;
    videoSurfaceTried_ = true;
    if (windowPresentationPath() != WindowPresentationPath::windowSurface) return;
    // A native child makes its siblings native unless told not to: the
    // controls' host must stay a plain widget (as a native window it would
    // cover the picture with what it paints: X has no see-through windows).
    QCoreApplication::setAttribute(Qt::AA_DontCreateNativeWidgetSiblings);
    auto* surface = new VideoSurface(this);
    surface->setGeometry(rect());
    surface->lower();
    surface->onTargetChanged = [this](std::shared_ptr<platform::gpu::WindowTarget> target) {
        if (target) target->setOverlay(controlsOverlay_);
        metalLayer_.setWindowTarget(std::move(target));
    };
    // Everything stacked above the picture must have a native window of its
    // own to be seen above the surface: this view's other children, and the
    // siblings of this view.
    // The controls' host is transparent over the whole view: as a native
    // window it would cover the picture (an X server without a compositor has
    // no see-through windows). It stays a plain child that takes the pointer,
    // and what it draws reaches the screen through the surface: the GPU
    // blends the controls over every picture it shows (showControlsInSurface).
    controlsHost_->onCacheRedrawn = [this](const QImage& cache, const QRegion& region) {
        showControlsInSurface(cache, region);
    };
    for (QObject* child : children()) {
        if (auto* widget = qobject_cast<QWidget*>(child); widget && widget != surface && widget != controlsHost_)
            makeNative(widget);
    }
    installEventFilter(this);
    if (QWidget* parent = parentWidget()) {
        for (QObject* child : parent->children()) {
            if (auto* widget = qobject_cast<QWidget*>(child); widget && widget != this) makeNative(widget);
        }
        parent->installEventFilter(this);
    }
    surface->show();
    if (!surface->attach()) {
        delete surface;  // the readback path stays
        controlsHost_->onCacheRedrawn = nullptr;
        return;
    }
    videoSurface_ = surface;
    // Controls that draw on the GPU (the particle strip) lay their frames
    // over the picture in the surface rather than reading them back.
    controlsHost_->viewHost().setWindowTargetProvider([this]() -> std::shared_ptr<platform::gpu::WindowTarget> {
        return videoSurface_ ? videoSurface_->target() : nullptr;
    });
    if (!controlsHost_->cache().isNull()) showControlsInSurface(controlsHost_->cache(), QRegion(controlsHost_->rect()));
}

QRect PlayerView::controlsArea() const {
    // The union of what the controls' tree shows: its top views' frames.
    const platform::ui::ViewHost& host = controlsHost_->viewHost();
    QRect area;
    const double h = controlsHost_->height();
    for (const auto& view : host.contentView().subviews()) {
        if (view->isHidden() || view->alphaValue() <= 0) continue;
        auto add = [&](const platform::ui::Rect& f) {
            area |= QRectF(f.minX(), h - f.maxY(), f.size.width, f.size.height).toAlignedRect();
        };
        add(view->frame());
        // Views may reach out of their parent (the preview card above the bar).
        for (const auto& sub : view->subviews()) {
            if (!sub->isHidden()) add(sub->convertRectToView(sub->bounds(), nullptr));
        }
    }
    return area & controlsHost_->rect();
}

void PlayerView::showControlsInSurface(const QImage& cache, const QRegion& region) {
    if (!videoSurface_ || cache.isNull()) return;
    const double dpr = cache.devicePixelRatio();
    const QRect cachePx(QPoint(0, 0), cache.size());
    const auto toPixels = [dpr](const QRect& r, int pad) {
        return QRect(static_cast<int>(std::floor(r.x() * dpr)), static_cast<int>(std::floor(r.y() * dpr)),
                     static_cast<int>(std::ceil(r.width() * dpr)) + pad, static_cast<int>(std::ceil(r.height() * dpr)) + pad);
    };
    // Every redraw counts, shown or not: a buffer reused later catches up on it.
    QRegion redrawnRegion;
    for (const QRect& r : region) redrawnRegion += toPixels(r, 1) & cachePx;
    controlsOverlayBuffers_.noteRedrawn(redrawnRegion);
    const QRect area = controlsArea();
    if (area.isEmpty()) {
        if (controlsOverlay_) {
            controlsOverlay_.reset();
            if (const auto& target = videoSurface_->target()) target->setOverlay(nullptr);
        }
        controlsOverlayArea_ = QRect();
        return;
    }
    // Nothing to do when the redrawn part lies outside what is shown.
    if (area == controlsOverlayArea_ && controlsOverlay_ && !region.intersects(area)) return;
    controlsOverlayArea_ = area;
    const QRect px = toPixels(area, 0) & cachePx;
    if (px.isEmpty()) return;
    // The GPU takes up, and draws again, only what was redrawn, box by box
    // (the card moving with the pointer and a time label at the other end of
    // the bar are two small boxes, not the band between them).
    const auto target = videoSurface_->target();
    controlsOverlayBuffers_.handOver(cache, px, redrawnRegion,
                                     [&](std::shared_ptr<PlayerViewControlsOverlay::Overlay> overlay) {
                                         controlsOverlay_ = std::move(overlay);
                                         if (target) target->setOverlay(controlsOverlay_);
                                     });
}

void PlayerView::makeNative(QWidget* widget) const {
    if (!widget->isWindow() && !widget->testAttribute(Qt::WA_NativeWindow)) widget->setAttribute(Qt::WA_NativeWindow);
}

bool PlayerView::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::ChildAdded && (watched == this || watched == parentWidget())) {
        auto* widget = qobject_cast<QWidget*>(static_cast<QChildEvent*>(event)->child());
        if (widget && widget != this && widget != videoSurface_) makeNative(widget);
    }
    return QWidget::eventFilter(watched, event);
}

void PlayerView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (shownImage_.isNull()) return;
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRectF(rect()), shownImage_);
}

void PlayerView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (videoSurface_) videoSurface_->setGeometry(rect());
    controlsHost_->setGeometry(rect());
    layoutLayer();
}

void PlayerView::showPendingImage() {
    std::optional<PresentedImage> image;
    {
        std::lock_guard lock(mailbox_->mutex);
        image = std::move(mailbox_->pending);
        mailbox_->pending.reset();
        mailbox_->posted = false;
    }
    if (!image) return;
    QImage converted = qimageFromPresentedImage(*image);
    if (converted.isNull()) return;
    shownImage_ = std::move(converted);
    update();
}

void PlayerView::beginWindowDragCandidate(const QMouseEvent& event) {
    windowDragStartPos_.reset();
    if (event.button() == Qt::LeftButton) windowDragPressGlobal_ = event.globalPosition();
    else windowDragPressGlobal_.reset();
}

bool PlayerView::controlsTookPointer(QMouseEvent* event) {
    // On the window-surface path the pointer reaches this view, not the
    // controls' host stacked above it: the host sees it first.
    if (!videoSurface_ || !controlsHost_->onCacheRedrawn) return false;
    return controlsHost_->takePointerEvent(event);
}

void PlayerView::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    if (videoSurface_) controlsHost_->takePointerLeave();
    if (onPointerLeft) onPointerLeft();
}

void PlayerView::mousePressEvent(QMouseEvent* event) {
    if (controlsTookPointer(event)) return;
    event->accept();
    beginWindowDragCandidate(*event);
    if (onMouseDown) onMouseDown(event);
}

void PlayerView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (controlsTookPointer(event)) return;
    // Qt sends the second press of a double click as this event: it is still a
    // press, and the only one whose click count is 2.
    event->accept();
    beginWindowDragCandidate(*event);
    if (onMouseDown) onMouseDown(event);
    if (onDoubleClick) onDoubleClick();
}

void PlayerView::mouseReleaseEvent(QMouseEvent* event) {
    if (controlsTookPointer(event)) return;
    event->accept();
    windowDragPressGlobal_.reset();
    windowDragStartPos_.reset();
    if (onMouseUp) onMouseUp(event);
}

void PlayerView::mouseMoveEvent(QMouseEvent* event) {
    if (controlsTookPointer(event)) return;
    QWidget* top = window();
    const bool dragging = windowDragPressGlobal_ && (event->buttons() & Qt::LeftButton) && top != this &&
                          !top->isFullScreen();
    if (!dragging) {
        if (onPointerMoved) onPointerMoved();
        QWidget::mouseMoveEvent(event);  // plain pointer moves go to the owner of the tracking
        return;
    }
    event->accept();
    const QPointF delta = event->globalPosition() - *windowDragPressGlobal_;
    if (!windowDragStartPos_) {
        if (delta.manhattanLength() < QApplication::startDragDistance()) return;
        // The window manager moves the window where it can; the release then
        // belongs to it. Elsewhere the window follows the pointer from here.
        if (top->windowHandle() && top->windowHandle()->startSystemMove()) {
            windowDragPressGlobal_.reset();
            return;
        }
        windowDragStartPos_ = top->pos();
    }
    top->move(*windowDragStartPos_ + delta.toPoint());
}

namespace {

// A modifier key pressed or released alone only changes the modifier flags of
// later key events; it is not a key press of its own.
bool isModifierOnly(const QKeyEvent& event) {
    switch (event.key()) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Meta:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_CapsLock:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
        return true;
    default:
        return false;
    }
}

}  // namespace

void PlayerView::keyPressEvent(QKeyEvent* event) {
    event->accept();
    if (onKeyDown && !isModifierOnly(*event)) onKeyDown(event);
}

void PlayerView::keyReleaseEvent(QKeyEvent* event) {
    event->accept();
    if (onKeyUp && !isModifierOnly(*event)) onKeyUp(event);
}

void PlayerView::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    if (onKeyFocusLost) onKeyFocusLost();
}

void PlayerView::dragEnterEvent(QDragEnterEvent* event) {
    // Whatever is dragged shows the copy cursor; the drop decides.
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void PlayerView::dragMoveEvent(QDragMoveEvent* event) {
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void PlayerView::dropEvent(QDropEvent* event) {
    // Only file URLs count; of several files only the first is opened.
    const QMimeData* mime = event->mimeData();
    std::optional<platform::Url> first;
    if (mime && mime->hasUrls()) {
        for (const QUrl& url : mime->urls()) {
            if (url.isLocalFile() && !url.toLocalFile().isEmpty()) {
                first = platform::Url::fileURL(url.toLocalFile().toStdString());
                break;
            }
        }
    }
    if (!first) {
        event->ignore();
        return;
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
    if (onFileDropped) onFileDropped(*first);
}
