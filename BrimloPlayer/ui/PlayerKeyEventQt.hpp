// Qt key events read as the player window's key events. Main thread.
#pragma once

#include "player/PlayerKeyEvent.hpp"

class QKeyEvent;

PlayerKeyEvent playerKeyEventFrom(const QKeyEvent& event);
