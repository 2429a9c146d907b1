// The application's own menu actions: the about box, the privacy summary,
// the update check and automatic updates (with a feed only),
// turbo on and off and its rate, the timeline style, the interface language
// with the offer to restart, clearing the history, and the window commands
// no player window answers (close, quit, the open panel without a window).
// Main thread.
#include "ui/AppDelegate.hpp"

#include "captions/CaptionTaskCenter.hpp"
#include "captions/CaptionsAvailability.hpp"
#include "player/TimelineStyle.hpp"
#include "player/TurboGesture.hpp"
#include "shell/SoftwareUpdate.hpp"
#include "support/LocalizedText.hpp"
#include "ui/AlertPresentation.hpp"
#include "ui/CaptionJobDialogs.hpp"
#include "ui/MenuItem.hpp"
#include "ui/PlayerFilePanels.hpp"

#include "platform/Bundle.hpp"
#include "platform/Log.hpp"
#include "platform/UserDefaults.hpp"

#include <QApplication>
#include <QMessageBox>

#include <set>

namespace {

// Both respondsToMenuAction() and validateMenuItem() consult this set. A new action needs an entry
// here and a branch in performMenuAction(), since a name found only here would be enabled and then
// do nothing.
const std::set<std::string>& applicationActions() {
    static const std::set<std::string> actions = {
        "showAboutPanelAction", "privacyPolicyAction",  "defaultPlayerAction",   "toggleTurboAction",
        "checkForUpdatesAction", "toggleAutoUpdateAction",
        "turboRateAction",      "timelineStyleAction",  "languageAction",        "clearAllHistoryAction",
        "generateCaptionsAction", "openDocumentAction", "performClose",          "terminate",
    };
    return actions;
}

QString text(const char* key) { return QString::fromStdString(localizedText(key)); }

}  // namespace

// An active window that is not a player window, such as an alert, matches nothing in the first
// loop and falls through to the visible windows. The result is null only when the list is empty,
// so callers must allow for that.
std::shared_ptr<PlayerViewController> AppDelegate::activePlayerViewController() const {
    QWidget* key = QApplication::activeWindow();
    if (key) {
        for (const auto& c : windowControllers_)
            if (c->window() == key) return c->playerVC().shared_from_this();
    }
    for (const auto& c : windowControllers_)
        if (c->window() && c->window()->isVisible()) return c->playerVC().shared_from_this();
    return windowControllers_.empty() ? nullptr : windowControllers_.front()->playerVC().shared_from_this();
}

bool AppDelegate::respondsToMenuAction(const std::string& action) const { return applicationActions().count(action) != 0; }

bool AppDelegate::validateMenuItem(QAction& item) {
    const std::string action = menu_item::action(item);
    // Tested before the general case because this action is in applicationActions() too and would
    // otherwise stay enabled with no job at work.
    if (action == kCaptionsAction) {
        // The application's item speaks of the queue as a whole; it opens the
        // dialog of the job at work, so it needs one.
        const CaptionTaskCenter& center = CaptionTaskCenter::shared();
        item.setText(QString::fromStdString(center.menuTitle(std::nullopt)));
        return captionsAvailable() && center.activeTask() != nullptr;
    }
    return respondsToMenuAction(action);
}

void AppDelegate::performMenuAction(const std::string& action, QAction& item) {
    if (action == "showAboutPanelAction") {
        std::string name = localizedText("app.displayName");
        // The bundle's product name, when present as a string, replaces the localized name.
        if (auto product = platform::Bundle::main().objectForInfoDictionaryKey("QXProductName"); product && product->isString())
            name = *product->asString();
        std::string message = name;
        const QString version = QCoreApplication::applicationVersion();
        if (!version.isEmpty()) message += "\n" + fillTextFormat(localizedText("welcome.versionFmt"), {version.toStdString()});
        presentAppAlert("menu.about", message, {"privacy.summary.ok"}, nullptr, false);
    } else if (action == "privacyPolicyAction") {
        const char* message =
            softwareUpdate().isUsageReportingEnabled() ? "privacy.updateUsage.message" : "privacy.summary.message";
        presentAppAlert("privacy.summary.title", localizedText(message), {"privacy.summary.ok"}, nullptr, false);
    } else if (action == "checkForUpdatesAction") {
        softwareUpdate().checkNow();
    } else if (action == "toggleAutoUpdateAction") {
        softwareUpdate().setAutomaticChecks(!softwareUpdate().automaticChecksEnabled());
    } else if (action == "defaultPlayerAction") {
        // The same format dialog as the welcome screen's link, over the window in front.
        if (auto vc = activePlayerViewController()) vc->welcomeHost().setDefault();
    } else if (action == "toggleTurboAction") {
        toggleTurbo();
    } else if (action == "turboRateAction") {
        // The item's tag is the rate in hundredths: tag 250 is stored as 2.5.
        defaults().set(QXTurboGesture::kRateKey, double(menu_item::tag(item)) / 100.0);
    } else if (action == "timelineStyleAction") {
        const std::int64_t tag = menu_item::tag(item);
        // Tag 1 gives tide and tag 2 classic; any other value, 0 included, falls back to
        // starTrail.
        const QXTimelineStyle style = tag == 1 ? QXTimelineStyle::tide : tag == 2 ? QXTimelineStyle::classic
                                                                                : QXTimelineStyle::starTrail;
        // Choosing the style already in force writes nothing to the defaults.
        if (style != timelineStyleSetting(defaults())) setTimelineStyleSetting(style, defaults());
    } else if (action == "languageAction") {
        languageAction(menu_item::representedString(item));
    } else if (action == "clearAllHistoryAction") {
        confirmClearHistory(activePlayerViewController());
    } else if (action == kCaptionsAction) {
        presentActiveCaptionJobDialog(activeWindow());
    } else if (action == "openDocumentAction") {
        // No player window took it: the first window comes back with its panel.
        if (windowControllers_.empty()) return;
        auto& first = *windowControllers_.front();
        if (!first.window()->isVisible()) first.reopenAndShow();
        first.playerVC().filePanels().presentOpenPanel();
    } else if (action == "performClose") {
        // Acts on whichever window of the application is active, which may be a dialog rather than
        // a player window; with none active nothing happens.
        if (QWidget* window = QApplication::activeWindow()) window->close();
    } else if (action == "terminate") {
        terminate();
    }
}

void AppDelegate::toggleTurbo() {
    // Read before the write, because the old value decides both what is stored and whether the
    // windows need telling: off to on returns early, on to off reaches every window.
    const bool wasOn = QXTurboGesture::enabledSetting(defaults());
    defaults().set(QXTurboGesture::kEnabledKey, !wasOn);
    if (!wasOn) return;
    // Off now: every window ends a turbo in progress.
    for (const auto& c : windowControllers_) c->playerVC().turboSettingTurnedOff();
}

// Stores the choice, then offers a restart only if the resulting language differs from the one now
// running. With "en" running because the system asks for it, picking "en" outright changes the
// stored override, but if effectiveLocalization() gives "en" again the method returns false
// without an alert.
bool AppDelegate::languageAction(const std::optional<std::string>& code) {
    const std::optional<std::string> current = MenuRouter::preferredLanguageOverride(defaults());
    if (code == current) return false;
    // Written before the question, so that answering "later" or closing the alert still keeps the
    // choice.
    MenuRouter::setLanguageOverride(code, defaults());
    const std::vector<std::string> system = deps_.systemLanguages ? deps_.systemLanguages() : MenuRouter::systemLanguages();
    const std::optional<std::string> chosen = MenuRouter::effectiveLocalization(code, system);
    const std::string running = platform::Bundle::main().localization();
    if (chosen && *chosen == running) return false;
    // No matching localization and no running one count as the same language, so no restart is
    // offered.
    if (!chosen && running.empty()) return false;
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    presentAppAlert("settings.language.restart.title", localizedText("settings.language.restart.message"),
                    {"settings.language.restart.now", "settings.language.restart.later"},
                    [weak](int button) {
                        auto self = weak.lock();
                        if (!self || button != 0) return;  // later: the language waits for the next launch
                        // Set before terminate() so the request is already recorded while the quit
                        // path runs.
                        self->relaunchRequested_ = true;
                        self->terminate();
                    },
                    false);
    return true;
}

// Only button 0 clears. The player is held weakly, so if it is destroyed while the question is
// open, nothing is cleared and the panels stay as they are.
void AppDelegate::confirmClearHistory(std::weak_ptr<PlayerViewController> target) {
    // The window to clear is fixed before the question is asked.
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    presentAppAlert("clearHistory.confirm.title", localizedText("clearHistory.confirm.message"),
                    {"clearHistory.confirm.ok", "clearHistory.confirm.cancel"},
                    [weak, target](int button) {
                        if (button != 0) return;
                        auto vc = target.lock();
                        if (!vc) return;
                        vc->clearAllHistory();
                        // Comes after the clear and reaches the panels of all windows; the clear
                        // itself does not depend on the delegate still existing.
                        if (auto self = weak.lock()) self->dismissOpenPanels();
                    },
                    true);
}

void AppDelegate::dismissOpenPanels() {
    for (const auto& c : windowControllers_) c->playerVC().filePanels().dismissOpenPanel();
}

bool AppDelegate::askToQuitDuringCaptions(const CaptionTaskCenter::DialogContent& content) {
    return runCaptionQuitAlert(content);
}

// Translates the button keys in order, so the index passed to answered matches the position in
// buttonKeys. The message must arrive already translated, while titleKey is looked up here.
void AppDelegate::presentAppAlert(const char* titleKey, const std::string& message, std::vector<const char*> buttonKeys,
                                  std::function<void(int button)> answered, bool warning) {
    std::vector<std::string> titles;
    for (const char* key : buttonKeys) titles.push_back(localizedText(key));
    const Alert alert = makeAlert(activeWindow(), warning ? QMessageBox::Warning : QMessageBox::Information, message,
                                  std::string(), titles);
    alert.box->setWindowTitle(text(titleKey));
    // The untranslated key names the box, so its object name is the same in every language.
    alert.box->setObjectName(QString::fromUtf8(titleKey));
    openAlert(alert, [answered = std::move(answered)](int button) {
        // A negative index means no button was chosen and is dropped here, so callbacks see only
        // real indexes. The about and privacy alerts pass a null callback.
        if (answered && button >= 0) answered(button);
    });
}
