/*
 * Accepts a caption download under an id, builds its panel and posts the start of the preparation
 * to the event loop. The request goes into the registry before the panel exists, so a cancel by id
 * finds it from then on. A cancel or a close goes through the request, which closes the panel and
 * removes its own registry entry when it finishes.
 */
#include "CaptionDownloadHost.hpp"

#include "DownloadHostView.hpp"
#include "PackageInstallPreparation.hpp"

#include "platform/Bundle.hpp"

#include <QApplication>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// Built on first use and empty until one is set; an empty factory selects
// PackageInstallPreparation in showPanel.
PreparationFactory& preparationFactory() {
    static PreparationFactory factory;
    return factory;
}

}  // namespace

std::map<std::string, std::shared_ptr<DownloadRequest>>& QXCaptionDownloadHost::requests() {
    static std::map<std::string, std::shared_ptr<DownloadRequest>> registry;
    return registry;
}

void QXCaptionDownloadHost::setPreparationFactory(PreparationFactory factory) {
    preparationFactory() = std::move(factory);
}

void QXCaptionDownloadHost::downloadWithSource(const std::string& source, const std::string& target, QWidget* window,
                                               const std::string& requestID, DownloadRequest::Completion completion) {
    auto& registry = requests();
    if (registry.count(requestID)) {
        // The request in flight is not touched.
        if (completion) completion(downloadCancelledError());
        return;
    }
    // The completion is moved only after the duplicate check, which still needs it to answer the
    // caller.
    auto request = std::make_shared<DownloadRequest>(requestID, std::move(completion));
    registry.emplace(requestID, request);
    showPanel(source, target, window, request);
}

void QXCaptionDownloadHost::cancelWithRequestID(const std::string& requestID) {
    auto& registry = requests();
    const auto it = registry.find(requestID);
    if (it == registry.end()) return;
    // This copy keeps the request alive through cancel, which may erase the registry entry and
    // leave the iterator invalid.
    std::shared_ptr<DownloadRequest> request = it->second;
    request->cancel();
}

void QXCaptionDownloadHost::showPanel(const std::string& source, const std::string& target, QWidget* window,
                                      const std::shared_ptr<DownloadRequest>& request) {
    QWidget* parent = window ? window->window() : nullptr;
    auto* panel = new DownloadPanel(parent);
    panel->setWindowTitle(QString::fromStdString(platform::localizedString("captions.status.preparing")));
    panel->setModal(false);
    std::weak_ptr<DownloadRequest> weak = request;
    // While the request lives this cancels it and answers false; finish clears the hook before it
    // closes the panel itself.
    panel->shouldClose = [weak] {
        auto r = weak.lock();
        return r ? r->windowShouldClose() : true;
    };
    auto* view = new DownloadHostView(panel);
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view);
    panel->setFixedSize(DownloadHostView::kWidth, DownloadHostView::kHeight);

    if (parent && parent->isVisible()) {
        // Subtracting half the panel size centres it: a frame centre of (960, 540) puts the 300 x
        // 84 panel at (810, 498).
        const QRect frame = parent->frameGeometry();
        panel->move(frame.center().x() - DownloadHostView::kWidth / 2,
                    frame.center().y() - DownloadHostView::kHeight / 2);
    } else if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        panel->move(area.center().x() - DownloadHostView::kWidth / 2, area.center().y() - DownloadHostView::kHeight / 2);
    }

    request->panel = panel;
    request->host = view;
    panel->show();
    panel->raise();
    panel->activateWindow();

    // The panel hands its preparation over once the event loop turns; a
    // request that is gone or finished by then cancels it unused.
    PreparationContext context;
    context.source = source;
    context.target = target;
    context.panel = panel;
    context.window = parent;
    // Becomes null once finish has had the view deleted, so a late progress report is dropped.
    QPointer<DownloadHostView> progressView = view;
    context.progress = [progressView](int percent) {
        if (progressView) progressView->setProgress(percent);
    };
    QTimer::singleShot(0, qApp, [weak, context] {
        // Read when the timer fires, so a factory set after the request was accepted but before
        // that turn still applies.
        const PreparationFactory& factory = preparationFactory();
        std::shared_ptr<LanguagePreparation> session =
            factory ? factory(context) : std::make_shared<PackageInstallPreparation>(context);
        if (!session) return;
        if (auto r = weak.lock()) r->run(std::move(session));
        else session->cancel();
    });
}
