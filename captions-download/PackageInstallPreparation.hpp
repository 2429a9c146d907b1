// Makes a language pair ready by installing the Debian package that brings
// it: finds the package (platform::translation::missingPairPackage, asked on
// a worker thread: the package system may take a second or more), asks the
// person first (the two languages and the package), then installs it through
// PackageKit on the system bus, showing its progress. Where there is no
// package, where PackageKit is absent or refuses, it fails with a message
// that names the package and the command that installs it; that message is
// also shown whole over the player window, its text selectable (the command
// can be copied), until the person dismisses it.
//
// Threads: main thread only (the package query runs on Qt's thread pool and
// answers on the main thread).
#pragma once

#include "LanguagePreparation.hpp"

#include <QDBusConnection>
#include <QPointer>

#include <memory>

namespace platform::translation {
class PackageKitClient;
}
class QMessageBox;

constexpr const char* kDownloadErrorDomain = "dev.brimloplayer.captions.download";
enum class DownloadErrorCode : std::int64_t { noPackage = 1, installFailed = 2 };

class PackageInstallPreparation : public LanguagePreparation, public std::enable_shared_from_this<PackageInstallPreparation> {
public:
    explicit PackageInstallPreparation(PreparationContext context,
                                       QDBusConnection bus = QDBusConnection::systemBus());
    ~PackageInstallPreparation() override;

    void prepare(Done done) override;
    void cancel() override;

    // The failure message naming the package and its install command.
    static platform::Error installFailedError(const std::string& package, const std::string& detail);

    // The object name of the failure message shown over the window.
    static constexpr const char* kFailureAlertName = "qx.captionsDownloadFailure";

private:
    void found(const std::optional<std::string>& package);
    void consented(const std::string& package);
    void showFailure(const platform::Error& error) const;
    void report(std::optional<platform::Error> result);

    const PreparationContext context_;
    QDBusConnection bus_;
    Done done_;
    QPointer<QMessageBox> question_;
    std::unique_ptr<platform::translation::PackageKitClient> client_;
    bool ended_ = false;
};
