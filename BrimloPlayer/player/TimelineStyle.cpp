/*
 * Keeps the seek track's style as text in the defaults and answers whether the particle track is
 * drawn. Reads turn missing or unknown text into starTrail, and the environment switch is
 * consulted before the stored style.
 */
#include "player/TimelineStyle.hpp"

#include "support/AppNotificationNames.hpp"

#include "platform/Env.hpp"
#include "platform/NotificationCenter.hpp"

// starTrail leaves the switch by break, so a value outside the enumerators also gets a name.
std::string_view rawValue(QXTimelineStyle style) {
    switch (style) {
    case QXTimelineStyle::tide: return "tide";
    case QXTimelineStyle::classic: return "classic";
    case QXTimelineStyle::starTrail: break;
    }
    return "starTrail";
}

// Compares with rawValue(), so each name is spelled once; a new style must join this list to be
// readable. Case matters: "Tide" gives none.
std::optional<QXTimelineStyle> timelineStyleFromRawValue(std::string_view raw) {
    for (QXTimelineStyle style : {QXTimelineStyle::starTrail, QXTimelineStyle::tide, QXTimelineStyle::classic}) {
        if (rawValue(style) == raw) return style;
    }
    return std::nullopt;
}

QXTimelineStyle timelineStyleSetting(const platform::UserDefaults& defaults) {
    const std::optional<std::string> stored = defaults.stringForKey(kTimelineStyleKey);
    if (!stored) return QXTimelineStyle::starTrail;
    return timelineStyleFromRawValue(*stored).value_or(QXTimelineStyle::starTrail);
}

void setTimelineStyleSetting(QXTimelineStyle style, platform::UserDefaults& defaults) {
    defaults.set(kTimelineStyleKey, platform::DefaultsValue(std::string(rawValue(style))));
    // Posted after the write, so an observer that reads the setting again finds the new style.
    platform::NotificationCenter::defaultCenter().post(kTimelineStyleChangedNotification);
}

bool particleTimelineEnabled(const platform::UserDefaults& defaults) {
    // Read on every call: experiments flip it while the program runs.
    if (const std::optional<std::string> forced = platform::env::value("QX_UI_DUST")) {
        if (*forced == "1") return true;
        if (*forced == "0") return false;
    }
    return timelineStyleSetting(defaults) == QXTimelineStyle::starTrail;
}
