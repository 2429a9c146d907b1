// One key press or release as the player window's key handling reads it: the
// key's position code (the numbering the key tables use), the characters
// ignoring modifiers other than Shift, the modifier flags and the repeat flag.
// On this platform the Command flag is the Ctrl key. Plain value.
#pragma once

#include <cstdint>
#include <string>

namespace player_key_code {
inline constexpr std::uint16_t c = 8;  // the key position of C, whatever the layout
inline constexpr std::uint16_t returnKey = 36;
inline constexpr std::uint16_t space = 49;
inline constexpr std::uint16_t escape = 53;
inline constexpr std::uint16_t keypadEnter = 76;
inline constexpr std::uint16_t left = 123;
inline constexpr std::uint16_t right = 124;
inline constexpr std::uint16_t down = 125;
inline constexpr std::uint16_t up = 126;
inline constexpr std::uint16_t unknown = 0xFFFF;  // any key the tables do not name
}  // namespace player_key_code

// The characters of the navigation keys, as the private-use code points the
// key tables name them by (UTF-8).
namespace player_key_characters {
inline constexpr const char* home = "\xEF\x9C\xA9";      // U+F729
inline constexpr const char* end = "\xEF\x9C\xAB";       // U+F72B
inline constexpr const char* pageUp = "\xEF\x9C\xAC";    // U+F72C
inline constexpr const char* pageDown = "\xEF\x9C\xAD";  // U+F72D
}  // namespace player_key_characters

struct PlayerKeyEvent {
    std::uint16_t keyCode = player_key_code::unknown;
    std::string charactersIgnoringModifiers;  // UTF-8; empty for keys without text
    bool command = false;  // Ctrl
    bool option = false;   // Alt
    bool control = false;  // Meta (the logo key)
    bool shift = false;
    bool isARepeat = false;
    bool operator==(const PlayerKeyEvent&) const = default;
};
