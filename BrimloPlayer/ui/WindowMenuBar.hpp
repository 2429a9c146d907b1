// The menu bar a player window carries at the top of its layout, as desktops
// without a global menu place it.
#pragma once

class QWidget;

// The height of the window's menu bar (0 without one or while hidden): a
// window's content (the picture, the welcome screen) is the window less its
// menu bar.
int windowMenuBarHeight(const QWidget* window);
