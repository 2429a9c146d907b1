/*
 * Speaks text through screen readers by emitting AT-SPI signals on the accessibility bus. The bus
 * is looked up lazily: the first announcement is queued, the address comes from the environment or
 * from an asynchronous call on the session bus, and once connected the queue is sent in order.
 * Later announcements go out directly. A failed lookup or connection drops the queue and leaves
 * the state unknown, so the next announcement starts over.
 */
#include "platform/ui/qt/AnnouncementSink.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QVariantMap>

#include <cstdlib>
#include <deque>
#include <utility>

namespace platform::ui::qt {

namespace {

const QString kConnectionName = QStringLiteral("platform-ui-announcements");
// Where the session bus says which bus the accessibility tools listen on.
const QString kBusService = QStringLiteral("org.a11y.Bus");
const QString kBusPath = QStringLiteral("/org/a11y/bus");
// The application's root accessible: the event's source.
const QString kRootPath = QStringLiteral("/org/a11y/atspi/accessible/root");
const QString kObjectEvents = QStringLiteral("org.a11y.atspi.Event.Object");
// The live-region politeness the event carries as its first detail.
constexpr int kPolite = 1, kAssertive = 2;
constexpr std::size_t kMaxWaiting = 4;

class AccessibilityBusAnnouncer final : public AnnouncementSink {
public:
    void announce(const std::string& text, int priority) override {
        if (text.empty()) return;
        if (state_ == State::connected && !QDBusConnection(kConnectionName).isConnected()) {
            // The bus went away (the session's tools restarted): ask again.
            QDBusConnection::disconnectFromBus(kConnectionName);
            state_ = State::unknown;
        }
        if (state_ == State::connected) {
            send(text, priority);
            return;
        }
        // Only the newest four texts wait: a fifth pushes out the oldest, so a slow answer can't
        // release a long backlog of stale speech.
        if (waiting_.size() == kMaxWaiting) waiting_.pop_front();
        waiting_.emplace_back(text, priority);
        // While an answer is pending the text only queues, which keeps a second lookup from
        // starting.
        if (state_ == State::unknown) ask();
    }

private:
    enum class State { unknown, asking, connected };

    void ask() {
        // The tools' own override of the address, as their libraries read it.
        if (const char* address = std::getenv("AT_SPI_BUS_ADDRESS"); address && *address) {
            connectTo(QString::fromUtf8(address));
            return;
        }
        QDBusConnection session = QDBusConnection::sessionBus();
        if (!session.isConnected()) {
            waiting_.clear();
            return;
        }
        state_ = State::asking;
        const QDBusMessage call = QDBusMessage::createMethodCall(kBusService, kBusPath, kBusService, "GetAddress");
        auto* watcher = new QDBusPendingCallWatcher(session.asyncCall(call));
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [this](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            const QDBusPendingReply<QString> reply = *w;
            // Leaves asking on every outcome; connectTo then moves on to connected if it succeeds.
            state_ = State::unknown;
            if (reply.isError() || reply.value().isEmpty()) {
                waiting_.clear();
                return;
            }
            connectTo(reply.value());
        });
    }

    void connectTo(const QString& address) {
        const QDBusConnection bus = QDBusConnection::connectToBus(address, kConnectionName);
        if (!bus.isConnected()) {
            // Frees the name: Qt hands back the existing connection for a name already in use, so
            // a retry would otherwise get the failed one.
            QDBusConnection::disconnectFromBus(kConnectionName);
            state_ = State::unknown;
            waiting_.clear();
            return;
        }
        state_ = State::connected;
        // The queue is emptied before the first send, and texts go out oldest first.
        for (const auto& [text, priority] : std::exchange(waiting_, {})) send(text, priority);
    }

    void send(const std::string& text, int priority) {
        QDBusMessage event = QDBusMessage::createSignal(kRootPath, kObjectEvents, QStringLiteral("Announcement"));
        // Order and types follow the AT-SPI event signature siiva{sv}: a detail string, two
        // integers of which the first is the politeness, the text as a variant, then properties.
        event << QString() << (priority >= kAssertiveAnnouncementPriority ? kAssertive : kPolite) << 0
              << QVariant::fromValue(QDBusVariant(QString::fromStdString(text))) << QVariantMap();
        QDBusConnection(kConnectionName).send(event);
    }

    State state_ = State::unknown;
    std::deque<std::pair<std::string, int>> waiting_;
};

}  // namespace

std::shared_ptr<AnnouncementSink> accessibilityBusAnnouncer() {
    // Lives as long as anyone holds it; the pending answer's handler needs it.
    static const std::shared_ptr<AnnouncementSink> announcer = std::make_shared<AccessibilityBusAnnouncer>();
    return announcer;
}

}  // namespace platform::ui::qt
