/*
 * Takes the bar's height from its size hint, which needs no finished layout.
 */
#include "ui/WindowMenuBar.hpp"

#include <QLayout>
#include <QWidget>

int windowMenuBarHeight(const QWidget* window) {
    if (!window || !window->layout()) return 0;
    const QWidget* bar = window->layout()->menuBar();
    if (!bar || bar->isHidden()) return 0;
    return bar->sizeHint().height();
}
