// The application's main menu: five menus (application, File, Playback,
// Subtitles, View) on a menu bar in each player window, as desktops without a
// global menu place it. Items carry no target: an item's action goes to the
// key window's PlayerViewController when it responds to it, else to the
// application delegate. Before a menu opens the router refreshes the check
// marks of the settings menus (turbo, timeline style, language, automatic
// updates) itself, hands every other menu to the active player window
// (PlayerMenuTarget::populateDynamicMenus), then validates the items.
//
// The router also reads and writes the interface-language override
// ("AppleLanguages" in the application's defaults).
//
// Main thread only.
#pragma once

#include "ui/MenuActionTarget.hpp"
#include "ui/PlayerMenuTarget.hpp"

#include "platform/UserDefaults.hpp"

#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QMenu;
class QMenuBar;
class QWidget;

class MenuRouter : public QObject {
public:
    struct Environment {
        // The key window's controller, else the first window's; null without a window.
        std::function<std::shared_ptr<PlayerMenuTarget>()> activePlayerViewController;
        // The application delegate: the actions no player window takes.
        MenuActionTarget* application = nullptr;
        // The settings the check marks read; null: the standard user defaults.
        platform::UserDefaults* defaults = nullptr;
        // The open panel's warm-up lane (argument: include volumes); null: none.
        std::function<void(bool includeVolumes)> warmOpenPanelLane;
        // Update checks offered (the update framework is configured).
        bool softwareUpdatesConfigured = false;
        // Automatic update checks on; read when the application menu opens.
        std::function<bool()> automaticUpdatesEnabled;
        // The engine's full feature tier: the motion menu.
        bool fullFeatureTier = false;
        // The captions job item in the Subtitles menu.
        bool captionsMenuAvailable = false;
    };

    // The 17 interface languages, in menu order.
    static const std::vector<std::string>& supportedLanguages();
    // The aspect presets of the aspect and crop menus: title and ratio times 1000.
    struct AspectPreset {
        const char* title;
        int tag;
    };
    static const std::vector<AspectPreset>& aspectPresets();

    explicit MenuRouter(Environment environment);

    // A new menu bar for a window, with the five menus.
    QMenuBar* buildMainMenu(QWidget* window);
    // Check marks and dynamic content of a menu about to open, by its identifier.
    void refreshMenuState(QMenu& menu);
    // Enables each item of the menu by its target's validation (menus that are
    // not enabled automatically keep what refreshMenuState set).
    void validateItems(QMenu& menu);
    // Every menu of the bar, at any depth, that holds an item sending the
    // action among its own items is validated again (and not searched
    // further); other menus are searched through their submenus in item
    // order. Returns how many menus were validated.
    int updateMenusHolding(QMenuBar& bar, const std::string& action);
    // Sends an item's action to the first target that responds.
    void dispatch(QAction& item);
    // The target of an action: the active player window when it responds, else
    // the application; null when neither does.
    MenuActionTarget* targetFor(const std::string& action) const;
    std::shared_ptr<PlayerMenuTarget> activePlayerViewController() const;

    // The override chosen in the application: the first "AppleLanguages"
    // entry, matched to a supported code (equal, or the code followed by "-").
    static std::optional<std::string> preferredLanguageOverride(const platform::UserDefaults& defaults);
    // Writes ["code"], or removes the entry without a code.
    static void setLanguageOverride(const std::optional<std::string>& code, platform::UserDefaults& defaults);
    // The localization the interface uses with that override (none: the
    // system's languages) among the supported ones; none when none serves.
    static std::optional<std::string> effectiveLocalization(const std::optional<std::string>& code,
                                                            const std::vector<std::string>& systemLanguages);
    // The languages of the environment (LC_ALL, LC_MESSAGES, LANG), as codes.
    static std::vector<std::string> systemLanguages();
    // A language's name in its own language, capitalized; the code without one.
    static std::string languageName(const std::string& code);
    // The height of the window's menu bar (windowMenuBarHeight).
    static int menuBarHeight(const QWidget* window);
    // "2×", "2.5×", "2.25×".
    static std::string rateTitle(double rate);

private:
    platform::UserDefaults& defaults() const;
    void attach(QMenu& menu, bool autoenables);

    Environment env_;
};
