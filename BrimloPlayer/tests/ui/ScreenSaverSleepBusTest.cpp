// The idle-display-sleep assertion on a real session bus: a small screen-saver
// service on a bus of the test's own (dbus-run-session) counts the inhibits it
// holds while a controller with the desktop's operations is switched on and off.
#include "ui/ScreenSaverSleepAssertion.hpp"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusContext>
#include <QElapsedTimer>
#include <QObject>

#include <set>

#include <gtest/gtest.h>

class FakeScreenSaver : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")
public:
    std::set<uint> held;
    int inhibits = 0;
    int uninhibits = 0;

public slots:
    uint Inhibit(const QString&, const QString&) {
        ++inhibits;
        held.insert(next_);
        return next_++;
    }
    void UnInhibit(uint cookie) {
        ++uninhibits;
        held.erase(cookie);
    }

private:
    uint next_ = 40;
};

namespace {

// The controller's queue blocks on the bus while this thread answers as the
// service: turn the event loop until the condition holds.
template <typename Condition>
bool spinUntil(Condition done) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

TEST(ScreenSaverSleepBus, InhibitsWhilePlayingAndGivesTheCookieBack) {
    int argc = 1;
    char name[] = "sleep_bus_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "run under dbus-run-session";

    // The service on a connection of its own, as another program would be.
    QDBusConnection serviceBus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "fake-screensaver");
    FakeScreenSaver saver;
    ASSERT_TRUE(serviceBus.registerService("org.freedesktop.ScreenSaver"));
    ASSERT_TRUE(serviceBus.registerObject("/org/freedesktop/ScreenSaver", &saver, QDBusConnection::ExportAllSlots));

    {
        QXPlaybackSleepController controller(screenSaverSleepOperations());
        controller.setActive(true);
        controller.setActive(true);  // playing reported twice: one inhibit
        ASSERT_TRUE(spinUntil([&] { return saver.inhibits == 1; }));
        controller.setActive(false);
        ASSERT_TRUE(spinUntil([&] { return saver.uninhibits == 1; }));
        EXPECT_TRUE(saver.held.empty());

        controller.setActive(true);
        ASSERT_TRUE(spinUntil([&] { return saver.inhibits == 2; }));
        EXPECT_EQ(saver.held.size(), 1u);
    }  // the controller goes while it holds one: released on the way out
    ASSERT_TRUE(spinUntil([&] { return saver.uninhibits == 2; }));
    EXPECT_TRUE(saver.held.empty());
    EXPECT_EQ(saver.inhibits, 2);

    serviceBus.unregisterObject("/org/freedesktop/ScreenSaver");
    QDBusConnection::disconnectFromBus("fake-screensaver");
}

}  // namespace

#include "ScreenSaverSleepBusTest.moc"
