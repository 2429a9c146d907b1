/*
 * Turns two D-Bus signals into application notifications: the screen saver's ActiveChanged on the
 * session bus becomes locked or unlocked, and the login manager's PrepareForSleep on the system
 * bus becomes sleep or wake. The constructor subscribes and the destructor unsubscribes.
 */
#include "ui/ScreenSessionSignals.hpp"

#include "support/AppNotificationNames.hpp"

#include "platform/NotificationCenter.hpp"

#include <QDBusConnection>

namespace {
constexpr const char* kScreenSaverPath = "/org/freedesktop/ScreenSaver";
constexpr const char* kScreenSaverInterface = "org.freedesktop.ScreenSaver";
constexpr const char* kLoginService = "org.freedesktop.login1";
constexpr const char* kLoginPath = "/org/freedesktop/login1";
constexpr const char* kLoginInterface = "org.freedesktop.login1.Manager";
}  // namespace

ScreenSessionSignals::ScreenSessionSignals() {
    QDBusConnection session = QDBusConnection::sessionBus();
    // Each bus is tested on its own, so the signals of one still arrive when the other is absent.
    if (session.isConnected())
        session.connect({}, kScreenSaverPath, kScreenSaverInterface, "ActiveChanged", this, SLOT(screenSaverActiveChanged(bool)));
    QDBusConnection system = QDBusConnection::systemBus();
    if (system.isConnected())
        system.connect(kLoginService, kLoginPath, kLoginInterface, "PrepareForSleep", this, SLOT(prepareForSleep(bool)));
}

ScreenSessionSignals::~ScreenSessionSignals() {
    // The disconnect calls repeat the arguments of the connect calls, because Qt finds the
    // subscription by them; change both together.
    QDBusConnection session = QDBusConnection::sessionBus();
    if (session.isConnected())
        session.disconnect({}, kScreenSaverPath, kScreenSaverInterface, "ActiveChanged", this, SLOT(screenSaverActiveChanged(bool)));
    QDBusConnection system = QDBusConnection::systemBus();
    if (system.isConnected())
        system.disconnect(kLoginService, kLoginPath, kLoginInterface, "PrepareForSleep", this, SLOT(prepareForSleep(bool)));
}

void ScreenSessionSignals::screenSaverActiveChanged(bool active) {
    // An active screen saver counts as a locked screen, whether or not it asks for a password.
    platform::NotificationCenter::defaultCenter().post(active ? kScreenIsLockedNotification : kScreenIsUnlockedNotification);
}

void ScreenSessionSignals::prepareForSleep(bool sleeping) {
    // The login manager sends true just before the machine suspends and false after it resumes.
    platform::NotificationCenter::defaultCenter().post(sleeping ? kScreensDidSleepNotification : kScreensDidWakeNotification);
}
