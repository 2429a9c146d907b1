// The view that fills a player window and hosts the engine's picture. It gives
// the engine its layer (scale and drawable size kept in step with the window),
// the values of its screen and a display link, and shows each image the
// engine's layer presents, scaled to the view. It turns mouse, key and file
// drop events into calls of optional closures and holds no player logic.
//
// Where the platform offers it (ui/WindowPresentation), the picture is drawn
// by the GPU into a native child window (VideoSurface) below every other child
// and nothing is painted here; the on-screen controls then reach the screen
// as an overlay the GPU blends over each picture. Otherwise the view paints
// the images the layer reads back, and the controls paint themselves above.
//
// Main thread only, except that the layer's present() may be called from any
// thread: the newest image is handed to the main thread and older ones that
// were not shown yet are dropped.
#pragma once

#include "engine/PlayerHostView.hpp"
#include "engine/PlayerLayer.hpp"
#include "ui/PlayerViewControlsOverlay.hpp"
#include "platform/GpuWindowTarget.hpp"
#include "platform/Url.hpp"
#include "platform/ui/qt/UiHostWidget.hpp"

#include <QImage>
#include <QPointer>
#include <QWindow>
#include <QWidget>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class QKeyEvent;
class QMouseEvent;
class VideoSurface;

class PlayerView : public QWidget, public PlayerHostView {
    Q_OBJECT
public:
    explicit PlayerView(QWidget* parent = nullptr);
    ~PlayerView() override;

    // Set by the owner, replaceable at any time; owners capture themselves weakly.
    // An event whose closure is absent is dropped silently.
    std::function<void()> onDoubleClick;
    std::function<void(QMouseEvent*)> onMouseDown;
    std::function<void(QMouseEvent*)> onMouseUp;
    std::function<void(QKeyEvent*)> onKeyDown;
    std::function<void(QKeyEvent*)> onKeyUp;
    // The view lost the keyboard (its window went to the background, or
    // another widget took the focus): keys released now never reach it.
    std::function<void()> onKeyFocusLost;
    std::function<void(const platform::Url&)> onFileDropped;
    // The pointer moved over the view (no button held), the controls included.
    std::function<void()> onPointerMoved;
    // The pointer left the view.
    std::function<void()> onPointerLeft;

    // PlayerHostView
    PlayerLayer& metalLayer() override { return metalLayer_; }
    double backingScaleFactor() const override;
    PixelSize drawablePixelSize() const override;
    std::optional<ScreenValues> screenValues() const override;
    std::shared_ptr<platform::DisplayLink> makeDisplayLink(platform::DisplayLink::Callback onTick) override;

    // The host of the on-screen controls: a transparent child widget covering
    // the view, stacked above the picture. Presses and moves on its empty
    // areas reach this view.
    platform::ui::qt::UiHostWidget& controlsHost() const { return *controlsHost_; }

    // The picture shown now (null before the first presented image, and on
    // the window-surface path, where pictures never pass through here).
    const QImage& shownImage() const { return shownImage_; }

    // The scale used while the view is in no window.
    static constexpr double kScaleWithoutWindow = 2.0;

signals:
    // The window moved to another screen.
    void windowScreenChanged();

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    // Mirrors of the two moments the layer's values follow.
    void viewDidMoveToWindow();
    void layoutLayer();
    bool isInWindow() const;
    void watchWindowScreen();
    void showPendingImage();
    void beginWindowDragCandidate(const QMouseEvent& event);
    // The window-surface path, once the view is in its window.
    void attachVideoSurface();
    void makeNative(QWidget* widget) const;
    // The window-surface path: the controls' drawing blended over the picture.
    void showControlsInSurface(const QImage& cache, const QRegion& region);
    QRect controlsArea() const;
    bool controlsTookPointer(QMouseEvent* event);
    bool eventFilter(QObject* watched, QEvent* event) override;

    // Dragging the picture moves the window (the window is movable by its
    // background): the press point, and the window's place when the drag began.
    std::optional<QPointF> windowDragPressGlobal_;
    std::optional<QPoint> windowDragStartPos_;
    PlayerLayer metalLayer_;
    QImage shownImage_;
    platform::ui::qt::UiHostWidget* controlsHost_ = nullptr;  // a child widget, owned by Qt's parent

    // The hand-over from the presenting thread: the newest image not shown yet.
    struct Mailbox {
        std::mutex mutex;
        std::optional<PresentedImage> pending;  // guarded by mutex
        bool posted = false;                    // guarded by mutex: a show is queued
    };
    std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox>();
    QPointer<QWindow> watchedWindow_;  // the native window whose screen changes the view follows
    VideoSurface* videoSurface_ = nullptr;  // child of this view; deleted before the layer goes
    bool videoSurfaceTried_ = false;
    // What the surface blends over its pictures, and where (widget coordinates).
    std::shared_ptr<const platform::gpu::WindowTarget::Overlay> controlsOverlay_;
    QRect controlsOverlayArea_;
    PlayerViewControlsOverlay controlsOverlayBuffers_;  // the buffers it is taken from
};
