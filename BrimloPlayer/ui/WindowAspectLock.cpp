/*
 * Merges an aspect ratio and a base size into the WM_NORMAL_HINTS of one X window. lock stores
 * what is wanted and writes it; the native event filter writes it again when the property changes.
 * Each write raises such a change event itself, so writeHints must return without writing once the
 * hints match, or the two would feed each other endlessly.
 */
#include "ui/WindowAspectLock.hpp"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QWindow>

#include <xcb/xcb.h>
#include <xcb/xcb_icccm.h>

namespace {

xcb_connection_t* x11Connection() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

}  // namespace

WindowAspectLock::WindowAspectLock() = default;

WindowAspectLock::~WindowAspectLock() {
    // The application keeps a plain pointer to the filter, so it must be taken out before this
    // object goes, unless the application went first.
    if (filtering_ && QCoreApplication::instance()) QCoreApplication::instance()->removeNativeEventFilter(this);
}

bool WindowAspectLock::supported() { return x11Connection() != nullptr; }

void WindowAspectLock::lock(QWidget* window, std::optional<QSize> aspect, int baseHeight) {
    // A shape without a real width or height, such as 1920 by 0, counts as no aspect.
    if (aspect && (aspect->width() < 1 || aspect->height() < 1)) aspect.reset();
    window_ = window;
    aspect_ = aspect;
    // Unlocking keeps the base this lock wrote, so the hints can tell it from one of Qt's own.
    if (aspect) baseHeight_ = baseHeight;
    // Without a native window the wish is only stored, and lock has to be called again once there
    // is one.
    if (!supported() || !window || !window->windowHandle()) return;
    windowId_ = static_cast<std::uint32_t>(window->winId());
    if (!filtering_) {
        QCoreApplication::instance()->installNativeEventFilter(this);
        filtering_ = true;
    }
    writeHints();
}

void WindowAspectLock::writeHints() {
    xcb_connection_t* connection = x11Connection();
    if (!connection || !windowId_) return;
    xcb_size_hints_t hints{};
    // The present hints are read first so that Qt's minimum and maximum sizes survive the write.
    // If none can be read, the write starts from empty hints.
    if (!xcb_icccm_get_wm_normal_hints_reply(connection, xcb_icccm_get_wm_normal_hints(connection, windowId_), &hints,
                                             nullptr)) {
        hints = xcb_size_hints_t{};
    }
    const bool hasAspect = (hints.flags & XCB_ICCCM_SIZE_HINT_P_ASPECT) != 0;
    // After a lock with base height 24, a base of 0 by 24 is taken as this lock's and removed,
    // while one of 0 by 30 is left alone.
    if (!aspect_) {
        // The base size goes with the aspect it was written for.
        const bool ownBase = (hints.flags & XCB_ICCCM_SIZE_HINT_BASE_SIZE) && hints.base_width == 0 &&
                             hints.base_height == baseHeight_;
        if (!hasAspect && !ownBase) return;
        hints.flags &= ~std::uint32_t(XCB_ICCCM_SIZE_HINT_P_ASPECT);
        if (ownBase) {
            hints.flags &= ~std::uint32_t(XCB_ICCCM_SIZE_HINT_BASE_SIZE);
            hints.base_width = 0;
            hints.base_height = 0;
        }
    } else {
        const std::int32_t w = aspect_->width();
        const std::int32_t h = aspect_->height();
        const bool same = hasAspect && hints.min_aspect_num == w && hints.min_aspect_den == h &&
                          hints.max_aspect_num == w && hints.max_aspect_den == h &&
                          (hints.flags & XCB_ICCCM_SIZE_HINT_BASE_SIZE) && hints.base_width == 0 &&
                          hints.base_height == baseHeight_;
        if (same) return;
        // Equal minimum and maximum ratios pin the shape. For 1920 by 1080 under a bar of 24, a
        // window of 960 by 564 fits: 960 / (564 - 24) is 16 / 9.
        xcb_icccm_size_hints_set_aspect(&hints, w, h, w, h);
        // The ratio is of the size less the base: the picture without the menu bar.
        xcb_icccm_size_hints_set_base_size(&hints, 0, baseHeight_);
    }
    xcb_icccm_set_wm_normal_hints(connection, windowId_, &hints);
    // xcb buffers requests, so without a flush the new hints could sit unsent.
    xcb_flush(connection);
}

bool WindowAspectLock::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
    if (!windowId_ || eventType != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    // The top bit only marks events sent by another client and is masked off before comparing.
    if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
    const auto* property = reinterpret_cast<const xcb_property_notify_event_t*>(event);
    // Qt rewrote the size hints (a new minimum, a fixed size): the aspect goes back on.
    if (property->window == windowId_ && property->atom == XCB_ATOM_WM_NORMAL_HINTS &&
        property->state == XCB_PROPERTY_NEW_VALUE && window_) {
        writeHints();
    }
    // The event is only observed, and Qt still handles it.
    return false;
}
