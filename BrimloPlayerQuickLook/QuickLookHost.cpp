/*
 * Shows a list of files one at a time in a window around the preview controller. request asks the
 * controller for a file, and its reply reaches answered, which opens the window on the first
 * success; later files reuse that window. Keys step through the list or close it. close takes the
 * preview down and ends the application's event loop, and once closing_ is set, late replies are
 * ignored.
 */
#include "QuickLookHost.hpp"

#include "platform/Log.hpp"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QVBoxLayout>

#include <filesystem>

QuickLookHost::QuickLookHost(std::vector<platform::Url> files, QuickLookPreviewViewController::Environment environment)
    : files_(std::move(files)), controller_(QuickLookPreviewViewController::create(std::move(environment))) {
    controller_->loadView();
    // The closure holds a bare this, so the destructor clears it.
    controller_->playerView().onKeyDown = [this](QKeyEvent* event) {
        switch (event->key()) {
        case Qt::Key_Escape:
        case Qt::Key_Space: close(); break;
        case Qt::Key_Right:
        case Qt::Key_Down:
            // The index is unsigned, so both ends are tested before stepping; at 0, subtracting
            // one would wrap round.
            if (current_ + 1 < files_.size()) request(current_ + 1);
            break;
        case Qt::Key_Left:
        case Qt::Key_Up:
            if (current_ > 0) request(current_ - 1);
            break;
        default: break;
        }
    };
}

QuickLookHost::~QuickLookHost() {
    closing_ = true;  // a request still pending is answered on the way out: nothing more is shown
    // The view belongs to the controller: it leaves the window before the window goes.
    if (window_) {
        // A QWidget deletes its children, so a view left inside would be destroyed while the
        // controller still uses it.
        controller_->playerView().setParent(nullptr);
        delete window_.data();
    }
    controller_->playerView().onKeyDown = nullptr;
}

// Text before "://" is taken as a scheme: for file, the rest is the path; for others, the rest
// keeps its two slashes. Anything else is a local path, made absolute and normalised, so
// "clips/../a.mkv" becomes a.mkv in the current folder. If that fails, the argument is used as it
// stands.
platform::Url QuickLookHost::urlForArgument(const std::string& argument) {
    const auto schemeEnd = argument.find("://");
    if (schemeEnd != std::string::npos && schemeEnd > 0) {
        const std::string scheme = argument.substr(0, schemeEnd);
        if (scheme == "file") return platform::Url::fileURL(argument.substr(schemeEnd + 3));
        return platform::Url::other(scheme, argument.substr(schemeEnd + 1));
    }
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(argument, ec);
    return platform::Url::fileURL(ec ? argument : absolute.lexically_normal().string());
}

void QuickLookHost::start() {
    if (!files_.empty()) request(0);
}

void QuickLookHost::request(std::size_t index) {
    // Moved on before the reply comes, so quick key presses step from the file last asked for, not
    // the one last shown.
    current_ = index;
    if (window_) window_->setWindowTitle(QString::fromStdString(files_[index].lastPathComponent()));
    controller_->preparePreviewOfFileAtURL(
        files_[index], [this, index](const std::optional<platform::Error>& error) { answered(index, error); });
}

void QuickLookHost::answered(std::size_t index, const std::optional<platform::Error>& error) {
    if (closing_) return;
    if (error) {
        // A request cancelled by a newer one or by the window's closing needs no word.
        if (error->domain == "NSCocoaErrorDomain" && error->code == 3072) return;
        refused_ = true;
        platform::log::printf("BrimloPlayerQuickLook: %s: %s", files_[index].absoluteString().c_str(),
                              error->localizedDescription.c_str());
        // Without a window the user has nothing left to close, so a refusal ends the program. With
        // one open, it stays and the keys still work.
        if (!window_) QCoreApplication::exit(exitStatus());
        return;
    }
    if (!window_) showWindow();
}

void QuickLookHost::showWindow() {
    auto* window = new QWidget();
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    window->setWindowTitle(QString::fromStdString(files_[current_].lastPathComponent()));
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(&controller_->playerView());
    const auto preferred = controller_->preferredContentSize();
    const int width = preferred ? static_cast<int>(preferred->width) : kDefaultWidth;
    const int height = preferred ? static_cast<int>(preferred->height) : kDefaultHeight;
    window->resize(width, height);
    window->installEventFilter(this);
    // Set before the window shows, because the failure path below calls close, which hides the
    // window through this member.
    window_ = window;
    window->show();
    controller_->playerView().setFocus();
    platform::log::debug("[QuickLook] window shown %dx%d", width, height);
    controller_->viewDidAppear();
    // The open was refused when the view appeared: nothing will play.
    if (!controller_->core()) {
        if (const auto failure = controller_->shownFailureText()) {
            refused_ = true;
            platform::log::printf("BrimloPlayerQuickLook: %s: %s", files_[current_].absoluteString().c_str(),
                                  failure->c_str());
            close();
        }
    }
}

void QuickLookHost::close() {
    if (closing_) return;
    closing_ = true;
    // Read before viewWillDisappear, while the controller still has its preview up.
    failedAtClose_ = controller_->shownFailureText().has_value();
    controller_->viewWillDisappear();
    if (window_) {
        window_->removeEventFilter(this);
        // Out of the window first: the preview is torn down before the window goes.
        controller_->playerView().setParent(nullptr);
        // Only hidden, since close can run inside one of the window's own event handlers; the
        // destructor deletes it.
        window_->hide();
    }
    platform::log::debug("[QuickLook] closed, status %d", exitStatus());
    QCoreApplication::exit(exitStatus());
}

bool QuickLookHost::eventFilter(QObject* watched, QEvent* event) {
    if (watched == window_ && event->type() == QEvent::Close) {
        close();
        // The event is consumed: close has already hidden the window and asked the application to
        // exit.
        return true;
    }
    return QObject::eventFilter(watched, event);
}
