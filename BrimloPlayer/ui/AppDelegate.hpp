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

#include "ui/PlayerViewController.hpp"
#include "ui/PlayerWindowController.hpp"

#include "platform/Url.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QWidget;

class AppDelegate : public std::enable_shared_from_this<AppDelegate> {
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
    };

    static std::shared_ptr<AppDelegate> create(Dependencies dependencies);
    ~AppDelegate();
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

    const std::vector<std::shared_ptr<PlayerWindowController>>& windowControllers() const { return windowControllers_; }
    bool cliOpenIssued() const { return cliOpenIssued_; }
    bool didFinishLaunchingCompleted() const { return didFinishLaunchingCompleted_; }
    bool launchOpensMedia() const { return launchOpensMedia_; }
    bool mainMenuInstalled() const { return mainMenuInstalled_; }
    const std::vector<platform::Url>& pendingOpenURLs() const { return pendingOpenURLs_; }

    // The marker the recent-file warmer leaves while it reads; removed at quit.
    static constexpr const char* kWarmInFlightKey = "qx.warm.inFlight";
    // The cascade offset of a new window from the current one, in points.
    static constexpr int kCascadeOffset = 24;
    // The main menu waits this long when the launch opens media.
    static constexpr double kMenuDelayWithMediaSeconds = 0.3;

private:
    explicit AppDelegate(Dependencies dependencies);
    platform::UserDefaults& defaults() const;
    bool anyWindowVisible() const;
    void showWelcomeWindow(PlayerWindowController& controller, const char* milestone);
    static void showAndFocus(PlayerWindowController& controller);
    std::shared_ptr<PlayerViewController> windowWithSession(const std::string& path) const;

    Dependencies deps_;
    std::vector<std::shared_ptr<PlayerWindowController>> windowControllers_;
    std::vector<platform::Url> pendingOpenURLs_;
    bool cliOpenIssued_ = false;
    bool didFinishLaunchingCompleted_ = false;
    bool launchOpensMedia_ = false;
    bool mainMenuInstalled_ = false;
    bool terminating_ = false;
};
