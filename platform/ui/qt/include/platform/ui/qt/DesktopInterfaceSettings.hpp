// Reads the desktop's reduce-motion, increase-contrast and colour-scheme
// settings from the settings portal on the session bus (where one runs) into
// InterfaceSettings, and follows their changes. Without a portal, or for a
// setting it does not publish, the defaults stay: motion and contrast as
// usual, dark appearance. Main thread only.
#pragma once

namespace platform::ui::qt {

// Once per process; later calls do nothing. Waits at most a fraction of a second for the bus.
void adoptDesktopInterfaceSettings();

}  // namespace platform::ui::qt
