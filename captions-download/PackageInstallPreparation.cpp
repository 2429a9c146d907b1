/*
 * Carries a language pair through lookup, question and install as a chain of callbacks. prepare
 * starts the lookup on a pool thread, found asks the person, consented hands the package to the
 * client, and report is the one way out for every result. report sets ended_ and the other steps
 * check it, so a late answer changes nothing. The callbacks hold only weak pointers, so the object
 * must be owned by a shared_ptr.
 */
#include "PackageInstallPreparation.hpp"

#include "DownloadRequest.hpp"

#include "platform/Bundle.hpp"
#include "platform/LocalizedFormat.hpp"
#include "platform/PackageKitClient.hpp"
#include "platform/TranslationPackages.hpp"

#include <QCoreApplication>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QThreadPool>
#include <QTimer>

namespace {

// QLocale turns an identifier it doesn't know into the C locale, and the identifier itself is then
// shown instead of a wrong name. "ca" gives "català".
std::string languageName(const std::string& identifier) {
    const QLocale locale(QString::fromStdString(identifier));
    if (locale.language() == QLocale::C) return identifier;
    const QString name = locale.nativeLanguageName();
    return name.isEmpty() ? identifier : name.toStdString();
}

// The domain set here is what report looks for when it decides whether to show the failure box.
platform::Error downloadError(DownloadErrorCode code, std::string description) {
    platform::Error error;
    error.domain = kDownloadErrorDomain;
    error.code = static_cast<std::int64_t>(code);
    error.localizedDescription = std::move(description);
    return error;
}

}  // namespace

PackageInstallPreparation::PackageInstallPreparation(PreparationContext context, QDBusConnection bus)
    : context_(std::move(context)), bus_(std::move(bus)) {}

// The question can still be open when the last owner lets go. deleteLater leaves its deletion to
// the event loop, and the QPointer is already null if the box went with its panel.
PackageInstallPreparation::~PackageInstallPreparation() {
    if (question_) question_->deleteLater();
}

// For "apertium-eng-cat" the second argument becomes "sudo apt install apertium-eng-cat". A detail
// follows in brackets, and an empty one adds no brackets.
platform::Error PackageInstallPreparation::installFailedError(const std::string& package, const std::string& detail) {
    std::string text = platform::formatLocalized(platform::localizedString("captions.download.error.installFailed"),
                                                 package, "sudo apt install " + package);
    if (!detail.empty()) text += " (" + detail + ")";
    return downloadError(DownloadErrorCode::installFailed, std::move(text));
}

void PackageInstallPreparation::prepare(Done done) {
    // Kept before the lookup starts, because cancel reads done_ to tell whether anyone is waiting
    // for an answer.
    done_ = std::move(done);
    // The package system may take a second or more to answer: never on the
    // interface thread. The answer comes back on the main thread, and is
    // dropped when this preparation has ended (or gone) meanwhile.
    std::weak_ptr<PackageInstallPreparation> weak = weak_from_this();
    // The worker gets its own copies of the two identifiers and never locks the weak pointer, so
    // it neither reads this object nor ends up destroying it on the pool thread.
    QThreadPool::globalInstance()->start([weak, source = context_.source, target = context_.target] {
        std::optional<std::string> package = platform::translation::missingPairPackage(source, target);
        QMetaObject::invokeMethod(
            qApp,
            [weak, package = std::move(package)] {
                if (auto self = weak.lock()) self->found(package);
            },
            Qt::QueuedConnection);
    });
}

void PackageInstallPreparation::found(const std::optional<std::string>& package) {
    if (ended_) return;
    const std::string source = languageName(context_.source), target = languageName(context_.target);
    if (!package) {
        report(downloadError(DownloadErrorCode::noPackage,
                             platform::formatLocalized(platform::localizedString("captions.download.error.noPackage"),
                                                       source, target)));
        return;
    }
    // A panel that has gone leaves the box without a parent, and the modality below then covers
    // the whole application.
    auto* box = new QMessageBox(QMessageBox::Question,
                                QString::fromStdString(platform::localizedString("captions.download.consent.title")),
                                QString::fromStdString(platform::formatLocalized(
                                    platform::localizedString("captions.download.consent.message"), source, target,
                                    *package)),
                                QMessageBox::NoButton, context_.panel);
    QPushButton* install = box->addButton(
        QString::fromStdString(platform::localizedString("captions.download.consent.install")), QMessageBox::AcceptRole);
    box->addButton(QString::fromStdString(platform::localizedString("captions.button.cancel")), QMessageBox::RejectRole);
    box->setDefaultButton(install);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(context_.panel ? Qt::WindowModal : Qt::ApplicationModal);
    // The box deletes itself on close, so only a QPointer may be kept to it.
    question_ = box;
    std::weak_ptr<PackageInstallPreparation> weak = weak_from_this();
    const std::string name = *package;
    // Any ending other than a click on the install button, Escape included, counts as a refusal
    // and reports the cancel error.
    QObject::connect(box, &QMessageBox::finished, box, [weak, box, install, name](int) {
        auto self = weak.lock();
        if (!self) return;
        self->question_.clear();
        if (box->clickedButton() == install) self->consented(name);
        else self->report(downloadCancelledError());
    });
    box->open();
}

void PackageInstallPreparation::consented(const std::string& package) {
    if (ended_) return;
    // Held as a member so that cancel can reach the running install.
    client_ = std::make_unique<platform::translation::PackageKitClient>(bus_);
    std::weak_ptr<PackageInstallPreparation> weak = weak_from_this();
    // Copied so that progress calls don't need this object. It may be empty, hence the test before
    // each call.
    const auto progress = context_.progress;
    client_->install(
        QString::fromStdString(package),
        [progress](int percent) {
            if (progress) progress(percent);
        },
        [weak, package](platform::translation::PackageKitClient::Result result) {
            auto self = weak.lock();
            if (!self) return;
            // The last two outcomes share one message, with the client's detail to tell them
            // apart.
            switch (result.outcome) {
            case platform::translation::PackageKitClient::Outcome::installed: self->report(std::nullopt); return;
            case platform::translation::PackageKitClient::Outcome::cancelled: self->report(downloadCancelledError()); return;
            case platform::translation::PackageKitClient::Outcome::notFound:
            case platform::translation::PackageKitClient::Outcome::unavailable:
                self->report(installFailedError(package, result.detail.toStdString()));
                return;
            }
        });
}

// Before prepare there is no question, client or done_, so this does nothing and leaves ended_
// false.
void PackageInstallPreparation::cancel() {
    if (ended_) return;
    if (question_) {
        QPointer<QMessageBox> box = question_;
        question_.clear();
        box->close();  // its answer is ignored now
    }
    if (client_) client_->cancel();  // reports cancelled
    // ended_ is read again because closing the question or cancelling the client may have reported
    // already. Otherwise the cancel error is posted for the next turn of the event loop, and
    // whichever report comes first wins.
    if (!ended_ && done_) {
        std::weak_ptr<PackageInstallPreparation> weak = weak_from_this();
        QTimer::singleShot(0, qApp, [weak] {
            if (auto self = weak.lock()) self->report(downloadCancelledError());
        });
    }
}

void PackageInstallPreparation::showFailure(const platform::Error& error) const {
    // Over the player window (on the screen's centre without one), not modal:
    // the player goes on while the message stays up to be read and copied.
    QWidget* window = context_.window && context_.window->isVisible() ? context_.window.data() : nullptr;
    auto* box = new QMessageBox(QMessageBox::Warning,
                                QString::fromStdString(platform::localizedString("captions.download.error.title")),
                                QString::fromStdString(error.localizedDescription), QMessageBox::NoButton, window);
    box->setObjectName(QString::fromUtf8(kFailureAlertName));
    // Plain text shows the client's detail literally, even when it contains something that looks
    // like markup.
    box->setTextFormat(Qt::PlainText);
    box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QPushButton* done =
        box->addButton(QString::fromStdString(platform::localizedString("captions.button.done")), QMessageBox::AcceptRole);
    box->setDefaultButton(done);
    box->setEscapeButton(done);
    // No pointer to the box is kept. It outlives this preparation and goes when dismissed or with
    // its parent window.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::NonModal);
    box->show();
}

void PackageInstallPreparation::report(std::optional<platform::Error> result) {
    if (ended_) return;
    // Set before the box and the callback, so a call that comes back in here returns at once.
    ended_ = true;
    // The cancel error carries another domain, so a declined or cancelled install shows no box.
    if (result && result->domain == kDownloadErrorDomain) showFailure(*result);
    // Moved to a local first, because done may start work that reaches this object again. No
    // member is touched after the call.
    auto done = std::move(done_);
    done_ = nullptr;
    if (done) done(std::move(result));
}
