/*
 * Copies the desktop's appearance, contrast and motion preferences into InterfaceSettings and
 * keeps them current. A single call reads each key from the settings portal over the session bus,
 * then subscribes to the portal's change signal. Both routes go through unwrap and apply, so a
 * value means the same at startup and later.
 */
#include "platform/ui/qt/DesktopInterfaceSettings.hpp"

#include "platform/ui/InterfaceSettings.hpp"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QObject>
#include <QVariant>

#include <optional>

namespace platform::ui::qt {

namespace {
constexpr const char* kService = "org.freedesktop.portal.Desktop";
constexpr const char* kPath = "/org/freedesktop/portal/desktop";
constexpr const char* kInterface = "org.freedesktop.portal.Settings";
constexpr int kTimeoutMs = 250;

// A portal value arrives wrapped in one or two variants.
QVariant unwrap(QVariant v) {
    // A plain value passes through unchanged; the bound ends the loop however deeply a reply is
    // nested.
    for (int i = 0; i < 3 && v.canConvert<QDBusVariant>(); ++i) v = v.value<QDBusVariant>().variant();
    return v;
}

std::optional<QVariant> read(const QString& ns, const QString& key) {
    QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Read");
    call << ns << key;
    // Blocks the calling thread, but for 250 ms at most, so five unanswered keys cost about 1.25
    // s. An error or timeout is no ReplyMessage and gives nullopt, which leaves the setting as it
    // was.
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, kTimeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
    return unwrap(reply.arguments().front());
}

// Contrast and motion can each come from two namespaces, and the value applied last wins. Pairs
// not named here are ignored, so onChanged can pass on whatever the signal reports.
void apply(const QString& ns, const QString& key, const QVariant& value) {
    if (ns == "org.freedesktop.appearance" && key == "color-scheme") {
        // 1 prefers dark, 2 prefers light, 0 no preference (the dark default).
        InterfaceSettings::setAppearance(value.toUInt() == 2 ? Appearance::light : Appearance::dark);
    } else if (ns == "org.freedesktop.appearance" && key == "contrast") {
        InterfaceSettings::setIncreaseContrast(value.toUInt() == 1);
    } else if (ns == "org.freedesktop.appearance" && key == "reduced-motion") {
        InterfaceSettings::setReduceMotion(value.toUInt() == 1);
    } else if (ns == "org.gnome.desktop.interface" && key == "enable-animations") {
        // The sense is reversed: animations enabled means motion is not reduced.
        InterfaceSettings::setReduceMotion(!value.toBool());
    } else if (ns == "org.gnome.desktop.a11y.interface" && key == "high-contrast") {
        InterfaceSettings::setIncreaseContrast(value.toBool());
    }
}

class SettingsListener : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
public slots:
    void onChanged(const QDBusMessage& message) {
        const auto args = message.arguments();
        if (args.size() < 3) return;
        apply(args[0].toString(), args[1].toString(), unwrap(args[2]));
    }
};
}  // namespace

void adoptDesktopInterfaceSettings() {
    static bool done = false;
    if (done) return;
    // Set before the checks below, so a call that finds no bus or portal also counts as the one
    // attempt.
    done = true;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;
    // Order matters where two keys set one value: high-contrast overrides contrast, and
    // reduced-motion overrides enable-animations, when both are answered.
    const std::pair<const char*, const char*> keys[] = {
        {"org.freedesktop.appearance", "color-scheme"},
        {"org.freedesktop.appearance", "contrast"},
        {"org.gnome.desktop.interface", "enable-animations"},
        {"org.gnome.desktop.a11y.interface", "high-contrast"},
        {"org.freedesktop.appearance", "reduced-motion"},
    };
    // Asking a bus without the portal would start nothing and only wait.
    if (!bus.interface() || !bus.interface()->isServiceRegistered(kService).value()) return;
    for (const auto& [ns, key] : keys)
        if (const auto v = read(ns, key)) apply(ns, key, *v);
    // Owned by the application object, so it keeps listening after this function returns.
    auto* listener = new SettingsListener(QCoreApplication::instance());
    bus.connect(kService, kPath, kInterface, "SettingChanged", listener, SLOT(onChanged(QDBusMessage)));
}

}  // namespace platform::ui::qt

#include "DesktopInterfaceSettings.moc"
