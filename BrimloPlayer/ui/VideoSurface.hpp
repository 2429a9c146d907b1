// The native child window the GPU draws the picture into on the window-surface
// path (ui/WindowPresentation): it fills the player view, lies below every
// other child, takes no input (events go to the player view beneath) and is
// never painted by Qt. It keeps a WindowTarget on its native window for as
// long as that window exists and tells the target when the picture must be
// drawn again (exposure, resize) and when the window cannot be seen (hidden,
// minimised), so the last picture is redrawn at once and never left black.
//
// Widgets above the picture must be native windows too (an X server without a
// compositor shows a native child window above anything its parent paints):
// the player view makes its other children native while a surface is there.
//
// Main thread only.
#pragma once

#include <QPointer>
#include <QWidget>
#include <QWindow>

#include <functional>
#include <memory>

namespace platform::gpu {
class WindowTarget;
}

class VideoSurface : public QWidget {
    Q_OBJECT
public:
    explicit VideoSurface(QWidget* parent);
    ~VideoSurface() override;

    // Called with the new target (null when the native window went or no
    // surface could be made on it).
    std::function<void(std::shared_ptr<platform::gpu::WindowTarget>)> onTargetChanged;

    const std::shared_ptr<platform::gpu::WindowTarget>& target() const { return target_; }
    // Makes the native window and its surface; false when the surface failed.
    bool attach();

    QPaintEngine* paintEngine() const override { return nullptr; }

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void setTarget(std::shared_ptr<platform::gpu::WindowTarget> target);
    void updateVisibility();
    void watchTopLevel();

    std::shared_ptr<platform::gpu::WindowTarget> target_;
    QPointer<QWindow> watchedTopLevel_;
};
