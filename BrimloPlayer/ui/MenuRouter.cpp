/*
 * Builds a window's menu bar and connects its menus to whichever target answers their actions.
 * Items carry just an action name and values; attach makes an opening menu refresh its marks or
 * contents and then enable its items, and sends a triggered item to dispatch. Both validation and
 * dispatch go through targetFor, which prefers the active player to the application. No chosen
 * target is stored, so the answer follows the player that is active at that moment. The language
 * functions read and write the override that the language menu's marks show.
 */
#include "ui/MenuRouter.hpp"

#include "player/TimelineStyle.hpp"
#include "player/TurboGesture.hpp"
#include "support/LocalizedText.hpp"
#include "ui/MenuItem.hpp"
#include "ui/WindowMenuBar.hpp"

#include "platform/Languages.hpp"

#include <QKeySequence>
#include <QLayout>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace {

constexpr const char* kLanguagesKey = "AppleLanguages";

// Ctrl stands in for the Command key of the menus' key equivalents.
void setKey(QAction& item, char letter) {
    item.setShortcut(QKeySequence(QStringLiteral("Ctrl+") + QChar(QLatin1Char(letter)).toUpper()));
}

// A null identifier leaves the submenu unnamed, so refreshMenuState passes it to the active player
// like any menu it has no branch for.
QMenu* addSubmenu(QMenu& parent, const char* titleKey, const char* identifier) {
    QMenu* sub = parent.addMenu(QString::fromStdString(localizedText(titleKey)));
    if (identifier) menu_item::setIdentifier(*sub, identifier);
    return sub;
}

}  // namespace

const std::vector<std::string>& MenuRouter::supportedLanguages() {
    static const std::vector<std::string> codes = {"de", "en", "es", "fr", "id", "it", "ja", "ko", "nl",
                                                   "pl", "pt", "ru", "th", "tr", "vi", "zh-Hans", "zh-Hant"};
    return codes;
}

// The aspect and crop menus share these presets. A tag is the ratio times 1000, rounded: 16:9 is
// 1.7778 and becomes 1778. Tag 0 is kept for the default and none items, which are added
// separately.
const std::vector<MenuRouter::AspectPreset>& MenuRouter::aspectPresets() {
    static const std::vector<AspectPreset> presets = {
        {"1:1", 1000},  {"5:4", 1250},    {"4:3", 1333},    {"3:2", 1500},    {"16:10", 1600}, {"16:9", 1778},
        {"1.85:1", 1850}, {"2.21:1", 2210}, {"2.35:1", 2350}, {"2.39:1", 2390}, {"2.76:1", 2760},
    };
    return presets;
}

MenuRouter::MenuRouter(Environment environment) : env_(std::move(environment)) {}

platform::UserDefaults& MenuRouter::defaults() const {
    return env_.defaults ? *env_.defaults : platform::UserDefaults::standard();
}

std::shared_ptr<PlayerMenuTarget> MenuRouter::activePlayerViewController() const {
    return env_.activePlayerViewController ? env_.activePlayerViewController() : nullptr;
}

// autoenables is kept as a property for validateItems. Menus attached with false (language, turbo,
// timeline style, motion) are not validated on opening, so their choices are not greyed out there;
// dispatch still validates before it sends.
void MenuRouter::attach(QMenu& menu, bool autoenables) {
    menu.setProperty("qxAutoenables", autoenables);
    QPointer<QMenu> guarded(&menu);
    connect(&menu, &QMenu::aboutToShow, this, [this, guarded] {
        if (!guarded) return;
        // The refresh comes first so that validation sees the items as the refresh left them.
        refreshMenuState(*guarded);
        validateItems(*guarded);
    });
    // The parent test relies on QMenu::addAction making the menu the parent of the item it
    // creates, as happens in menu_item::add. An action created with another parent and then
    // inserted would be ignored here.
    connect(&menu, &QMenu::triggered, this, [this, guarded](QAction* item) {
        // Each menu hears its own items only: a submenu's item reaches its parent too.
        if (!guarded || !item || item->parent() != guarded.data()) return;
        // Items a player window made for itself are sent to it directly.
        if (item->property("qxTargeted").toBool()) return;
        if (!menu_item::action(*item).empty()) dispatch(*item);
    });
    // A key equivalent works whatever the last opening decided; the action
    // is validated again when it is sent.
    connect(&menu, &QMenu::aboutToHide, this, [guarded] {
        // Qt ignores the shortcut of a disabled action, so an item greyed out at this opening
        // would otherwise not answer its key until a later opening enabled it.
        if (!guarded) return;
        for (QAction* item : guarded->actions())
            if (!item->shortcut().isEmpty()) item->setEnabled(true);
    });
}

// The window, when given, owns the bar. attach only connects signals, so no mark or enabled state
// is worked out here; that waits until a menu opens. Each submenu needs its own attach, because a
// parent menu drops items that are not its own. The recent plays, audio and subtitle track menus
// start empty, and their refresh goes to the active player.
QMenuBar* MenuRouter::buildMainMenu(QWidget* window) {
    auto* bar = new QMenuBar(window);
    auto item = [](QMenu& menu, const char* titleKey, const char* action) {
        return menu_item::add(menu, localizedText(titleKey), action);
    };
    auto literal = [](QMenu& menu, const std::string& title, const char* action, std::int64_t tag) {
        QAction* a = menu_item::add(menu, title, action);
        menu_item::setTag(*a, tag);
        return a;
    };

    // Application menu.
    QMenu* app = bar->addMenu(QString::fromStdString(localizedText("app.displayName")));
    if (env_.softwareUpdatesConfigured) menu_item::setIdentifier(*app, "qx.appMenu");
    item(*app, "menu.about", "showAboutPanelAction");
    if (env_.softwareUpdatesConfigured) {
        item(*app, "menu.checkForUpdates", "checkForUpdatesAction");
        menu_item::setIdentifier(*item(*app, "menu.autoUpdate", "toggleAutoUpdateAction"), "qx.autoUpdate");
    }
    app->addSeparator();
    QMenu* language = addSubmenu(*app, "settings.language", "qx.language");
    // This item has no represented string, which the refresh reads as the choice for no override.
    item(*language, "settings.language.system", "languageAction");
    language->addSeparator();
    for (const std::string& code : supportedLanguages()) {
        QAction* a = menu_item::add(*language, languageName(code), "languageAction");
        menu_item::setRepresentedString(*a, code);
    }
    item(*app, "menu.defaultPlayer", "defaultPlayerAction");
    app->addSeparator();
    item(*app, "menu.clearHistory", "clearAllHistoryAction");
    item(*app, "menu.privacyPolicy", "privacyPolicyAction");
    app->addSeparator();
    setKey(*item(*app, "menu.quit", "terminate"), 'q');
    attach(*app, true);
    attach(*language, false);

    // File menu.
    QMenu* file = bar->addMenu(QString::fromStdString(localizedText("menu.file")));
    menu_item::setIdentifier(*file, "qx.fileMenu");
    setKey(*item(*file, "menu.open", "openDocumentAction"), 'o');
    QMenu* recents = addSubmenu(*file, "menu.recentPlays", "qx.recentPlays");
    file->addSeparator();
    setKey(*item(*file, "menu.closeWindow", "performClose"), 'w');
    attach(*file, true);
    attach(*recents, true);

    // Playback menu.
    QMenu* play = bar->addMenu(QString::fromStdString(localizedText("menu.play")));
    item(*play, "menu.play.pause", "togglePlayPauseAction");
    item(*play, "menu.play.forward5", "seekForwardAction");
    item(*play, "menu.play.backward5", "seekBackwardAction");
    item(*play, "menu.play.forward30", "seekForwardBigAction");
    item(*play, "menu.play.backward30", "seekBackwardBigAction");
    play->addSeparator();
    QMenu* turbo = addSubmenu(*play, "menu.turbo", "qx.turbo");
    menu_item::setIdentifier(*item(*turbo, "menu.turbo.enable", "toggleTurboAction"), "qx.turbo.enable");
    turbo->addSeparator();
    // The tag is the rate in hundredths, so 1.5 becomes 150. Rounding matters because a product
    // such as 1.15 * 100 falls just under 115 in floating point and would be cut to 114.
    for (double rate : QXTurboGesture::rateChoices)
        literal(*turbo, rateTitle(rate), "turboRateAction", std::llround(rate * 100));
    QMenu* style = addSubmenu(*play, "menu.timelineStyle", "qx.timelineStyle");
    // These tags must equal the numeric values of timelineStyleSetting's result, since the refresh
    // marks the item whose tag matches that number.
    menu_item::setTag(*item(*style, "menu.timelineStyle.starTrail", "timelineStyleAction"), 0);
    menu_item::setTag(*item(*style, "menu.timelineStyle.tide", "timelineStyleAction"), 1);
    menu_item::setTag(*item(*style, "menu.timelineStyle.classic", "timelineStyleAction"), 2);
    play->addSeparator();
    // Stays null without the full feature tier, hence the test before it is attached below.
    QMenu* motion = nullptr;
    if (env_.fullFeatureTier) {
        motion = addSubmenu(*play, "menu.motion", "qx.frameInterpolation");
        menu_item::setTag(*item(*motion, "menu.motion.off", "frameInterpolationAction"), 0);
        menu_item::setTag(*item(*motion, "menu.motion.double", "frameInterpolationAction"), 1);
        play->addSeparator();
    }
    QMenu* audio = addSubmenu(*play, "menu.audioTracks", "qx.audioTracks");
    play->addSeparator();
    setKey(*item(*play, "menu.mediaInfo", "mediaInfoAction"), 'i');
    attach(*play, true);
    attach(*turbo, false);
    attach(*style, false);
    if (motion) attach(*motion, false);
    attach(*audio, true);

    // Subtitles menu.
    QMenu* subs = bar->addMenu(QString::fromStdString(localizedText("menu.subtitles")));
    setKey(*item(*subs, "menu.loadSubtitle", "loadSubtitleAction"), 'l');
    subs->addSeparator();
    QMenu* tracks = addSubmenu(*subs, "menu.subtitleTracks", "qx.subtitleTracks");
    QMenu* scale = addSubmenu(*subs, "menu.subtitleScale", "qx.subtitleScale");
    for (int percent : {25, 50, 75}) literal(*scale, std::to_string(percent) + "%", "subtitleScaleAction", percent);
    menu_item::setTag(*item(*scale, "menu.subtitleScale.default", "subtitleScaleAction"), 100);
    for (int percent : {125, 150, 200}) literal(*scale, std::to_string(percent) + "%", "subtitleScaleAction", percent);
    if (env_.captionsMenuAvailable && env_.fullFeatureTier) {
        subs->addSeparator();
        item(*subs, "menu.captions.generateOrTranslate", "generateCaptionsAction");
    }
    attach(*subs, true);
    attach(*tracks, true);
    attach(*scale, true);

    // View menu.
    QMenu* view = bar->addMenu(QString::fromStdString(localizedText("menu.view")));
    setKey(*item(*view, "menu.toggleFullscreen", "toggleFullscreenAction"), 'f');
    QMenu* aspect = addSubmenu(*view, "menu.aspect", "qx.aspectMenu");
    menu_item::setTag(*item(*aspect, "menu.aspect.default", "forcedAspectAction"), 0);
    for (const AspectPreset& p : aspectPresets()) literal(*aspect, p.title, "forcedAspectAction", p.tag);
    QMenu* crop = addSubmenu(*view, "menu.crop", "qx.cropMenu");
    menu_item::setTag(*item(*crop, "menu.crop.none", "cropAspectAction"), 0);
    for (const AspectPreset& p : aspectPresets()) literal(*crop, p.title, "cropAspectAction", p.tag);
    QMenu* rotation = addSubmenu(*view, "menu.rotation", nullptr);
    for (int degrees : {0, 90, 180, 270})
        literal(*rotation, std::to_string(degrees) + "\xC2\xB0", "rotationAction", degrees);
    QMenu* mirror = addSubmenu(*view, "menu.mirror", nullptr);
    menu_item::setTag(*item(*mirror, "menu.mirror.none", "mirrorAction"), 0);
    menu_item::setTag(*item(*mirror, "menu.mirror.horizontal", "mirrorAction"), 1);
    menu_item::setTag(*item(*mirror, "menu.mirror.vertical", "mirrorAction"), 2);
    for (QMenu* m : {view, aspect, crop, rotation, mirror}) attach(*m, true);
    return bar;
}

// Menus with an identifier known here are settled from the defaults or the environment, with or
// without a player. Any other menu is left to the active player, and stays as it is when there is
// none.
void MenuRouter::refreshMenuState(QMenu& menu) {
    const std::string id = menu_item::identifier(menu);
    const auto items = menu.actions();
    if (id == "qx.fileMenu") {
        if (env_.warmOpenPanelLane) env_.warmOpenPanelLane(true);
    } else if (id == "qx.turbo") {
        const bool enabled = QXTurboGesture::enabledSetting(defaults());
        // A tag is turned back into a rate, 150 into 1.5, and compared within 0.001. Tags are
        // whole hundredths, so that margin absorbs floating-point error without matching a
        // neighbour. A stored rate that is not on offer leaves every rate unmarked.
        const double rate = QXTurboGesture::rateSetting(defaults());
        for (QAction* a : items) {
            if (a->isSeparator()) continue;
            if (menu_item::identifier(*a) == "qx.turbo.enable") menu_item::setState(*a, enabled);
            else menu_item::setState(*a, std::fabs(double(menu_item::tag(*a)) / 100.0 - rate) < 0.001);
        }
    } else if (id == "qx.timelineStyle") {
        const int index = static_cast<int>(timelineStyleSetting(defaults()));
        for (QAction* a : items)
            if (!a->isSeparator()) menu_item::setState(*a, menu_item::tag(*a) == index);
    } else if (id == "qx.language") {
        const std::optional<std::string> override = preferredLanguageOverride(defaults());
        for (QAction* a : items) {
            if (a->isSeparator()) continue;
            const auto code = menu_item::representedString(*a);
            // An item with a code is marked when the override equals it; the system item, without
            // a code, is marked when there is no override. So exactly one side applies: "fr" marks
            // French, nullopt marks the system choice.
            menu_item::setState(*a, code ? (override && *override == *code) : !override);
        }
    } else if (id == "qx.appMenu") {
        const bool automatic = env_.automaticUpdatesEnabled && env_.automaticUpdatesEnabled();
        for (QAction* a : items)
            if (menu_item::identifier(*a) == "qx.autoUpdate") menu_item::setState(*a, automatic);
    } else if (auto vc = activePlayerViewController()) {
        vc->populateDynamicMenus(menu);
    }
}

void MenuRouter::validateItems(QMenu& menu) {
    if (!menu.property("qxAutoenables").toBool()) return;
    for (QAction* a : menu.actions()) {
        // Submenu entries are skipped so that they can still be opened; their own items are
        // validated when they open.
        if (a->isSeparator() || a->menu()) continue;
        const std::string action = menu_item::action(*a);
        if (action.empty()) {
            a->setEnabled(false);
            continue;
        }
        MenuActionTarget* target = targetFor(action);
        a->setEnabled(target && target->validateMenuItem(*a));
    }
}

namespace {

// Counts menus, not items: the first matching item updates its whole menu and ends the search
// there, without looking into that menu's submenus. For "cropAspectAction" the View menu has no
// such item itself, so the search goes down to the crop menu and adds 1.
int updateHolding(QMenu& menu, const std::string& action, const std::function<void(QMenu&)>& update) {
    const auto items = menu.actions();
    for (QAction* a : items) {
        if (!a->isSeparator() && !a->menu() && menu_item::action(*a) == action) {
            update(menu);
            return 1;
        }
    }
    int updated = 0;
    for (QAction* a : items)
        if (QMenu* sub = a->menu()) updated += updateHolding(*sub, action, update);
    return updated;
}

}  // namespace

// Brings enabled states up to date without a menu being opened. A menu attached without
// autoenabling is counted too, although validateItems leaves it unchanged.
int MenuRouter::updateMenusHolding(QMenuBar& bar, const std::string& action) {
    int updated = 0;
    for (QAction* a : bar.actions())
        if (QMenu* menu = a->menu()) updated += updateHolding(*menu, action, [this](QMenu& m) { validateItems(m); });
    return updated;
}

// The player wins when both respond. If it then refuses to validate the item, the application is
// not asked instead.
MenuActionTarget* MenuRouter::targetFor(const std::string& action) const {
    if (auto vc = activePlayerViewController(); vc && vc->respondsToMenuAction(action)) return vc.get();
    if (env_.application && env_.application->respondsToMenuAction(action)) return env_.application;
    return nullptr;
}

void MenuRouter::dispatch(QAction& item) {
    const std::string action = menu_item::action(item);
    // The target is looked up now (the key window may have changed since the
    // menu was built) and kept alive while it acts.
    const std::shared_ptr<PlayerMenuTarget> keep = activePlayerViewController();
    MenuActionTarget* target = targetFor(action);
    if (!target) return;
    if (!target->validateMenuItem(item)) return;
    target->performMenuAction(action, item);
}

// ---- Interface language ----------------------------------------------------------

std::optional<std::string> MenuRouter::preferredLanguageOverride(const platform::UserDefaults& defaults) {
    // A missing or empty list means that the system's language is followed.
    const auto list = defaults.arrayForKey(kLanguagesKey);
    if (!list || list->empty()) return std::nullopt;
    // One entry that is not a string discards the whole list, which also makes the dereference of
    // asString() below valid.
    for (const auto& entry : *list)
        if (!entry.isString()) return std::nullopt;
    const std::string* first = list->front().asString();
    for (const std::string& code : supportedLanguages()) {
        // Only the first entry counts, and it must be an offered code or begin with one followed
        // by a hyphen: "en-US" gives "en" and "zh-Hant-TW" gives "zh-Hant", while "zh-TW" matches
        // nothing and gives nullopt.
        if (*first == code || first->rfind(code + "-", 0) == 0) return code;
    }
    return std::nullopt;
}

// Writes a list of one, the entry preferredLanguageOverride reads back. Without a code the key is
// removed, so that no override is found.
void MenuRouter::setLanguageOverride(const std::optional<std::string>& code, platform::UserDefaults& defaults) {
    if (code) defaults.set(kLanguagesKey, platform::DefaultsValue::Array{platform::DefaultsValue(*code)});
    else defaults.removeObjectForKey(kLanguagesKey);
}

std::optional<std::string> MenuRouter::effectiveLocalization(const std::optional<std::string>& code,
                                                             const std::vector<std::string>& systemLanguages) {
    // A given code replaces the system's languages entirely; if it matches nothing, they are not
    // tried after it.
    const std::vector<std::string> preferences = code ? std::vector<std::string>{*code} : systemLanguages;
    const std::string match = platform::matchLocalization(preferences, supportedLanguages());
    if (match.empty()) return std::nullopt;
    return match;
}

std::vector<std::string> MenuRouter::systemLanguages() {
    std::vector<std::string> out;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        // A variable that is set but empty counts as unset.
        if (!value || !*value) continue;
        const std::string code = platform::normalizeLanguageCode(value);
        // A value that normalises to nothing lets the next variable be tried, so the result holds
        // one code at most and may be empty.
        if (!code.empty()) {
            out.push_back(code);
            break;  // the first variable that is set decides, as the C library reads them
        }
    }
    return out;
}

std::string MenuRouter::languageName(const std::string& code) {
    // Each offered language in itself, the way its speakers name it in a list
    // of languages: a locale's own name would say "American English" or
    // "español de España", and one Chinese name would serve both scripts.
    static const std::map<std::string, std::string> kOwnNames = {
        {"de", "Deutsch"},
        {"en", "English"},
        {"es", "Espa\u00F1ol"},
        {"fr", "Fran\u00E7ais"},
        {"id", "Bahasa Indonesia"},
        {"it", "Italiano"},
        {"ja", "\u65E5\u672C\u8A9E"},
        {"ko", "\uD55C\uAD6D\uC5B4"},
        {"nl", "Nederlands"},
        {"pl", "Polski"},
        {"pt", "Portugu\u00EAs"},
        {"ru", "\u0420\u0443\u0441\u0441\u043A\u0438\u0439"},
        {"th", "\u0E44\u0E17\u0E22"},
        {"tr", "T\u00FCrk\u00E7e"},
        {"vi", "Ti\u1EBFng Vi\u1EC7t"},
        {"zh-Hans", "\u7B80\u4F53\u4E2D\u6587"},
        {"zh-Hant", "\u7E41\u9AD4\u4E2D\u6587"},
    };
    // The table covers every code in supportedLanguages(); what follows serves other codes.
    if (auto it = kOwnNames.find(code); it != kOwnNames.end()) return it->second;
    QString tag = QString::fromStdString(code);
    tag.replace('-', '_');
    const QLocale locale(tag);
    // QLocale falls back to the C locale for a tag it does not know, in which case the code itself
    // is the best name available.
    if (locale.language() == QLocale::C) return code;
    const QString name = locale.nativeLanguageName();
    if (name.isEmpty()) return code;
    // Many languages write their own name in lower case, so the first letter is raised by that
    // locale's rules to match the table: "svenska" becomes "Svenska".
    return (locale.toUpper(name.left(1)) + name.mid(1)).toStdString();
}

int MenuRouter::menuBarHeight(const QWidget* window) { return windowMenuBarHeight(window); }

std::string MenuRouter::rateTitle(double rate) {
    char buf[32];
    // Rounding to hundredths first lets 1.999 count as whole and print as "2" instead of "2.00".
    // The tests then choose the fewest decimals that lose nothing: 2 gives "2", 1.5 gives "1.5",
    // 1.25 gives "1.25". The 1e-9 margin absorbs floating-point error in the products.
    const double r = std::round(rate * 100) / 100;
    if (std::fabs(r - std::round(r)) < 1e-9) std::snprintf(buf, sizeof buf, "%.0f", r);
    else if (std::fabs(r * 10 - std::round(r * 10)) < 1e-9) std::snprintf(buf, sizeof buf, "%.1f", r);
    else std::snprintf(buf, sizeof buf, "%.2f", r);
    return std::string(buf) + "\xC3\x97";
}
