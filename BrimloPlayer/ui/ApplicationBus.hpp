// The single instance on the session bus: the first instance owns the name
// "dev.brimloplayer.BrimloPlayer" and serves org.freedesktop.Application at
// "/dev/brimloplayer/BrimloPlayer" (Activate, Open, ActivateAction); a later
// launch finds the name taken, forwards its files (Open) or a reopen
// (Activate) to the owner and exits. Without a session bus every launch is a
// plain instance of its own.
//
// Main thread; needs the QCoreApplication. Requests arrive on the main thread
// through the event loop.
#pragma once

#include "platform/Url.hpp"

#include <QDBusAbstractAdaptor>
#include <QObject>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class ApplicationBus : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kApplicationId = "dev.brimloplayer.BrimloPlayer";
    static constexpr const char* kObjectPath = "/dev/brimloplayer/BrimloPlayer";
    static constexpr const char* kInterface = "org.freedesktop.Application";
    // URIs taken from one Open request; the rest are dropped. More than any
    // file manager hands over at once, few enough to open window by window.
    static constexpr int kMaxOpenURIsPerRequest = 256;
    // How long a forwarding launch waits for the owner's answer.
    static constexpr int kForwardTimeoutMilliseconds = 10000;

    enum class Claim {
        primary,    // this process owns the name and serves requests
        forwarded,  // another instance owns it and took this launch's request: exit
        plain,      // no session bus (or the owner did not answer): run on our own
    };

    ApplicationBus();
    ~ApplicationBus() override;

    // files: absolute paths of this launch's files (may be empty).
    Claim claim(const std::vector<std::string>& files);

    // Set before the event loop runs; called on the main thread.
    std::function<void(const std::vector<platform::Url>&)> onOpen;
    std::function<void()> onActivate;

    // The file URLs of an Open request: only local files, at most the limit.
    static std::vector<platform::Url> fileURLsOf(const QStringList& uris);

private:
    friend class ApplicationBusAdaptor;
    bool registered_ = false;
};

// The org.freedesktop.Application interface on the bus object.
class ApplicationBusAdaptor : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Application")
public:
    explicit ApplicationBusAdaptor(ApplicationBus* owner);

public slots:
    void Activate(const QVariantMap& platformData);
    void Open(const QStringList& uris, const QVariantMap& platformData);
    void ActivateAction(const QString& actionName, const QVariantList& parameter, const QVariantMap& platformData);

private:
    ApplicationBus* owner_;
};
