/*
 * Steers the player's windows from launch through opening files to quitting. One list of window
 * controllers, kept in creation order, is the state nearly everything here works on: launch fills
 * it, file opens reuse or extend it, and closing a window shortens it but keeps the last entry.
 * The launch calls build on each other: applicationWillFinishLaunching makes the first window,
 * open requests may then fill it, and applicationDidFinishLaunching shows the welcome screen if no
 * window is visible by then. Callbacks handed to windows, the menu router and the main executor
 * hold the delegate weakly, so they do nothing, or take a small fallback, once it is gone.
 * Quitting runs through terminate, which asks, checkpoints the sessions and only then ends the
 * event loop.
 */
#include "ui/AppDelegate.hpp"

#include "recents/RecentPlaysWarmer.hpp"

#include "captions/CaptionTaskCenter.hpp"
#include "captions/CaptionsAvailability.hpp"
#include "player/PlayerWindowGeometry.hpp"
#include "player/SubtitleFileExtensions.hpp"
#include "shell/LaunchHint.hpp"
#include "shell/LaunchMilestones.hpp"
#include "shell/SoftwareUpdate.hpp"

#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"
#include "platform/UserDefaults.hpp"

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QKeySequence>
#include <QLayout>
#include <QMenuBar>

#include <algorithm>
#include <chrono>
#include <filesystem>

namespace {

// Works on the text alone and does not touch the disk: "/films/./old/../a.mkv" becomes
// "/films/a.mkv", but symbolic links are not resolved, so two links to one file remain two paths.
std::string standardizedPath(const std::string& path) {
    return std::filesystem::path(path).lexically_normal().string();
}

// The window's own quit key, until the menu bar brings the quit item.
constexpr const char* kQuitKeyName = "qx.quitKey";

// Without a main executor the work is dropped, not run in place. A delay of zero still means a
// later turn of the loop, so callers can rely on their own function having moved on.
void postToMain(std::chrono::microseconds delay, std::function<void()> work) {
    auto executor = platform::mainExecutor();
    if (!executor) return;
    if (delay.count() > 0) executor->postAfter(delay, std::move(work));
    else executor->post(std::move(work));
}

}  // namespace

// The delegate must be owned by a shared_ptr from the start: weak_from_this, used for nearly every
// callback below, gives an empty pointer otherwise, and those callbacks would silently do nothing.
std::shared_ptr<AppDelegate> AppDelegate::create(Dependencies dependencies) {
    return std::shared_ptr<AppDelegate>(new AppDelegate(std::move(dependencies)));
}

AppDelegate::AppDelegate(Dependencies dependencies) : deps_(std::move(dependencies)) {}

// The close callbacks are unhooked before any window is destroyed. At this point their weak
// pointers no longer lock, so one fired during teardown would take its fallback branch and close
// the session a second way.
AppDelegate::~AppDelegate() {
    // Windows go in creation order; each view controller stops its core first.
    for (auto& controller : windowControllers_) controller->onWillClose = nullptr;
    windowControllers_.clear();
}

platform::UserDefaults& AppDelegate::defaults() const {
    return deps_.defaults ? *deps_.defaults : platform::UserDefaults::standard();
}

bool AppDelegate::anyWindowVisible() const {
    return std::any_of(windowControllers_.begin(), windowControllers_.end(),
                       [](const auto& c) { return c->window() && c->window()->isVisible(); });
}

void AppDelegate::showAndFocus(PlayerWindowController& controller) {
    PlayerWindow* window = controller.window();
    if (!window) return;
    window->show();
    window->raise();
    window->activateWindow();
}

// The comparison is exact text, so the path has to be in the same form as the one openMediaPath
// reports. With several matches the oldest window wins; null means no window has the file open.
std::shared_ptr<PlayerViewController> AppDelegate::windowWithSession(const std::string& path) const {
    for (const auto& controller : windowControllers_) {
        const auto& open = controller->playerVC().openMediaPath();
        if (open && *open == path) return controller->playerVC().shared_from_this();
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// Launch

void AppDelegate::applicationWillFinishLaunching() {
    logLaunchMilestone("will-finish 进入");
    // A file on the command line overrules the stored hint. The two arguments of
    // makeWindowController are opposites: a bare launch defers the core and skips sizing for the
    // screen, while a launch expecting media creates the core at once and sizes the window.
    const bool bare = deps_.commandLineFile ? false : launchHintIsBare(defaults());
    auto controller = makeWindowController(bare, !bare);
    logLaunchMilestone("首个窗口已创建（未显示）");

    if (deps_.commandLineFile) {
        // Keeps applicationOpenUntitledFile from putting a welcome screen over this file, and
        // later makes applicationDidFinishLaunching treat the launch as one with media.
        cliOpenIssued_ = true;
        const platform::Url url = platform::Url::fileURL(*deps_.commandLineFile);
        controller->prepareToShow(url);
        showAndFocus(*controller);
        controller->playerVC().open(url);
        logLaunchMilestone("命令行文件窗口已显示");
    } else if (bare) {
        logLaunchMilestone("推测式欢迎窗口开始");
        controller->playerVC().showWelcome();
        controller->window()->show();
        logLaunchMilestone("欢迎窗口已显示（推测式提前）");
        // The core of a bare launch is made once the welcome window is up.
        std::weak_ptr<PlayerWindowController> weak = controller;
        // Held weakly because the window may be closed and released before this turn comes; the
        // core is then not made.
        postToMain(std::chrono::microseconds(0), [weak] {
            if (auto c = weak.lock()) c->playerVC().ensureCore();
        });
    }
    // Otherwise the last launch opened media: the window stays hidden for the
    // file that is expected next.
}

void AppDelegate::applicationOpenURLs(const std::vector<platform::Url>& urls) {
    if (urls.empty()) return;
    if (!didFinishLaunchingCompleted_) {
        logLaunchMilestone("收到打开请求");
        // Any request during launch, even for subtitles alone, clears the bare hint for the next
        // launch. The media flag below is stricter: a lone .srt leaves it unset, so the menu is
        // not delayed for it.
        setLaunchHint(defaults(), false);
        if (std::any_of(urls.begin(), urls.end(), [](const platform::Url& u) { return !isSubtitleFileURL(u); }))
            launchOpensMedia_ = true;
    }
    // A request that arrives before the first window exists is queued and opened by
    // applicationDidFinishLaunching. After launch there is no such later step, so a window is made
    // on the spot.
    if (windowControllers_.empty()) {
        if (!didFinishLaunchingCompleted_) {
            pendingOpenURLs_.insert(pendingOpenURLs_.end(), urls.begin(), urls.end());
            return;
        }
        makeWindowController(false, false);
    }
    openURLs(urls);
}

bool AppDelegate::applicationOpenUntitledFile() {
    logLaunchMilestone("未命名文件请求");
    if (windowControllers_.empty()) return true;
    // A welcome window already shown on the hint, or one showing a file, is left alone; only a
    // launch with nothing on screen gets the welcome screen here.
    if (!cliOpenIssued_ && !anyWindowVisible()) showWelcomeWindow(*windowControllers_.front(), "欢迎窗口已显示（未命名请求）");
    return true;
}

// Records this launch as bare, so the next one may show its welcome window early. This also
// corrects a hint that expected media when none came.
void AppDelegate::showWelcomeWindow(PlayerWindowController& controller, const char* milestone) {
    setLaunchHint(defaults(), true);
    controller.playerVC().showWelcome();
    controller.window()->show();
    logLaunchMilestone(milestone);
}

void AppDelegate::applicationDidFinishLaunching() {
    logLaunchMilestone("did-finish 进入");
    if (windowControllers_.empty()) return;
    auto first = windowControllers_.front();
    if (cliOpenIssued_) launchOpensMedia_ = true;
    if (!pendingOpenURLs_.empty()) {
        std::vector<platform::Url> pending;
        // Emptied by the swap before opening, so the queue never holds a request that is already
        // being handled.
        pending.swap(pendingOpenURLs_);
        openURLs(pending);
    }
    // Has to follow the queued opens: opening a file shows its window, and checking earlier would
    // flash the welcome screen first.
    if (!anyWindowVisible()) showWelcomeWindow(*first, "欢迎窗口已显示（一步到位）");
    // Set last, so that requests arriving up to here still count as part of the launch and update
    // the hint.
    didFinishLaunchingCompleted_ = true;

    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // With media the menu work waits, leaving the start of playback undisturbed; otherwise it runs
    // on the next turn. The constant is in seconds: 0.5 would become 500000 microseconds.
    const auto delay = launchOpensMedia_ ? std::chrono::microseconds(std::llround(kMenuDelayWithMediaSeconds * 1e6))
                                         : std::chrono::microseconds(0);
    postToMain(delay, [weak] {
        if (auto self = weak.lock()) self->installMainMenu();
    });
    // Loading the update framework costs disk reads: kept out of the launch.
    postToMain(std::chrono::microseconds(std::llround(SoftwareUpdate::kLaunchDelaySeconds * 1e6)), [weak] {
        if (auto self = weak.lock()) self->softwareUpdate().start();
    });
}

SoftwareUpdate& AppDelegate::softwareUpdate() const {
    return deps_.softwareUpdate ? *deps_.softwareUpdate : SoftwareUpdate::shared();
}

// Does its work once, however often windows or the launch timer ask. Windows that already carry a
// bar are passed over by installMenuBar.
void AppDelegate::installMainMenu() {
    if (mainMenuInstalled_) return;
    mainMenuInstalled_ = true;
    for (const auto& controller : windowControllers_) installMenuBar(*controller);
}

// Built on first need and then shared by all windows. The update, tier and captions settings given
// as plain values are read once here and stay fixed for the router's life, while the active player
// and the automatic update setting are asked for again through their callbacks.
MenuRouter& AppDelegate::ensureMenuRouter() {
    if (menuRouter_) return *menuRouter_;
    MenuRouter::Environment env;
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    env.activePlayerViewController = [weak]() -> std::shared_ptr<PlayerViewController> {
        auto self = weak.lock();
        return self ? self->activePlayerViewController() : nullptr;
    };
    env.application = this;
    env.defaults = deps_.defaults;
    env.warmOpenPanelLane = deps_.window.warmOpenPanelLane;
    // Without a feed in the information dictionary (the Linux build: the
    // package manager updates the player) there are no update items.
    env.softwareUpdatesConfigured = softwareUpdate().isConfigured();
    env.automaticUpdatesEnabled = [weak] {
        auto self = weak.lock();
        return self && self->softwareUpdate().automaticChecksEnabled();
    };
    env.fullFeatureTier = deps_.window.engineFactory && deps_.window.engineFactory->fullFeatureTier();
    env.captionsMenuAvailable = captionsAvailable();
    menuRouter_ = std::make_unique<MenuRouter>(std::move(env));
    if (captionsAvailable()) {
        // Every change of the caption job queue retitles the captions item.
        CaptionTaskCenter::shared().refreshMenus = [weak] {
            if (auto self = weak.lock()) self->refreshCaptionsMenus();
        };
    }
    return *menuRouter_;
}

// Can be called repeatedly: a window with a bar, or without a layout, is left as it is. The
// window's own quit key must go because Qt treats one shortcut on two actions as ambiguous and
// triggers neither. The loop runs over the copy that actions() returns, so deleting an action does
// not disturb it.
void AppDelegate::installMenuBar(PlayerWindowController& controller) {
    PlayerWindow* window = controller.window();
    if (!window || !window->layout() || window->layout()->menuBar()) return;
    // The menu's quit item takes over from the window's own quit key.
    for (QAction* action : window->actions())
        if (action->objectName() == QLatin1String(kQuitKeyName)) delete action;
    // The bar takes its height from the content, which the resize below gives back: a window 600
    // high with a bar of 24 becomes 624. Full-screen and maximized windows keep their size, since
    // that is set by the screen.
    window->layout()->setMenuBar(ensureMenuRouter().buildMainMenu(window));
    // The window grows by the bar: its content (the picture, the welcome screen) keeps its size.
    if (!window->isFullScreen() && !window->isMaximized())
        window->resize(window->width(), window->height() + MenuRouter::menuBarHeight(window));
}

// ---------------------------------------------------------------------------
// Windows

std::shared_ptr<PlayerWindowController> AppDelegate::makeWindowController(bool deferCoreCreation, bool sizeForScreen) {
    // A copy for each window, so the callbacks set below do not alter the delegate's own set.
    PlayerViewController::Dependencies windowDeps = deps_.window;
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    windowDeps.windowWithSession = [weak](const std::string& path) -> std::shared_ptr<PlayerViewController> {
        auto self = weak.lock();
        return self ? self->windowWithSession(path) : nullptr;
    };
    // Defaults given specially for windows win; the delegate's are only the fallback.
    if (!windowDeps.defaults) windowDeps.defaults = deps_.defaults;
    windowDeps.installMainMenu = [weak] {
        if (auto self = weak.lock()) self->installMainMenu();
    };
    windowDeps.confirmClearHistory = [weak](const std::weak_ptr<PlayerViewController>& window) {
        if (auto self = weak.lock()) self->confirmClearHistory(window);
    };
    auto controller = PlayerWindowController::create(deferCoreCreation, sizeForScreen, std::move(windowDeps));
    // If the delegate is already gone, the window still closes its session by itself, as a last
    // window would.
    controller->onWillClose = [weak](PlayerWindowController& closing) {
        if (auto self = weak.lock()) self->handleWindowWillClose(closing);
        else closing.playerVC().closeSession(false);
    };
    if (PlayerWindow* window = controller->window()) {
        auto* quit = new QAction(window);
        // The name is how installMenuBar finds this action again to remove it; it stays only on a
        // window that gets no bar.
        quit->setObjectName(QLatin1String(kQuitKeyName));
        quit->setShortcut(QKeySequence::Quit);
        QObject::connect(quit, &QAction::triggered, window, [weak] {
            if (auto self = weak.lock()) self->terminate();
        });
        window->addAction(quit);
    }
    // This list holds the strong reference that keeps the window alive. Appending preserves
    // creation order, on which front() and the searches for the first fitting window depend.
    windowControllers_.push_back(controller);
    // Every window carries its menu bar from the start, so the bar never
    // changes the size of a picture already fitted to the window.
    installMenuBar(*controller);
    return controller;
}

void AppDelegate::refreshCaptionsMenus() {
    if (!menuRouter_) return;
    for (const auto& c : windowControllers_) {
        PlayerWindow* window = c->window();
        if (!window || !window->layout()) continue;
        if (auto* bar = qobject_cast<QMenuBar*>(window->layout()->menuBar()))
            menuRouter_->updateMenusHolding(*bar, kCaptionsAction);
    }
}

// The count is taken before anything is removed. With two windows open, the first close sees 2,
// passes true and drops its controller; the next sees 1, passes false and keeps its controller in
// the list.
void AppDelegate::handleWindowWillClose(PlayerWindowController& controller) {
    const std::size_t n = windowControllers_.size();
    controller.playerVC().closeSession(n > 1);
    if (n <= 1) {
        // The last window stays, on the welcome screen: it tells of a caption
        // job still at work in the background.
        const auto& welcome = controller.playerVC().welcomeHost().screen();
        if (captionsAvailable() && welcome && !welcome->isHidden()) {
            if (auto text = CaptionTaskCenter::shared().welcomeStatusText()) welcome->showNotice(*text);
        }
        return;
    }
    std::shared_ptr<PlayerWindowController> kept;
    auto it = std::remove_if(windowControllers_.begin(), windowControllers_.end(), [&](const auto& c) {
        if (c.get() != &controller) return false;
        // The extra reference is taken before remove_if overwrites the slot; without it, erasing
        // could destroy the controller in the middle of its own close notification.
        kept = c;
        return true;
    });
    windowControllers_.erase(it, windowControllers_.end());
    if (!kept) return;
    kept->onWillClose = nullptr;
    // Released on the next turn, after the close notification has returned.
    postToMain(std::chrono::microseconds(0), [kept]() mutable { kept.reset(); });
}

void AppDelegate::openURLs(const std::vector<platform::Url>& urls) {
    std::vector<platform::Url> subtitles, media;
    for (const auto& url : urls) (isSubtitleFileURL(url) ? subtitles : media).push_back(url);
    std::shared_ptr<PlayerWindowController> batchWindow;
    // Media goes first so that subtitles of the same batch have a window to join. After a.mkv,
    // b.mkv and c.srt, batchWindow is the window of b.mkv, and c.srt is opened there.
    for (const auto& url : media) batchWindow = openURLInWindow(url);
    if (subtitles.empty()) return;

    std::shared_ptr<PlayerWindowController> target = batchWindow;
    if (!target) {
        // Subtitles that came alone go to the active window if it has a session, else to the
        // oldest window that has one.
        QWidget* key = QApplication::activeWindow();
        for (const auto& c : windowControllers_) {
            if (c->window() == key && c->playerVC().hasMediaSession()) {
                target = c;
                break;
            }
        }
    }
    if (!target) {
        for (const auto& c : windowControllers_) {
            if (c->playerVC().hasMediaSession()) {
                target = c;
                break;
            }
        }
    }
    for (const auto& url : subtitles) {
        if (target) target->playerVC().open(url);
        else openURLInWindow(url);
    }
}

// Looks for a window in three steps: one that already has this file, the oldest without a session,
// and finally a new one. Returns the window used, so openURLs can direct subtitles to it.
std::shared_ptr<PlayerWindowController> AppDelegate::openURLInWindow(const platform::Url& url) {
    const std::string path = standardizedPath(url.path());
    for (const auto& c : windowControllers_) {
        const auto& open = c->playerVC().openMediaPath();
        if (!open || *open != path) continue;
        if (c->playerVC().bringExistingSessionForward(url)) return c;
        // Only the first match is tried. If its session cannot be brought forward, the file is
        // opened as if no window had it.
        break;
    }

    std::shared_ptr<PlayerWindowController> chosen;
    for (const auto& c : windowControllers_) {
        if (!c->playerVC().hasMediaSession()) {
            chosen = c;
            break;
        }
    }
    if (chosen) {
        chosen->prepareToShow(url);
        showAndFocus(*chosen);
    } else {
        chosen = makeWindowController(false, true);
        QWidget* reference = QApplication::activeWindow();
        if (!reference) {
            // With no active window, the oldest other window serves as the reference; the new one
            // is already in the list and must not be offset from itself.
            for (const auto& c : windowControllers_) {
                if (c != chosen && c->window()) {
                    reference = c->window();
                    break;
                }
            }
        }
        if (reference && reference != chosen->window()) {
            // Cascaded from the reference, and never pushed off its screen.
            const QRect frame = reference->frameGeometry();
            const QRect size = chosen->window()->frameGeometry();
            QScreen* screen = reference->screen() ? reference->screen() : QGuiApplication::primaryScreen();
            WindowRect visible;
            if (screen) {
                const QRect area = screen->availableGeometry();
                visible = {double(area.x()), double(area.y()), double(area.width()), double(area.height())};
            }
            const WindowOrigin origin =
                cascadedOrigin({double(frame.x()), double(frame.y()), double(frame.width()), double(frame.height())},
                               kCascadeOffset, {double(size.width()), double(size.height())}, screen ? &visible : nullptr);
            chosen->window()->move(static_cast<int>(origin.x), static_cast<int>(origin.y));
        }
        // The window is placed before it is prepared and shown, so it does not appear in one spot
        // and jump to another.
        chosen->prepareToShow(url);
        showAndFocus(*chosen);
    }
    chosen->playerVC().open(url);
    return chosen;
}

// May return a window that is not a player window, such as an open dialog, since the active one is
// preferred. Null means nothing is visible.
QWidget* AppDelegate::activeWindow() const {
    QWidget* key = QApplication::activeWindow();
    if (key && key->isVisible()) return key;
    for (const auto& c : windowControllers_) {
        if (c->window() && c->window()->isVisible()) return c->window();
    }
    return nullptr;
}

bool AppDelegate::applicationShouldHandleReopen() {
    if (!anyWindowVisible() && !windowControllers_.empty()) windowControllers_.front()->reopenAndShow();
    else if (QWidget* window = activeWindow()) {
        window->raise();
        window->activateWindow();
    }
    return true;
}

// ---------------------------------------------------------------------------
// Quitting

bool AppDelegate::applicationShouldTerminate() {
    // The question comes before the checkpoints, so a refused quit leaves the sessions untouched.
    if (captionsAvailable() && !CaptionTaskCenter::shared().confirmQuit([this](const CaptionTaskCenter::DialogContent& content) {
            return askToQuitDuringCaptions(content);
        }))
        return false;
    for (const auto& c : windowControllers_) c->playerVC().checkpointSession(true);
    return true;
}

void AppDelegate::applicationWillTerminate() {
    // A normal end: the speculative opens running now did not crash the
    // program, so none of their files is blocked at the next launch.
    if (deps_.window.recentWarmer) deps_.window.recentWarmer->clearInFlightMarker();
}

void AppDelegate::terminate() {
    if (terminating_) return;
    if (!applicationShouldTerminate()) return;
    // Set only after the quit was agreed to, so a refusal can be followed by another attempt,
    // while repeated requests during the shutdown are ignored.
    terminating_ = true;
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    // May run later, once the caption work is done, hence the weak pointer. The order matters: the
    // marker is cleared and any relaunch requested before the event loop is told to end.
    auto finish = [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->applicationWillTerminate();
        if (self->relaunchRequested_ && self->deps_.relaunchAfterQuit) self->deps_.relaunchAfterQuit();
        if (platform::log::debugEnabled()) platform::log::debug("[Launch] 应用退出");
        if (self->deps_.quitEventLoop) self->deps_.quitEventLoop();
        else QCoreApplication::exit(0);  // the windows stay as they are: their sessions were checkpointed
    };
    // A caption file being written is finished first (it is short).
    if (captionsAvailable()) CaptionTaskCenter::shared().prepareForQuit(std::move(finish));
    else finish();
}
