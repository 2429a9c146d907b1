/*
 * Builds the two sleep operations on top of withScreenSaver(), which connects, checks the service
 * and runs the given call. Both return 0 on success or one of the codes below. The number stored
 * by create must be passed to release to end that inhibition.
 */
#include "ui/ScreenSaverSleepAssertion.hpp"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>

namespace {

// Codes of the failures the controller logs: no bus, no service, a refused call.
constexpr int kNoSessionBus = 1;
constexpr int kNoService = 2;
constexpr int kCallFailed = 3;
constexpr int kCallTimeoutMs = 2000;

// The interface object is made afresh for each call, so the operations share no state and hold
// nothing between calls.
int withScreenSaver(const std::function<int(QDBusInterface&)>& call) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return kNoSessionBus;
    QDBusInterface saver("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                         bus);
    if (!saver.isValid()) return kNoService;
    saver.setTimeout(kCallTimeoutMs);
    return call(saver);
}

}  // namespace

QXPlaybackSleepOperations screenSaverSleepOperations() {
    QXPlaybackSleepOperations ops;
    // The name serves as both the application's name and the reason. *identifier is written only
    // on success.
    ops.create = [](const std::string& name, std::uint32_t* identifier) {
        return withScreenSaver([&](QDBusInterface& saver) {
            const QDBusReply<quint32> reply =
                saver.call("Inhibit", QString::fromStdString(name), QString::fromStdString(name));
            if (!reply.isValid()) return kCallFailed;
            *identifier = reply.value();
            return 0;
        });
    };
    ops.release = [](std::uint32_t identifier) {
        return withScreenSaver([&](QDBusInterface& saver) {
            // UnInhibit returns no value, so only the message type tells whether it failed.
            const QDBusMessage reply = saver.call("UnInhibit", static_cast<quint32>(identifier));
            return reply.type() == QDBusMessage::ErrorMessage ? kCallFailed : 0;
        });
    };
    return ops;
}
