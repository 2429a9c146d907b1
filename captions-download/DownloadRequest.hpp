// One request of the captions download host: from the moment it is accepted
// (in the registry, panel open) through the preparation its panel hands over
// to its end (completion called once, panel closed, out of the registry).
// A cancel from any source (by id, the panel's close button, the preparation
// itself) ends it with the cancel error, NSCocoaErrorDomain 3072.
//
// The registry holds a request until it finishes, and a running preparation
// holds it until that preparation reports; the panel and the handover hold it
// weakly.
//
// Threads: main thread only.
#pragma once

#include "LanguagePreparation.hpp"

#include <QDialog>
#include <QPointer>

#include <memory>

class DownloadHostView;

constexpr const char* kDownloadCocoaErrorDomain = "NSCocoaErrorDomain";
constexpr std::int64_t kDownloadUserCancelledCode = 3072;
platform::Error downloadCancelledError();

// The small utility panel; its close button asks the request instead of
// closing it.
class DownloadPanel : public QDialog {
public:
    explicit DownloadPanel(QWidget* parent);
    std::function<bool()> shouldClose;  // empty: closes

protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;  // Escape: the same question as the close button
};

class DownloadRequest : public std::enable_shared_from_this<DownloadRequest> {
public:
    using Completion = std::function<void(std::optional<platform::Error>)>;

    DownloadRequest(std::string id, Completion completion);
    DownloadRequest() = delete;

    // The panel's preparation arrives. Ignored (and cancelled) once finished
    // or while one already runs.
    void run(std::shared_ptr<LanguagePreparation> session);
    // Runs at most once: closes the panel, leaves the registry, calls the completion.
    void finish(std::optional<platform::Error> result);
    void cancel();
    // The panel's close button: cancels; the panel closes when the request finishes.
    bool windowShouldClose();

    const std::string id;
    const Completion completion;
    QPointer<DownloadPanel> panel;
    QPointer<DownloadHostView> host;
    std::shared_ptr<LanguagePreparation> session;
    bool operation = false;  // the preparation runs
    bool cancelled = false;
    bool finished = false;

private:
    void operationEnded(std::optional<platform::Error> result);
};
