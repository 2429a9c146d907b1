// The values a menu item carries besides its title, on a QAction: the action
// it sends (a name such as "forcedAspectAction"), its tag (ratios times 1000,
// degrees, percent, track indexes, -1 for off), its represented object (a path
// or a language code as text, a subtitle file's URL) and the identifier of an
// item or a menu ("qx.audioTracks"), which the menus' refresh recognises.
//
// Main thread only, like every menu.
#pragma once

#include <QAction>
#include <QMenu>
#include <QVariant>

#include <cstdint>
#include <optional>
#include <string>

namespace menu_item {

void setAction(QAction& item, const char* action);
// The action's name; empty for an item without one (a disabled placeholder).
std::string action(const QAction& item);

void setTag(QAction& item, std::int64_t tag);
std::int64_t tag(const QAction& item);  // 0 when none was set

// The represented object, as text (a path, a language code, a file URL's path).
void setRepresentedString(QAction& item, const std::string& value);
std::optional<std::string> representedString(const QAction& item);

void setIdentifier(QObject& itemOrMenu, const char* identifier);
std::string identifier(const QObject& itemOrMenu);

// "on" shows a check mark; an item that can never be checked shows none.
void setState(QAction& item, bool on);
bool state(const QAction& item);

// A new item in the menu with the title, the action (none: disabled), and
// no key equivalent.
QAction* add(QMenu& menu, const std::string& title, const char* action);

}  // namespace menu_item
