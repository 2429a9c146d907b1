// What answers the menus' actions: the key window's PlayerViewController for
// the player's actions, else the application delegate for the application's
// own. The menu router asks the first that responds to an item's action to
// validate it (enabled or not) and to perform it.
//
// Main thread only.
#pragma once

#include <string>

class QAction;

class MenuActionTarget {
public:
    virtual ~MenuActionTarget() = default;
    virtual bool respondsToMenuAction(const std::string& action) const = 0;
    // Whether the item is enabled; asked only of a target that responds to its action.
    virtual bool validateMenuItem(QAction& item) = 0;
    // The item is the sender: its tag and represented object carry the value.
    virtual void performMenuAction(const std::string& action, QAction& item) = 0;
};
