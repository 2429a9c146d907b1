#include "platform/ui/qt/UiHostWidget.hpp"

#include "ViewAccessible.hpp"
#include "platform/ui/qt/DesktopInterfaceSettings.hpp"
#include "platform/ui/qt/LayerPainter.hpp"
#include "platform/ui/qt/QtText.hpp"

#include <QGuiApplication>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QTimer>
#include <QToolTip>

#include <cmath>
#include <cstring>

namespace platform::ui::qt {

namespace {
// The link of a host without a link factory: a plain 60 Hz timer on the uptime clock.
class TimerLink final : public platform::DisplayLink {
public:
    explicit TimerLink(Callback callback) : callback_(std::move(callback)) {
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(16);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            const std::int64_t now = static_cast<std::int64_t>(currentMediaTime() * 1e6);
            if (callback_) callback_({now, now + 16667});
        });
    }
    void setPaused(bool paused) override {
        if (paused) timer_.stop();
        else if (!timer_.isActive() && callback_) timer_.start();
    }
    bool isPaused() const override { return !timer_.isActive(); }
    void setPreferredRate(double) override {}
    double rate() const override { return 60; }
    void invalidate() override {
        callback_ = nullptr;
        timer_.stop();
    }

private:
    Callback callback_;
    QTimer timer_;
};
}  // namespace

UiHostWidget::UiHostWidget(LinkFactory makeLink, QWidget* parent) : QWidget(parent), makeLink_(std::move(makeLink)) {
    installQtTextMeasurer();
    installHostAccessibility();
    adoptDesktopInterfaceSettings();
    // Transparent over whatever lies below; only the tree's layers paint.
    setAttribute(Qt::WA_NoSystemBackground);
    setAttribute(Qt::WA_TranslucentBackground);
    setAutoFillBackground(false);
    setMouseTracking(true);
    setFocusPolicy(Qt::NoFocus);
    host_.setApplicationActive(QGuiApplication::applicationState() == Qt::ApplicationActive);
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) { host_.setApplicationActive(state == Qt::ApplicationActive); });
    host_.layerTree().onNeedsFrame = [this] { wake(); };
    host_.onViewsChanged = [this] { UiHostAccessible::viewsChanged(this); };
    // This Qt has no announcement event of its own: they go to the sink.
    host_.onAccessibilityAnnouncement = [this](const std::string& text, int priority) {
        if (!announcer_) announcer_ = accessibilityBusAnnouncer();
        announcer_->announce(text, priority);
    };
    // Views that draw on their own (a lamp, the particle strip) tick with this screen's link too.
    host_.setDisplayLinkFactory([this](platform::DisplayLink::Callback onTick) -> std::shared_ptr<platform::DisplayLink> {
        if (makeLink_) return makeLink_(std::move(onTick));
        return std::make_shared<TimerLink>(std::move(onTick));
    });
    host_.setSize({static_cast<double>(width()), static_cast<double>(height())});
    wake();
}

UiHostWidget::~UiHostWidget() {
    *alive_ = false;
    host_.layerTree().onNeedsFrame = nullptr;
    host_.onViewsChanged = nullptr;
    host_.onAccessibilityAnnouncement = nullptr;
    host_.setDisplayLinkFactory(nullptr);
    if (link_) link_->invalidate();
    UiHostAccessible::viewsChanged(this, false);
}

void UiHostWidget::wake() {
    if (!link_) {
        std::weak_ptr<bool> alive = alive_;
        auto onTick = [this, alive](const platform::DisplayLinkTick& tick) {
            if (alive.expired() || !*alive.lock()) return;
            runFrame(tick.targetTimestampSeconds());
        };
        link_ = makeLink_ ? makeLink_(onTick) : std::make_shared<TimerLink>(onTick);
        if (!link_) return;
    }
    if (link_->isPaused()) link_->setPaused(false);
}

bool UiHostWidget::isTicking() const { return link_ && !link_->isPaused(); }

void UiHostWidget::runFrame(double time) {
    ++stats_.frames;
    host_.layoutIfNeeded();
    const FrameResult frame = host_.layerTree().prepareFrame(time);
    Rect all;
    QRegion damaged;
    for (const Rect& r : frame.damage) {
        all = all.united(r);
        damaged += LayerPainter::toHost(r, height()).toAlignedRect();
    }
    damaged &= rect();
    if (!damaged.isEmpty()) {
        redrawCache(damaged);
        // A host shown through onCacheRedrawn (a window surface lays the
        // cache over its pictures) lies under that surface: painting the
        // widget as well would cost the main thread and the X server a
        // repaint and a flush nobody sees.
        if (!onCacheRedrawn) update(damaged);
    }
    stats_.lastRepaintArea = all.width() * all.height();
    if (!frame.needsAnotherFrame && link_) link_->setPaused(true);
}

void UiHostWidget::redrawCache(const QRegion& region) {
    const double dpr = devicePixelRatioF();
    const QSize pixels(static_cast<int>(std::ceil(width() * dpr)), static_cast<int>(std::ceil(height() * dpr)));
    QRegion area = region;
    bool cleared = false;
    if (cache_.size() != pixels || cache_.devicePixelRatio() != dpr) {
        if (pixels.isEmpty()) {
            cache_ = QImage();
            return;
        }
        cache_ = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
        cache_.setDevicePixelRatio(dpr);
        cache_.fill(Qt::transparent);
        area = QRegion(rect());
        cleared = true;
    }
    ++stats_.treePaints;
    // A new cache is clear already: clearing the whole window a second time
    // on every resize costs the main thread milliseconds at large sizes. At a
    // whole-number scale each point rectangle is whole pixels: its rows are
    // cleared in place, where the painter would hand a tall rectangle's rows
    // to Qt's thread pool and wait for its threads.
    const int scale = static_cast<int>(dpr);
    const bool clearInPlace = scale == dpr && scale >= 1;
    if (!cleared && clearInPlace) {
        const QRect bounds(QPoint(0, 0), cache_.size());
        for (const QRect& r : area) {
            const QRect px = QRect(r.x() * scale, r.y() * scale, r.width() * scale, r.height() * scale) & bounds;
            for (int y = px.top(); y <= px.bottom(); ++y)
                std::memset(cache_.scanLine(y) + static_cast<std::ptrdiff_t>(px.x()) * 4, 0,
                            static_cast<std::size_t>(px.width()) * 4);
        }
    }
    QPainter painter(&cache_);
    painter.setClipRegion(area);
    if (!cleared && !clearInPlace) {
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        for (const QRect& r : area) painter.fillRect(r, Qt::transparent);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    }
    LayerPainter::paint(painter, host_.layerTree(), height(), area);
    painter.end();
    if (onCacheRedrawn) onCacheRedrawn(cache_, area);
}

void UiHostWidget::paintEvent(QPaintEvent* event) {
    ++stats_.paints;
    const double dpr = devicePixelRatioF();
    if (cache_.isNull() || cache_.devicePixelRatio() != dpr || cache_.size() != QSize(static_cast<int>(std::ceil(width() * dpr)),
                                                                                        static_cast<int>(std::ceil(height() * dpr))))
        redrawCache(QRegion(rect()));
    if (cache_.isNull()) return;
    QPainter painter(this);
    for (const QRect& r : event->region()) painter.drawImage(r, cache_, QRectF(r.x() * dpr, r.y() * dpr, r.width() * dpr, r.height() * dpr));
}

void UiHostWidget::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    syncScale();
    host_.setSize({static_cast<double>(width()), static_cast<double>(height())});
    // The y-up tree sits on the bottom edge: a new height moves everything.
    cache_ = QImage();
    runFrame(currentMediaTime());
    // A host shown through onCacheRedrawn gets no paint event to rebuild it.
    if (onCacheRedrawn && cache_.isNull()) redrawCache(QRegion(rect()));
    update();
}

void UiHostWidget::syncScale() { host_.setBackingScaleFactor(devicePixelRatioF()); }

MouseEvent UiHostWidget::toModel(const QMouseEvent& event) const {
    MouseEvent e;
    const QPointF p = event.position();
    e.locationInHost = {p.x(), height() - p.y()};
    const Qt::MouseButton b = event.button() != Qt::NoButton ? event.button() : Qt::LeftButton;
    e.button = b == Qt::LeftButton ? MouseButton::left : b == Qt::RightButton ? MouseButton::right : MouseButton::other;
    e.modifiers = static_cast<unsigned>(event.modifiers().toInt());
    e.clickCount = event.type() == QEvent::MouseButtonDblClick ? 2 : 1;
    return e;
}

void UiHostWidget::mousePressEvent(QMouseEvent* event) {
    if (host_.mouseGrab()) {  // a second button while one is held
        event->accept();
        return;
    }
    if (host_.mouseDown(toModel(*event))) event->accept();
    else event->ignore();
}

void UiHostWidget::mouseDoubleClickEvent(QMouseEvent* event) {
    if (host_.mouseDown(toModel(*event))) event->accept();
    else event->ignore();
}

void UiHostWidget::mouseMoveEvent(QMouseEvent* event) {
    const MouseEvent e = toModel(*event);
    if (host_.mouseGrab()) {
        host_.mouseDragged(e);
        event->accept();
        return;
    }
    host_.mouseMoved(e);
    event->ignore();
}

void UiHostWidget::mouseReleaseEvent(QMouseEvent* event) {
    if (event->buttons() != Qt::NoButton && host_.mouseGrab()) {
        event->accept();  // the grab ends with the last button
        return;
    }
    if (host_.mouseUp(toModel(*event))) event->accept();
    else event->ignore();
}

bool UiHostWidget::takePointerEvent(QMouseEvent* event) {
    event->setAccepted(false);
    switch (event->type()) {
    case QEvent::MouseButtonPress: mousePressEvent(event); break;
    case QEvent::MouseButtonDblClick: mouseDoubleClickEvent(event); break;
    case QEvent::MouseMove: mouseMoveEvent(event); break;
    case QEvent::MouseButtonRelease: mouseReleaseEvent(event); break;
    default: return false;
    }
    return event->isAccepted();
}

void UiHostWidget::takePointerLeave() {
    if (!host_.mouseGrab()) host_.mouseLeft();
}

void UiHostWidget::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    if (!host_.mouseGrab()) host_.mouseLeft();
}

bool UiHostWidget::event(QEvent* event) {
    switch (event->type()) {
    case QEvent::ToolTip: {
        auto* help = static_cast<QHelpEvent*>(event);
        const auto tip =
            host_.toolTipRegionAt({static_cast<double>(help->pos().x()), static_cast<double>(height() - help->pos().y())});
        if (!tip) {
            QToolTip::hideText();
            event->ignore();
        } else {
            // Bound to the control it belongs to: moving onto another control
            // (or off it) takes the tip away, as the host widget spans them all.
            const Rect& r = tip->rectInHost;
            const QRect area(QPoint(static_cast<int>(std::floor(r.minX())), static_cast<int>(std::floor(height() - r.maxY()))),
                             QPoint(static_cast<int>(std::ceil(r.maxX())) - 1, static_cast<int>(std::ceil(height() - r.minY())) - 1));
            QToolTip::showText(help->globalPos(), QString::fromStdString(tip->text), this, area);
        }
        return true;
    }
    case QEvent::ScreenChangeInternal:
        syncScale();
        break;
    case QEvent::Show:
        syncScale();
        break;
    default: break;
    }
    return QWidget::event(event);
}

}  // namespace platform::ui::qt
