#include "ui/KeyRepeatRecognizer.hpp"

#include "ui/PlayerKeyEventQt.hpp"

#include "player/PlayerEnvironment.hpp"

#include "platform/Log.hpp"

#include <QGuiApplication>
#include <QKeyEvent>

#include <xcb/xcb.h>
// xcb/xkb.h names a member `explicit`, a keyword in C++.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wkeyword-macro"
#endif
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

#include <cstdlib>
#include <memory>

namespace {

// The key a Qt event names, as the X server numbers it: its native key code
// where the platform gives one, Qt's key otherwise (synthesised events carry
// none), kept apart from the 8-bit X codes.
std::uint32_t nativeCodeOf(const QKeyEvent& event) {
    if (event.nativeScanCode() != 0) return event.nativeScanCode();
    return 0x8000'0000u | static_cast<std::uint32_t>(event.key());
}

template <typename T>
std::unique_ptr<T, decltype(&std::free)> owned(T* p) {
    return {p, &std::free};
}

// Asks the X server Qt talks to for detectable auto-repeat on Qt's own
// connection (the flag belongs to the client that asks); true when granted.
bool askForDetectableAutoRepeat(xcb_connection_t* connection) {
    const xcb_query_extension_reply_t* xkb = xcb_get_extension_data(connection, &xcb_xkb_id);
    if (!xkb || !xkb->present) return false;
    // Qt's keyboard already uses the extension; asking again is harmless and
    // makes the flags request valid whatever Qt did.
    auto use = owned(xcb_xkb_use_extension_reply(
        connection, xcb_xkb_use_extension(connection, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr));
    if (!use || !use->supported) return false;
    constexpr std::uint32_t kDetectable = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
    auto flags = owned(xcb_xkb_per_client_flags_reply(
        connection,
        xcb_xkb_per_client_flags(connection, XCB_XKB_ID_USE_CORE_KBD, kDetectable, kDetectable, 0, 0, 0), nullptr));
    return flags && (flags->value & kDetectable) != 0;
}

xcb_connection_t* qtX11Connection() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 ? x11->connection() : nullptr;
}

// The server's own view of a key: down in its keymap (one bit per 8-bit key
// code). nullopt when it cannot be asked.
std::optional<bool> keyDownOnServer(std::uint32_t nativeCode) {
    if (nativeCode > 0xFF) return std::nullopt;  // not an X key code
    xcb_connection_t* connection = qtX11Connection();
    if (!connection || xcb_connection_has_error(connection)) return std::nullopt;
    auto keymap = owned(xcb_query_keymap_reply(connection, xcb_query_keymap(connection), nullptr));
    if (!keymap) return std::nullopt;
    return (keymap->keys[nativeCode / 8] & (1u << (nativeCode % 8))) != 0;
}

}  // namespace

KeyRepeatRecognizer::Repeats KeyRepeatRecognizer::askPlatform() {
    // Once per process: the flag stays with the connection for its life.
    static const Repeats answer = [] {
        xcb_connection_t* connection = qtX11Connection();
        if (!connection) return Repeats::flagged;
        const bool granted = !player_environment::detectableAutoRepeatDeclined() && askForDetectableAutoRepeat(connection);
        if (platform::log::debugEnabled()) {
            platform::log::debug("[Keys] X 服务器可辨认自动重复: %s", granted ? "是" : "否（释放键暂缓辨认）");
        }
        return granted ? Repeats::pressesOnly : Repeats::pairs;
    }();
    return answer;
}

std::shared_ptr<KeyRepeatRecognizer> KeyRepeatRecognizer::create(Repeats repeats,
                                                                 std::shared_ptr<platform::MainExecutor> executor,
                                                                 Deliver deliver) {
    return std::shared_ptr<KeyRepeatRecognizer>(
        new KeyRepeatRecognizer(repeats, std::move(executor), std::move(deliver)));
}

KeyRepeatRecognizer::KeyRepeatRecognizer(Repeats repeats, std::shared_ptr<platform::MainExecutor> executor,
                                         Deliver deliver)
    : repeats_(repeats), executor_(std::move(executor)), deliver_(std::move(deliver)) {}

void KeyRepeatRecognizer::press(const QKeyEvent& event) {
    const auto keep = shared_from_this();  // a key may close the window
    const std::uint32_t code = nativeCodeOf(event);
    PlayerKeyEvent key = playerKeyEventFrom(event);
    if (pending_) {
        if (pending_->code == code) {
            // The release before it was the server's: the key never went up.
            pending_.reset();
            if (timer_) timer_->park();
            key.isARepeat = true;
            deliver(key, true);
            return;
        }
        flushPending();
    }
    if (held_.count(code)) key.isARepeat = true;
    held_.insert(code);
    nativeOfHeld_[key.keyCode] = code;
    deliver(key, true);
}

void KeyRepeatRecognizer::release(const QKeyEvent& event) {
    const auto keep = shared_from_this();
    const std::uint32_t code = nativeCodeOf(event);
    const PlayerKeyEvent key = playerKeyEventFrom(event);
    if (pending_) flushPending();
    if (key.isARepeat) {
        // Qt saw the pair itself: the key stays down.
        deliver(key, false);
        return;
    }
    if (repeats_ == Repeats::pairs && held_.count(code) && executor_) {
        if (!timer_) {
            std::weak_ptr<KeyRepeatRecognizer> weak = weak_from_this();
            timer_ = executor_->createTimer([weak] {
                if (auto self = weak.lock()) self->flushPending();
            });
        }
        pending_ = Pending{key, code};
        timer_->arm(std::chrono::duration_cast<std::chrono::microseconds>(kPairWindow));
        return;
    }
    forget(code);
    deliver(key, false);
}

void KeyRepeatRecognizer::reset() {
    const auto keep = shared_from_this();
    flushPending();
    held_.clear();
    nativeOfHeld_.clear();
}

bool KeyRepeatRecognizer::releasedAhead(std::uint16_t keyCode) const {
    if (repeats_ == Repeats::flagged) return false;  // not an X server
    const auto native = nativeOfHeld_.find(keyCode);
    if (native == nativeOfHeld_.end()) return false;
    const std::optional<bool> down = keyDownOnServer(native->second);
    return down.has_value() && !*down;
}

void KeyRepeatRecognizer::forget(std::uint32_t code) {
    held_.erase(code);
    std::erase_if(nativeOfHeld_, [code](const auto& entry) { return entry.second == code; });
}

void KeyRepeatRecognizer::flushPending() {
    if (!pending_) return;
    if (timer_) timer_->park();
    const Pending released = std::move(*pending_);
    pending_.reset();
    forget(released.code);
    deliver(released.event, false);
}
