// The look of the control bar's seek track, the user's choice kept in the
// defaults and announced when it changes, and the switch that forces the
// particle track on or off.
//
// Any thread (the store and the notification centre are thread-safe); the
// notification is delivered as the centre delivers it.
#pragma once

#include "platform/UserDefaults.hpp"

#include <optional>
#include <string_view>

enum class QXTimelineStyle {
    starTrail = 0,  // the particle track
    tide = 1,       // the drawn track with a bulge under the pointer
    classic = 2,    // the drawn track without the bulge
};

// Stored as its raw name under "qx.timeline.style".
inline constexpr const char* kTimelineStyleKey = "qx.timeline.style";
std::string_view rawValue(QXTimelineStyle style);
// The style of a raw name; none for any other text.
std::optional<QXTimelineStyle> timelineStyleFromRawValue(std::string_view raw);

// "tide" and "classic" give those styles; anything else (absent, another
// text, another type) gives starTrail.
QXTimelineStyle timelineStyleSetting(const platform::UserDefaults& defaults = platform::UserDefaults::standard());
// Writes the style's name, then posts "qx.timelineStyleChanged" (no object,
// no user info), also when the style was already stored.
void setTimelineStyleSetting(QXTimelineStyle style,
                             platform::UserDefaults& defaults = platform::UserDefaults::standard());

// Whether the seek track is drawn with particles: QX_UI_DUST "1" forces it
// on and "0" off; otherwise (absent, any other value) exactly for starTrail.
// Reads the environment and the defaults on every call.
bool particleTimelineEnabled(const platform::UserDefaults& defaults = platform::UserDefaults::standard());
