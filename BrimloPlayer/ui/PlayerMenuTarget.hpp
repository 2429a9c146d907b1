// What the menu router asks of the active player window: the player's actions
// (MenuActionTarget), and the content of the menus that show the window's
// state (tracks, recent plays, aspect and crop, subtitle size, motion),
// rebuilt or re-marked each time one opens.
//
// Main thread only.
#pragma once

#include "ui/MenuActionTarget.hpp"

class QMenu;

class PlayerMenuTarget : public MenuActionTarget {
public:
    // The menu about to open, by its identifier; menus the window does not
    // show its state in are left as they are.
    virtual void populateDynamicMenus(QMenu& menu) = 0;
};
