// Whether the pointer's left button is held now, as the display server sees
// it. While the window manager moves a window (after startSystemMove) the
// program receives no release event and Qt's own button state goes stale; on
// X11 the server is asked (a round trip), elsewhere Qt's state is all there is.
// Main thread.
#pragma once

bool leftPointerButtonHeld();
