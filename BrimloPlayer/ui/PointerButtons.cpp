/*
 * Asks the X server for the pointer's button mask, and falls back to Qt's own state when there is
 * no X11 connection, screen or reply.
 */
#include "ui/PointerButtons.hpp"

#include <QGuiApplication>

#include <xcb/xcb.h>

#include <cstdlib>

bool leftPointerButtonHeld() {
    if (auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr) {
        xcb_connection_t* connection = x11->connection();
        const xcb_screen_t* screen = connection ? xcb_setup_roots_iterator(xcb_get_setup(connection)).data : nullptr;
        if (screen) {
            xcb_query_pointer_reply_t* reply =
                xcb_query_pointer_reply(connection, xcb_query_pointer(connection, screen->root), nullptr);
            if (reply) {
                const bool held = (reply->mask & XCB_BUTTON_MASK_1) != 0;
                // The reply is allocated by xcb and belongs to the caller, so the mask is read
                // before it is freed.
                std::free(reply);
                return held;
            }
        }
    }
    return (QGuiApplication::mouseButtons() & Qt::LeftButton) != 0;
}
