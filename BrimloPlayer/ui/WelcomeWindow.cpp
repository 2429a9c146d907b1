#include "ui/WelcomeWindow.hpp"

#include "recents/RecentPlaysWarmer.hpp"

#include "platform/UserDefaults.hpp"

#include <QApplication>
#include <QEvent>
#include <QMenu>
#include <QPointer>
#include <QResizeEvent>
#include <QShortcut>
#include <QWindow>

namespace {

// Whether any top-level window of the application is on screen.
bool anyWindowOnScreen() {
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible() && !window->isMinimized()) return true;
    return false;
}

}  // namespace

WelcomeWindow::WelcomeWindow(QWidget* parent, platform::UserDefaults& defaults, WelcomeView::Dependencies dependencies)
    : UiHostWidget({}, parent) {
    // The welcome view paints every point of itself: an opaque widget (also
    // as a native window above the picture's surface).
    setAttribute(Qt::WA_TranslucentBackground, false);
    setAttribute(Qt::WA_NoSystemBackground, false);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::NoFocus);
    if (!dependencies.defaults) dependencies.defaults = &defaults;
    if (!dependencies.anythingOnScreen) dependencies.anythingOnScreen = anyWindowOnScreen;
    const QSize size = parent ? parent->size() : QSize(640, 360);
    view_ = WelcomeView::create({0, 0, double(size.width()), double(size.height())}, std::move(dependencies));
    contentView().addSubview(view_);
    view_->onContextMenu = [this](platform::ui::Point at, std::vector<WelcomeView::MenuItem> items) {
        showContextMenu(at, std::move(items));
    };
    // Return presses the failure notice's Open button while it shows.
    returnKey_ = new QShortcut(QKeySequence(Qt::Key_Return), this);
    returnKey_->setContext(Qt::WindowShortcut);
    returnKey_->setEnabled(false);
    connect(returnKey_, &QShortcut::activated, this, [this] { view_->failureOpenClicked(); });
    if (parent) {
        fitParent();
        parent->installEventFilter(this);
    }
    QWidget::setHidden(true);
}

WelcomeWindow::~WelcomeWindow() {
    if (parentWidget()) parentWidget()->removeEventFilter(this);
}

void WelcomeWindow::fitParent() {
    if (parentWidget()) setGeometry(parentWidget()->rect());
}

bool WelcomeWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) fitParent();
    return UiHostWidget::eventFilter(watched, event);
}

void WelcomeWindow::resizeEvent(QResizeEvent* event) {
    UiHostWidget::resizeEvent(event);
    view_->setFrame({0, 0, double(width()), double(height())});
    view_->setNeedsLayout();
}

void WelcomeWindow::setHidden(bool hidden) {
    const bool wasShown = !QWidget::isHidden();
    QWidget::setHidden(hidden);
    if (hidden) {
        // Media plays now: when it closes, the screen comes back with a new variant of its texture.
        if (wasShown) view_->clearTexture();
        return;
    }
    raise();
    // Before its window first shows the host has not heard its screen's scale
    // yet: the texture is made for the screen it will show on.
    viewHost().setBackingScaleFactor(devicePixelRatioF());
    view_->prepareTexture();
    // Keeps the recent files' volumes awake while this screen shows; the
    // listener goes once the screen hides or goes.
    std::weak_ptr<int> owner = heartbeatOwner_;
    QPointer<WelcomeWindow> self(this);
    RecentPlaysWarmer::shared()->addHeartbeatListener(owner, [self] {
        return self ? self->heartbeatState() : WelcomeHeartbeatState::gone;
    });
}

WelcomeHeartbeatState WelcomeWindow::heartbeatState() const {
    if (QWidget::isHidden()) return WelcomeHeartbeatState::gone;
    const QWidget* top = window();
    if (!top || top->isMinimized() || !top->isVisible() || QGuiApplication::applicationState() == Qt::ApplicationHidden)
        return WelcomeHeartbeatState::paused;
    return WelcomeHeartbeatState::active;
}

void WelcomeWindow::reloadEntries() { view_->reloadEntries(); }

void WelcomeWindow::showNotice(const std::string& text) { view_->showNotice(text); }

void WelcomeWindow::removeFailureNotice() {
    view_->removeFailureNotice();
    returnKey_->setEnabled(false);
}

void WelcomeWindow::showFailureNotice(const std::string& title, const std::string& detail) {
    showFailureNotice(title, detail, false, nullptr);
}

void WelcomeWindow::showFailureNotice(const std::string& title, const std::string& detail, bool canRetry,
                                      std::function<void()> retry) {
    view_->showFailureNotice(title, detail, canRetry, std::move(retry));
    returnKey_->setEnabled(true);
}

void WelcomeWindow::setRetryEnabled(bool enabled) {
    if (auto* retry = view_->failureRetryButton()) retry->setEnabled(enabled);
}

bool WelcomeWindow::hasFailureNotice() const { return view_->hasFailureNotice(); }

void WelcomeWindow::playMostRecent() {
    const auto& entries = view_->entries();
    if (!entries.empty() && view_->onPlay) view_->onPlay(entries.front());
}

void WelcomeWindow::setWindowActions(WelcomeScreenActions actions) {
    view_->onPlay = [play = std::move(actions.play)](const RecentPlay& entry) {
        if (play) play(entry.path);
    };
    view_->onSetDefault = std::move(actions.setDefault);
    view_->onSetDefaultDismiss = std::move(actions.dismissSetDefault);
    view_->onOpenFile = std::move(actions.openFile);
    view_->onClearAll = std::move(actions.clearHistory);
}

void WelcomeWindow::setDefaultLinkVisible(const std::string& title) { view_->setDefaultLinkVisible(title); }

void WelcomeWindow::hideDefaultLink() { view_->hideSetDefaultLink(); }

void WelcomeWindow::showContextMenu(platform::ui::Point at, std::vector<WelcomeView::MenuItem> items) {
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    for (auto& item : items) {
        QAction* action = menu->addAction(QString::fromStdString(item.title));
        connect(action, &QAction::triggered, this, [action = std::move(item.action)] {
            if (action) action();
        });
    }
    // Host points are y-up from the bottom edge.
    menu->popup(mapToGlobal(QPoint(int(at.x), height() - int(at.y))));
}
