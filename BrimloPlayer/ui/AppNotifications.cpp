/*
 * Hands every caller the same notifier, built on the first call.
 */
#include "ui/AppNotifications.hpp"

AppNotifications& AppNotifications::shared() {
    static AppNotifications* center = new AppNotifications;  // lives until exit
    return *center;
}
