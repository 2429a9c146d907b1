#include "DownloadRequest.hpp"

#include "CaptionDownloadHost.hpp"
#include "DownloadHostView.hpp"

#include <QCloseEvent>

platform::Error downloadCancelledError() {
    platform::Error error;
    error.domain = kDownloadCocoaErrorDomain;
    error.code = kDownloadUserCancelledCode;
    return error;
}

DownloadPanel::DownloadPanel(QWidget* parent)
    : QDialog(parent, Qt::Tool | Qt::WindowTitleHint | Qt::WindowCloseButtonHint) {}

void DownloadPanel::closeEvent(QCloseEvent* event) {
    if (shouldClose && !shouldClose()) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

void DownloadPanel::reject() {
    if (shouldClose && !shouldClose()) return;
    QDialog::reject();
}

DownloadRequest::DownloadRequest(std::string requestId, Completion done)
    : id(std::move(requestId)), completion(std::move(done)) {}

void DownloadRequest::run(std::shared_ptr<LanguagePreparation> given) {
    if (!given) return;
    if (finished || operation) {
        given->cancel();
        return;
    }
    session = std::move(given);
    operation = true;
    if (cancelled) {
        session->cancel();
        operationEnded(downloadCancelledError());
        return;
    }
    // The running preparation holds the request until it reports.
    std::shared_ptr<DownloadRequest> self = shared_from_this();
    session->prepare([self](std::optional<platform::Error> result) { self->operationEnded(std::move(result)); });
}

void DownloadRequest::operationEnded(std::optional<platform::Error> result) {
    if (!operation) return;
    operation = false;
    // Whatever a cancelled preparation reports, the request was cancelled;
    // a preparation that ended only because it was cancelled says so too.
    if (cancelled || (result && result->domain == kDownloadCocoaErrorDomain && result->code == kDownloadUserCancelledCode))
        result = downloadCancelledError();
    finish(std::move(result));
}

void DownloadRequest::finish(std::optional<platform::Error> result) {
    if (finished) return;
    finished = true;
    if (panel) {
        panel->shouldClose = nullptr;
        if (host) {
            host->setParent(nullptr);
            host->deleteLater();
        }
        panel->close();
        panel->deleteLater();
    }
    host.clear();
    panel.clear();
    operation = false;
    // Keep this request alive through the completion: the registry may hold
    // the last reference.
    std::shared_ptr<DownloadRequest> self = shared_from_this();
    auto& requests = QXCaptionDownloadHost::requests();
    if (auto it = requests.find(id); it != requests.end() && it->second.get() == this) requests.erase(it);
    if (completion) completion(std::move(result));
}

void DownloadRequest::cancel() {
    if (finished) return;
    cancelled = true;
    if (session) session->cancel();
    // A running preparation reports, and that report finishes the request.
    if (operation) return;
    finish(downloadCancelledError());
}

bool DownloadRequest::windowShouldClose() {
    cancel();
    return false;
}
