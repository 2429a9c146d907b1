// Names of the application's own notifications on the default notification
// centre, shared by whoever posts them and the windows that observe them.
#pragma once

// The recent-plays list was written; every player window's welcome screen reloads.
inline constexpr const char* kRecentPlaysChangedNotification = "qx.recentPlaysChanged";

// The timeline style was chosen again (posted even when it did not change);
// every control bar restyles its seek track.
inline constexpr const char* kTimelineStyleChangedNotification = "qx.timelineStyleChanged";

// The screens went to sleep or woke up; the screen was locked or unlocked.
// Posted by the desktop session bridge; the recent-volume heartbeat pauses
// while the screens sleep or are locked.
inline constexpr const char* kScreensDidSleepNotification = "qx.screensDidSleep";
inline constexpr const char* kScreensDidWakeNotification = "qx.screensDidWake";
inline constexpr const char* kScreenIsLockedNotification = "qx.screenIsLocked";
inline constexpr const char* kScreenIsUnlockedNotification = "qx.screenIsUnlocked";
