// Keeps a player window's content at the video's shape while the person
// resizes it. On X11 the window manager is told through the aspect fields of
// the window's WM_NORMAL_HINTS (with the window's menu bar as the base size,
// so the ratio is of the picture alone). Qt writes that property itself
// whenever the window's size limits change and knows nothing of an aspect:
// every rewrite is noticed (the property's change events) and the aspect
// written again after it. Elsewhere (Wayland has no such hint) the window
// resizes freely and the picture is letterboxed.
//
// One per player window, owned by its PlayerWindowFrame. Main thread.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QPointer>
#include <QSize>
#include <QWidget>

#include <cstdint>
#include <optional>

class WindowAspectLock : public QAbstractNativeEventFilter {
public:
    WindowAspectLock();
    ~WindowAspectLock() override;
    WindowAspectLock(const WindowAspectLock&) = delete;
    WindowAspectLock& operator=(const WindowAspectLock&) = delete;

    // The content's shape for `window` (none: free), with `baseHeight` points
    // above the content (the window's menu bar).
    void lock(QWidget* window, std::optional<QSize> aspect, int baseHeight);
    const std::optional<QSize>& aspect() const { return aspect_; }
    // Whether the hint can be written here (an X11 window system).
    static bool supported();

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

private:
    // Writes the aspect into the window's hints unless they hold it already.
    void writeHints();

    QPointer<QWidget> window_;
    std::optional<QSize> aspect_;
    int baseHeight_ = 0;  // the base written with the last aspect: an unlock takes it away again
    std::uint32_t windowId_ = 0;  // the X window the hints belong to
    bool filtering_ = false;
};
