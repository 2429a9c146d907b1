// The desktop's idle-display-sleep assertion: org.freedesktop.ScreenSaver's
// Inhibit and UnInhibit on the session bus, as the operations of a
// QXPlaybackSleepController. Without a session bus or a screen saver service
// every call fails with a code the controller logs.
//
// The operations run on the controller's queue (not the main thread): the
// session bus connection is safe to use from any thread while the
// application object exists; each call waits at most two seconds.
#pragma once

#include "player/QXPlaybackSleepController.hpp"

QXPlaybackSleepOperations screenSaverSleepOperations();
