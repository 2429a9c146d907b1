// The application's delegate: the launch sequence (first window, the welcome
// screen or the command-line file, the remembered bare-launch hint), the list
// of player windows and the routing of every open request into them (a window
// that plays the file comes forward, a window without media is reused, else a
// new window is cascaded), closing windows, the dock-style reopen and the quit
// path that writes every window's resume checkpoint.
//
// Main thread only. Owns its window controllers; each controller's close
// handler holds the delegate weakly.
#pragma once

#include "captions/CaptionTaskCenter.hpp"
#include "ui/MenuActionTarget.hpp"
#include "ui/MenuRouter.hpp"
#include "ui/PlayerViewController.hpp"
#include "ui/PlayerWindowController.hpp"

#include "platform/Url.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QWidget;
class SoftwareUpdate;

class AppDelegate : public MenuActionTarget, public std::enable_shared_from_this<AppDelegate> {
public:
    struct Dependencies {
        // Handed to every window (engine factory, gate, alerts...). Its
        // windowWithSession and activateApplication are filled in here.
        PlayerViewController::Dependencies window;
        // The launch hint and the quit-time marker; null: the standard defaults.
        platform::UserDefaults* defaults = nullptr;
        // The existing file named on the command line, absolute.
        std::optional<std::string> commandLineFile;
        // Ends the event loop once quitting was allowed; null: QCoreApplication::quit.
        std::function<void()> quitEventLoop;
        // Starts a new instance of the program once this one has quit (the
        // interface language changed); null: the language waits for the next launch.
        std::function<void()> relaunchAfterQuit;
        // The languages the desktop asks for, as codes; null: the environment's.
        std::function<std::vector<std::string>()> systemLanguages;
        // Software updates; null: SoftwareUpdate::shared().
        std::shared_ptr<SoftwareUpdate> softwareUpdate;
    };

    static std::shared_ptr<AppDelegate> create(Dependencies dependencies);
    ~AppDelegate() override;
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // Launch callbacks, in the platform's order: will-finish first, did-finish
    // last, open requests and the untitled-file request anywhere in between
    // (or later).
    void applicationWillFinishLaunching();
    void applicationOpenURLs(const std::vector<platform::Url>& urls);
    bool applicationOpenUntitledFile();
    void applicationDidFinishLaunching();

    // Window routing.
    std::shared_ptr<PlayerWindowController> makeWindowController(bool deferCoreCreation, bool sizeForScreen);
    void handleWindowWillClose(PlayerWindowController& controller);
    void openURLs(const std::vector<platform::Url>& urls);
    std::shared_ptr<PlayerWindowController> openURLInWindow(const platform::Url& url);
    // The key window if visible, else the first visible player window; null when none.
    QWidget* activeWindow() const;
    // A reopen request (dock click, a second launch without files): with no
    // visible window the first window comes back. Always true.
    bool applicationShouldHandleReopen();

    // Quitting: every window's checkpoint is written (synchronously) and the
    // defaults synchronized; true when the application may quit now.
    bool applicationShouldTerminate();
    void applicationWillTerminate();
    // The one quit path (menu, signal, session end): asks, tells, ends the loop.
    void terminate();

    void installMainMenu();
    // Every window's menus that hold the captions item are validated again,
    // which retitles the item from the caption job queue.
    void refreshCaptionsMenus();
    // The router of the main menu; null until the first window is made.
    // The key window's player, else the first visible window's, else the first window's.
    std::shared_ptr<PlayerViewController> activePlayerViewController() const;

    // The application's menu actions (AppDelegateMenuActions.cpp): about,
    // privacy, default player, turbo and its rate, timeline style, interface
    // language with the relaunch offer, clearing the history, the open panel
    // when no window takes it, closing the key window and quitting.
    bool respondsToMenuAction(const std::string& action) const override;
    bool validateMenuItem(QAction& item) override;
    void performMenuAction(const std::string& action, QAction& item) override;
    // The interface-language choice (none: the system's language); true when
    // the relaunch offer was shown.
    bool languageAction(const std::optional<std::string>& code);
    // Asks, then clears the history in the active player window.
    void confirmClearHistory(std::weak_ptr<PlayerViewController> target);
    // Every window's open panel goes (the history was cleared).
    void dismissOpenPanels();

    const std::vector<std::shared_ptr<PlayerWindowController>>& windowControllers() const { return windowControllers_; }
    bool cliOpenIssued() const { return cliOpenIssued_; }
    bool didFinishLaunchingCompleted() const { return didFinishLaunchingCompleted_; }
    bool launchOpensMedia() const { return launchOpensMedia_; }
    bool mainMenuInstalled() const { return mainMenuInstalled_; }
    const std::vector<platform::Url>& pendingOpenURLs() const { return pendingOpenURLs_; }

    // The cascade offset of a new window from the current one, in points.
    static constexpr int kCascadeOffset = 24;
    // The action of the captions item.
    static constexpr const char* kCaptionsAction = "generateCaptionsAction";
    // The main menu waits this long when the launch opens media.
    static constexpr double kMenuDelayWithMediaSeconds = 0.3;

private:
    explicit AppDelegate(Dependencies dependencies);
    platform::UserDefaults& defaults() const;
    SoftwareUpdate& softwareUpdate() const;
    bool anyWindowVisible() const;
    void showWelcomeWindow(PlayerWindowController& controller, const char* milestone);
    static void showAndFocus(PlayerWindowController& controller);
    std::shared_ptr<PlayerViewController> windowWithSession(const std::string& path) const;
    void installMenuBar(PlayerWindowController& controller);
    MenuRouter& ensureMenuRouter();
    void toggleTurbo();
    // An alert on the active window (else application-modal); the buttons by
    // text key, the first the default; `answered` gets the index of the button chosen.
    // The quit confirmation while caption work would be lost; true for its
    // second button ("quit anyway"). Application-modal.
    bool askToQuitDuringCaptions(const CaptionTaskCenter::DialogContent& content);
    void presentAppAlert(const char* titleKey, const std::string& message, std::vector<const char*> buttonKeys,
                         std::function<void(int button)> answered, bool warning);

    Dependencies deps_;
    std::vector<std::shared_ptr<PlayerWindowController>> windowControllers_;
    std::vector<platform::Url> pendingOpenURLs_;
    bool cliOpenIssued_ = false;
    bool didFinishLaunchingCompleted_ = false;
    bool launchOpensMedia_ = false;
    bool mainMenuInstalled_ = false;
    bool terminating_ = false;
    bool relaunchRequested_ = false;
    std::unique_ptr<MenuRouter> menuRouter_;
};
