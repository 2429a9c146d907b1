#include "ui/PlayerKeyEventQt.hpp"

#include <QKeyEvent>

namespace {

// The X11 key code of the key in the C position of a US layout (evdev 46 + 8).
constexpr quint32 kX11KeyCodeOfC = 54;

std::uint16_t keyCodeOf(const QKeyEvent& event) {
    using namespace player_key_code;
    switch (event.key()) {
    case Qt::Key_Return: return returnKey;
    case Qt::Key_Enter: return (event.modifiers() & Qt::KeypadModifier) ? keypadEnter : returnKey;
    case Qt::Key_Space: return space;
    case Qt::Key_Escape: return escape;
    case Qt::Key_Left: return left;
    case Qt::Key_Right: return right;
    case Qt::Key_Down: return down;
    case Qt::Key_Up: return up;
    default: break;
    }
    // C is named by its position: a native scan code when the platform gives
    // one, the key itself otherwise (synthesised events carry none).
    if (event.nativeScanCode() != 0) return event.nativeScanCode() == kX11KeyCodeOfC ? c : unknown;
    return event.key() == Qt::Key_C ? c : unknown;
}

std::string charactersOf(const QKeyEvent& event) {
    const int key = event.key();
    switch (key) {
    case Qt::Key_Home: return player_key_characters::home;
    case Qt::Key_End: return player_key_characters::end;
    case Qt::Key_PageUp: return player_key_characters::pageUp;
    case Qt::Key_PageDown: return player_key_characters::pageDown;
    default: break;
    }
    const bool shift = event.modifiers() & Qt::ShiftModifier;
    // With Ctrl or Alt held the event's text is a control character or
    // composed; letters and digits are rebuilt from the key like the
    // characters-ignoring-modifiers of other platforms (Shift still counts).
    if (key >= Qt::Key_A && key <= Qt::Key_Z) {
        const char letter = static_cast<char>((shift ? 'A' : 'a') + (key - Qt::Key_A));
        return std::string(1, letter);
    }
    if (key >= Qt::Key_0 && key <= Qt::Key_9 && !shift) return std::string(1, static_cast<char>('0' + (key - Qt::Key_0)));
    const QString text = event.text();
    if (text.isEmpty() || !text.at(0).isPrint()) return {};
    return text.toStdString();
}

}  // namespace

PlayerKeyEvent playerKeyEventFrom(const QKeyEvent& event) {
    PlayerKeyEvent out;
    out.keyCode = keyCodeOf(event);
    out.charactersIgnoringModifiers = charactersOf(event);
    const auto mods = event.modifiers();
    out.command = mods & Qt::ControlModifier;
    out.option = mods & Qt::AltModifier;
    out.control = mods & Qt::MetaModifier;
    out.shift = mods & Qt::ShiftModifier;
    out.isARepeat = event.isAutoRepeat();
    return out;
}
