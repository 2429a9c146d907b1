/*
 * Claims the application's name on the session bus, or passes this launch's files to the process
 * that holds it. claim() serves the object, then asks for the name; if that fails it withdraws the
 * object and makes one blocking call to the owner. In the owning process, requests enter through
 * the adaptor, which reduces URIs to local file URLs and runs the onOpen or onActivate callback if
 * one is set.
 */
#include "ui/ApplicationBus.hpp"

#include "platform/Log.hpp"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QUrl>

ApplicationBus::ApplicationBus() = default;

ApplicationBus::~ApplicationBus() {
    // Only a primary instance has anything to undo. The name is released before the object, the
    // reverse of claim(), so no request finds the name without the object.
    if (!registered_) return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.unregisterService(kApplicationId);
    bus.unregisterObject(kObjectPath);
}

ApplicationBus::Claim ApplicationBus::claim(const std::vector<std::string>& files) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface()) {
        if (platform::log::debugEnabled()) platform::log::debug("[Launch] 无会话总线, 以独立实例运行");
        return Claim::plain;
    }
    // The object is served before the name is owned, so no request finds the name without it.
    new ApplicationBusAdaptor(this);
    if (!bus.registerObject(kObjectPath, this)) return Claim::plain;
    // Without queueing, a taken name is reported at once, and this process does not inherit the
    // name when the owner later exits.
    const auto reply = bus.interface()->registerService(kApplicationId, QDBusConnectionInterface::DontQueueService,
                                                        QDBusConnectionInterface::DontAllowReplacement);
    if (reply.isValid() && reply.value() == QDBusConnectionInterface::ServiceRegistered) {
        registered_ = true;
        return Claim::primary;
    }
    bus.unregisterObject(kObjectPath);

    // Another instance owns the name: hand this launch over to it.
    QDBusMessage message;
    if (files.empty()) {
        message = QDBusMessage::createMethodCall(kApplicationId, kObjectPath, kInterface, "Activate");
        message << QVariantMap();
    } else {
        QStringList uris;
        for (const std::string& file : files) uris << QUrl::fromLocalFile(QString::fromStdString(file)).toString();
        message = QDBusMessage::createMethodCall(kApplicationId, kObjectPath, kInterface, "Open");
        message << uris << QVariantMap();
    }
    const QDBusMessage answer = bus.call(message, QDBus::Block, kForwardTimeoutMilliseconds);
    // Only a proper reply counts as handed over; after an error or a timeout this process runs on
    // its own, so the launch is not lost.
    if (answer.type() == QDBusMessage::ReplyMessage) return Claim::forwarded;
    platform::log::printf("[Launch] 转交给已运行的实例失败: %s", answer.errorMessage().toStdString().c_str());
    return Claim::plain;
}

std::vector<platform::Url> ApplicationBus::fileURLsOf(const QStringList& uris) {
    std::vector<platform::Url> out;
    for (const QString& text : uris) {
        // The limit counts accepted files, not entries read: 300 URIs of which 100 are skipped
        // still yield 200.
        if (static_cast<int>(out.size()) >= kMaxOpenURIsPerRequest) break;
        const QUrl url(text, QUrl::StrictMode);
        if (!url.isValid() || !url.isLocalFile()) continue;
        const QString path = url.toLocalFile();
        if (path.isEmpty() || !path.startsWith('/')) continue;
        out.push_back(platform::Url::fileURL(path.toStdString()));
    }
    return out;
}

// The owner is also the QObject parent, so it deletes the adaptor and owner_ stays valid for the
// adaptor's life.
ApplicationBusAdaptor::ApplicationBusAdaptor(ApplicationBus* owner) : QDBusAbstractAdaptor(owner), owner_(owner) {
    setAutoRelaySignals(false);
}

void ApplicationBusAdaptor::Activate(const QVariantMap&) {
    if (owner_->onActivate) owner_->onActivate();
}

void ApplicationBusAdaptor::Open(const QStringList& uris, const QVariantMap&) {
    const auto urls = ApplicationBus::fileURLsOf(uris);
    if (platform::log::debugEnabled()) platform::log::debug("[OpenRequest] 总线打开请求 %d 个文件", int(urls.size()));
    // A request whose URIs were all rejected is dropped; it does not turn into an activation.
    if (!urls.empty() && owner_->onOpen) owner_->onOpen(urls);
}

void ApplicationBusAdaptor::ActivateAction(const QString& actionName, const QVariantList&, const QVariantMap&) {
    // The application exports no actions.
    if (platform::log::debugEnabled()) {
        platform::log::debug("[OpenRequest] 未知的总线动作 %s", actionName.toStdString().c_str());
    }
}
