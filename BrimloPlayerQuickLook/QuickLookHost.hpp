// The small host that stands in for the desktop's preview service: it asks
// the preview controller for a preview of the first file named, puts the
// controller's view in a window of its own sized as the controller asked,
// moves to the next or previous file on the arrow keys (a new request to the
// same controller), and closes the window on Escape or Space as file-manager
// previewers do, or when the window is closed or the process is told to quit.
//
// A request the controller refuses is reported on standard error. The exit
// status says whether the preview could play: 0 when it played, 1 when a
// request was refused or the window closed on a failure text.
//
// Main thread only.
#pragma once

#include "QuickLookPreviewViewController.hpp"

#include "platform/Url.hpp"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <vector>

class QuickLookHost : public QObject {
public:
    explicit QuickLookHost(std::vector<platform::Url> files,
                           QuickLookPreviewViewController::Environment environment =
                               QuickLookPreviewViewController::systemEnvironment());
    ~QuickLookHost() override;

    // Asks for the first file's preview.
    void start();
    // Closes the window as Escape does; the event loop then ends with the status.
    void close();

    int exitStatus() const { return refused_ || failedAtClose_ ? 1 : 0; }
    QWidget* window() const { return window_; }
    QuickLookPreviewViewController& controller() const { return *controller_; }

    // The window's size before a probe measured the picture.
    static constexpr int kDefaultWidth = 800;
    static constexpr int kDefaultHeight = 450;

    // A command-line argument as a URL: a path (made absolute) is a file URL;
    // "file://" names a file too; any other "scheme://" is kept as it came.
    static platform::Url urlForArgument(const std::string& argument);

private:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void request(std::size_t index);
    void answered(std::size_t index, const std::optional<platform::Error>& error);
    void showWindow();

    std::vector<platform::Url> files_;
    std::size_t current_ = 0;
    std::shared_ptr<QuickLookPreviewViewController> controller_;
    QPointer<QWidget> window_;
    bool refused_ = false;
    bool failedAtClose_ = false;
    bool closing_ = false;
};
