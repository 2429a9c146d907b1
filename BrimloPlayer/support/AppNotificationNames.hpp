// Names of the application's own notifications on the default notification
// centre, shared by whoever posts them and the windows that observe them.
#pragma once

// The recent-plays list was written; every player window's welcome screen reloads.
inline constexpr const char* kRecentPlaysChangedNotification = "qx.recentPlaysChanged";

// The timeline style was chosen again (posted even when it did not change);
// every control bar restyles its seek track.
inline constexpr const char* kTimelineStyleChangedNotification = "qx.timelineStyleChanged";
