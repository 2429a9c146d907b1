// The accessibility bus announcer on a private session bus (dbus-run-session)
// whose accessibility bus is the session bus itself, as a stand-in of the
// desktop's bus launcher: without the launcher an announcement goes nowhere;
// once it answers, announcements arrive as the application's Object
// "Announcement" events with their text and politeness.
#include "platform/ui/qt/AnnouncementSink.hpp"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

class FakeBusLauncher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.a11y.Bus")
public:
    int asked = 0;
public slots:
    QString GetAddress() {
        ++asked;
        return QString::fromUtf8(qgetenv("DBUS_SESSION_BUS_ADDRESS"));
    }
};

class EventRecorder : public QObject {
    Q_OBJECT
public:
    std::vector<QDBusMessage> events;
public slots:
    void onAnnouncement(const QDBusMessage& message) { events.push_back(message); }
};

namespace {

void spinUntil(const std::function<bool()>& done, int ms = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

TEST(AccessibilityBusAnnouncer, AnnouncementsReachTheBusOnceItsLauncherAnswers) {
    QDBusConnection session = QDBusConnection::sessionBus();
    ASSERT_TRUE(session.isConnected()) << "run inside dbus-run-session";
    EventRecorder recorder;
    ASSERT_TRUE(session.connect(QString(), QStringLiteral("/org/a11y/atspi/accessible/root"),
                                QStringLiteral("org.a11y.atspi.Event.Object"), QStringLiteral("Announcement"),
                                &recorder, SLOT(onAnnouncement(QDBusMessage))));
    const auto announcer = platform::ui::qt::accessibilityBusAnnouncer();

    // No launcher on this bus yet: the announcement is dropped, nothing hangs.
    announcer->announce("lost", 90);
    spinUntil([] { return false; }, 500);
    EXPECT_TRUE(recorder.events.empty());

    FakeBusLauncher launcher;
    ASSERT_TRUE(session.registerObject(QStringLiteral("/org/a11y/bus"), &launcher, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(session.registerService(QStringLiteral("org.a11y.Bus")));
    announcer->announce("Hold to boost", 90);
    announcer->announce("Volume 40%", 50);
    announcer->announce("", 90);  // nothing to say
    spinUntil([&] { return recorder.events.size() >= 2; });
    spinUntil([] { return false; }, 200);  // and nothing more
    ASSERT_EQ(recorder.events.size(), 2u);
    EXPECT_EQ(launcher.asked, 1);
    const struct {
        const char* text;
        int politeness;
    } expected[] = {{"Hold to boost", 2}, {"Volume 40%", 1}};
    for (std::size_t i = 0; i < 2; ++i) {
        const QDBusMessage& m = recorder.events[i];
        SCOPED_TRACE(expected[i].text);
        EXPECT_EQ(m.signature(), QStringLiteral("siiva{sv}"));
        ASSERT_EQ(m.arguments().size(), 5);
        EXPECT_EQ(m.arguments()[0].toString(), QString());
        EXPECT_EQ(m.arguments()[1].toInt(), expected[i].politeness);
        EXPECT_EQ(m.arguments()[2].toInt(), 0);
        EXPECT_EQ(m.arguments()[3].value<QDBusVariant>().variant().toString(), QString::fromUtf8(expected[i].text));
    }
    // The bus is kept: a later announcement does not ask again.
    announcer->announce("again", 10);
    spinUntil([&] { return recorder.events.size() >= 3; });
    EXPECT_EQ(recorder.events.size(), 3u);
    EXPECT_EQ(launcher.asked, 1);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "AccessibilityBusAnnouncerTest.moc"
