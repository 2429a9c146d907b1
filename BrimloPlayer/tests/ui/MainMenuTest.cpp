// The main menu of the application with the fake engine: its shape on every
// player window (menus, items, actions, key equivalents, identifiers), the
// check marks of the settings menus, the application's own actions (turbo,
// timeline style, interface language with the restart offer, clearing the
// history), the reading of the language override, and which player items are
// enabled with and without a picture.
#include "ui/AppDelegate.hpp"

#include "captions/CaptionTaskCenter.hpp"
#include "captions/CaptionsAvailability.hpp"
#include "doubles/FakePlayerEngine.hpp"
#include "doubles/FakeWelcomeScreen.hpp"
#include "doubles/ScriptedDesktop.hpp"
#include "player/TimelineStyle.hpp"
#include "player/TurboGesture.hpp"
#include "recents/RecentPlays.hpp"
#include "recents/ResumeSaveQueue.hpp"
#include "shell/OpenPanelWarmer.hpp"
#include "support/LocalizedText.hpp"
#include "ui/MenuItem.hpp"
#include "ui/PlayerFilePanels.hpp"
#include "ui/QtTestSupport.hpp"

#include "brimlo/testing/Fixtures.hpp"
#include "platform/Bundle.hpp"
#include "platform/LocalizedFormat.hpp"
#include "platform/UserDefaults.hpp"
#include "platform/VirtualClock.hpp"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QDialog>
#include <QApplication>
#include <QCompleter>
#include <QFileDialog>
#include <QLayout>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <fstream>

namespace {

// Keeps the order of the bar, which the tests index: 0 is the application menu, 1 File, 2
// playback, 3 subtitles and 4 the view. Actions without a menu are skipped, so they do not shift
// these places.
std::vector<QMenu*> topMenus(QMenuBar& bar) {
    std::vector<QMenu*> out;
    for (QAction* a : bar.actions())
        if (a->menu()) out.push_back(a->menu());
    return out;
}

// The search goes through all descendants of the bar, so it finds submenus as well as top menus.
// Null means that no menu carries the identifier.
QMenu* menuWithId(QMenuBar& bar, const std::string& id) {
    for (QMenu* m : bar.findChildren<QMenu*>())
        if (menu_item::identifier(*m) == id) return m;
    return nullptr;
}

// Opens a menu as a click does: its states are made as it shows.
void opened(QMenu& menu) {
    // popup returns at once where exec would block the test. Hiding the menu afterwards keeps it
    // from catching the keys and clicks that follow, while the states made for the showing stay on
    // its items.
    menu.popup(QPoint(0, 0));
    waitUntil([&] { return menu.isVisible(); }, 2000);
    menu.hide();
}

// Returns the texts in menu order, so a comparison with a list of one also proves that nothing
// else is marked.
std::vector<std::string> checked(QMenu& menu) {
    std::vector<std::string> out;
    for (QAction* a : menu.actions())
        if (!a->isSeparator() && menu_item::state(*a)) out.push_back(a->text().toStdString());
    return out;
}

// Items of one kind share an action name and differ by tag, as the turbo rates do with 200 to 500,
// so both must match. Items without a value of their own have the tag 0, hence the default.
QAction* withAction(QMenu& menu, const std::string& action, std::int64_t tag = 0) {
    for (QAction* a : menu.actions())
        if (menu_item::action(*a) == action && menu_item::tag(*a) == tag) return a;
    return nullptr;
}

// The object name is the title's text key, which stays the same in any language. Asking for a
// visible box passes over one that was answered earlier and has not been deleted yet.
QMessageBox* alertNamed(const char* titleKey) {
    for (QWidget* w : QApplication::allWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->objectName() == titleKey && box->isVisible()) return box;
    return nullptr;
}

// Returns straight after the click, since the box may close and its list of buttons should not be
// walked any further. The failure is reached only when no button has the text.
void press(QMessageBox& box, const std::string& text) {
    for (QAbstractButton* b : box.buttons())
        if (b->text().toStdString() == text) return b->click();
    ADD_FAILURE() << "no button " << text;
}

// The fake engine, also noting the picture and subtitle values the menus hand it.
class RecordingEngine : public FakePlayerEngine {
public:
    using FakePlayerEngine::FakePlayerEngine;
    // std::to_string writes a double with six decimals, so 1.778 is noted as "aspect 1.778000",
    // and the expected strings have to be spelled that way.
    void setForcedAspect(double v) override { values.push_back("aspect " + std::to_string(v)); }
    void setCropAspect(double v) override { values.push_back("crop " + std::to_string(v)); }
    void setRotation(int v) override { values.push_back("rotation " + std::to_string(v)); }
    void setMirror(int v) override { values.push_back("mirror " + std::to_string(v)); }
    void setSubtitleScale(double v) override { values.push_back("subtitleScale " + std::to_string(v)); }
    void selectSubtitleTrackAtIndex(int v) override { values.push_back("subtitleTrack " + std::to_string(v)); }
    // One list for all the setters keeps their order and exposes a call too many: a test that
    // compares it with a single entry fails if the menu also touched something else.
    std::vector<std::string> values;
};

// Hands out recording engines in place of the plain fakes, and notes the views and engines in the
// lists that the base factory provides.
class RecordingFactory : public FakePlayerEngineFactory {
public:
    std::shared_ptr<PlayerEngine> initWithView(PlayerHostView& view) override {
        views.push_back(&view);
        made.push_back(std::make_shared<RecordingEngine>(view));
        return made.back();
    }
    // The cast holds because initWithView above creates nothing but RecordingEngine objects.
    RecordingEngine* recording() const { return static_cast<RecordingEngine*>(last()); }
    bool fullFeatureTier() const override { return full; }
    bool full = false;
};

// Launches the whole application delegate on virtual time, with its settings in a scratch file.
// Work that the delegate queues on the main executor waits until a test calls scheduler.runDue().
class MainMenuTest : public ::testing::Test {
protected:
    // The scratch folder is declared before the defaults and so exists when their path is taken
    // from it. Members are built in order of declaration, so these two must keep their places.
    explicit MainMenuTest(bool fullFeatureTier = false, std::shared_ptr<QXDefaultPlayer::Associations> desktop = nullptr)
        : defaults(scratch.path() / "defaults.json") {
        // Has to be set before the delegate launches, because the tier decides which menus exist.
        factory.full = fullFeatureTier;
        // Comes before the dependencies are filled in, since platform::mainExecutor() is read
        // there and should give this scheduler.
        scheduler.installAsMainExecutor();
        // The checkpoints belong to the process, not to the fixture. They are cleared here and
        // again at the end, so a position does not pass from one test to the next in either
        // direction.
        PlayerResumePositions::latestCheckpoints().clear();
        AppDelegate::Dependencies d;
        // The delegate receives plain pointers to the factory, the gate and the defaults. They are
        // members of this fixture, which must therefore outlive the delegate.
        d.window.engineFactory = &factory;
        d.window.mainExecutor = platform::mainExecutor();
        d.window.gate = &gate;
        d.window.defaultPlayerAssociations = std::move(desktop);
        // Each welcome screen is also kept in the list, so a test can read its state and call its
        // actions as the person would. The newest is at the back.
        d.window.makeWelcome = [this](QWidget*) {
            welcomes.push_back(std::make_shared<FakeWelcomeScreen>());
            return welcomes.back();
        };
        d.defaults = &defaults;
        // Quitting and relaunching are only counted, so a test can trigger them without ending the
        // test program.
        d.quitEventLoop = [this] { ++quits; };
        d.relaunchAfterQuit = [this] { ++relaunches; };
        // The list is read at the time of the call, so a change to the member takes effect without
        // a new delegate.
        d.systemLanguages = [this] { return systemLanguages; };
        delegate = AppDelegate::create(std::move(d));
        // The two launch steps run in the order in which an application start makes them. The
        // queued work is then run, so a test begins with a finished first window.
        delegate->applicationWillFinishLaunching();
        delegate->applicationDidFinishLaunching();
        scheduler.runDue();
    }
    // The order matters. The delegate goes while the members it points to are still alive, then
    // the save queue is waited for, so no save is left running when the defaults and their folder
    // are removed.
    ~MainMenuTest() override {
        // topLevelWidgets returns a copy of the list and deleteLater does not delete at once, so
        // the pointers stay valid for the whole loop.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<QMessageBox*>(w)) w->deleteLater();
        delegate.reset();
        resumeSaveQueue()->sync([] {});
        drainEvents();
        PlayerResumePositions::latestCheckpoints().clear();
    }
    // The bar is taken from the window's layout, where it was set as the menu bar. A window index
    // out of range throws instead of reading past the end.
    QMenuBar& bar(std::size_t window = 0) {
        QLayout* layout = delegate->windowControllers().at(window)->window()->layout();
        return *qobject_cast<QMenuBar*>(layout->menuBar());
    }
    PlayerViewController& vc(std::size_t i = 0) { return delegate->windowControllers().at(i)->playerVC(); }

    brimlo::testing::ScratchDir scratch;
    platform::UserDefaults defaults;
    platform::ManualScheduler scheduler;
    RecordingFactory factory;
    PlaybackIOGate gate;
    std::vector<std::shared_ptr<FakeWelcomeScreen>> welcomes;
    std::shared_ptr<AppDelegate> delegate;
    std::vector<std::string> systemLanguages{"en"};
    int quits = 0;
    int relaunches = 0;
};

// The window of the launch takes the first file and the second file gets a window of its own, so
// two opens give two windows. Both must have a complete set of menus.
TEST_F(MainMenuTest, EveryWindowCarriesTheFiveMenusWithTheirItemsKeysAndIdentifiers) {
    ASSERT_TRUE(delegate->mainMenuInstalled());
    delegate->applicationOpenURLs({platform::Url::fileURL("/m/a.mkv")});
    delegate->applicationOpenURLs({platform::Url::fileURL("/m/b.mkv")});
    ASSERT_EQ(delegate->windowControllers().size(), 2u);
    for (std::size_t w = 0; w < 2; ++w) {
        const auto menus = topMenus(bar(w));
        ASSERT_EQ(menus.size(), 5u) << "window " << w;
        EXPECT_TRUE(menu_item::identifier(*menus[0]).empty()) << "no updates here: the application menu has no identifier";
        EXPECT_EQ(menu_item::identifier(*menus[1]), "qx.fileMenu");
        // Updates come from the package manager: no item anywhere offers them.
        const QString check = QString::fromStdString(localizedText("menu.checkForUpdates"));
        const QString automatic = QString::fromStdString(localizedText("menu.autoUpdate"));
        // The search includes submenus, so an update item could not hide one level down. Both the
        // action names and the visible texts are checked, as an item could have one without the
        // other.
        for (QMenu* m : bar(w).findChildren<QMenu*>())
            for (QAction* a : m->actions()) {
                const std::string action = menu_item::action(*a);
                EXPECT_NE(action, "checkForUpdatesAction") << "window " << w;
                EXPECT_NE(action, "toggleAutoUpdateAction") << "window " << w;
                EXPECT_NE(a->text(), check) << "window " << w;
                EXPECT_NE(a->text(), automatic) << "window " << w;
            }
    }
    QMenuBar& b = bar();
    const auto menus = topMenus(b);
    // menu, action, tag, key
    struct Row {
        int menu;
        const char* action;
        std::int64_t tag;
        const char* key;
    };
    // The empty keys are compared too. An item such as togglePlayPauseAction must have no shortcut
    // in the menu, or this table fails.
    const std::vector<Row> rows = {
        {0, "showAboutPanelAction", 0, ""},     {0, "defaultPlayerAction", 0, ""},
        {0, "clearAllHistoryAction", 0, ""},    {0, "privacyPolicyAction", 0, ""},
        {0, "terminate", 0, "Ctrl+Q"},          {1, "openDocumentAction", 0, "Ctrl+O"},
        {1, "performClose", 0, "Ctrl+W"},       {2, "togglePlayPauseAction", 0, ""},
        {2, "seekForwardAction", 0, ""},        {2, "seekBackwardAction", 0, ""},
        {2, "seekForwardBigAction", 0, ""},     {2, "seekBackwardBigAction", 0, ""},
        {2, "mediaInfoAction", 0, "Ctrl+I"},    {3, "loadSubtitleAction", 0, "Ctrl+L"},
        {4, "toggleFullscreenAction", 0, "Ctrl+F"},
    };
    for (const Row& r : rows) {
        QAction* item = withAction(*menus[r.menu], r.action, r.tag);
        ASSERT_NE(item, nullptr) << r.action;
        EXPECT_EQ(item->shortcut().toString().toStdString(), r.key) << r.action;
    }
    // Submenus by identifier, with their items' actions and tags in order.
    struct Sub {
        const char* id;
        const char* action;
        std::vector<std::int64_t> tags;
    };
    // The tags carry the values as whole numbers: turbo rates and subtitle scales in hundredths,
    // so 300 is 3 times, and picture shapes in thousandths, so 1778 is 1.778. The tag 0 in the two
    // shape menus stands for the picture's own shape.
    const std::vector<Sub> subs = {
        {"qx.turbo", "turboRateAction", {200, 300, 400, 500}},
        {"qx.timelineStyle", "timelineStyleAction", {0, 1, 2}},
        {"qx.subtitleScale", "subtitleScaleAction", {25, 50, 75, 100, 125, 150, 200}},
        {"qx.aspectMenu", "forcedAspectAction", {0, 1000, 1250, 1333, 1500, 1600, 1778, 1850, 2210, 2350, 2390, 2760}},
        {"qx.cropMenu", "cropAspectAction", {0, 1000, 1250, 1333, 1500, 1600, 1778, 1850, 2210, 2350, 2390, 2760}},
    };
    for (const Sub& s : subs) {
        QMenu* m = menuWithId(b, s.id);
        ASSERT_NE(m, nullptr) << s.id;
        std::vector<std::int64_t> tags;
        // Items with another action are left out, such as the switch that turns turbo on and off,
        // so the list holds the choices alone and in their order.
        for (QAction* a : m->actions())
            if (menu_item::action(*a) == s.action) tags.push_back(menu_item::tag(*a));
        EXPECT_EQ(tags, s.tags) << s.id;
    }
    EXPECT_EQ(menuWithId(b, "qx.frameInterpolation"), nullptr) << "without the full feature tier there is no motion menu";
    EXPECT_NE(menuWithId(b, "qx.recentPlays"), nullptr);
    EXPECT_NE(menuWithId(b, "qx.audioTracks"), nullptr);
    EXPECT_NE(menuWithId(b, "qx.subtitleTracks"), nullptr);
    QMenu* language = menuWithId(b, "qx.language");
    ASSERT_NE(language, nullptr);
    EXPECT_EQ(language->actions().size(), 19) << "system, separator, 17 languages";
    // Each language is named in itself, as its speakers look for it.
    std::vector<std::string> names;
    // Starts at 2 to pass over the system item and the separator.
    for (int i = 2; i < language->actions().size(); ++i) names.push_back(language->actions()[i]->text().toStdString());
    // The order is that of the language codes, from de to zh-Hant, not of the names. Other tests
    // rely on the places that follow from it: German is action 2 and Portuguese, the eleventh
    // language, is action 12.
    const std::vector<std::string> ownNames = {
        "Deutsch", "English", "Espa\u00F1ol", "Fran\u00E7ais", "Bahasa Indonesia", "Italiano",
        "\u65E5\u672C\u8A9E", "\uD55C\uAD6D\uC5B4", "Nederlands", "Polski", "Portugu\u00EAs",
        "\u0420\u0443\u0441\u0441\u043A\u0438\u0439", "\u0E44\u0E17\u0E22", "T\u00FCrk\u00E7e",
        "Ti\u1EBFng Vi\u1EC7t", "\u7B80\u4F53\u4E2D\u6587", "\u7E41\u9AD4\u4E2D\u6587"};
    EXPECT_EQ(names, ownNames);
    EXPECT_EQ(menu_item::representedString(*language->actions()[18]), std::optional<std::string>("zh-Hant"));
    // The turbo rates read as multiples.
    EXPECT_EQ(withAction(*menuWithId(b, "qx.turbo"), "turboRateAction", 300)->text().toStdString(), "3\xC3\x97");
}

// The marks are worked out as a menu shows, so after each change of a setting the menu is opened
// again before it is read.
TEST_F(MainMenuTest, TheSettingsMenusMarkWhatTheSettingsHold) {
    QMenuBar& b = bar();
    defaults.set(QXTurboGesture::kRateKey, 3.0);
    opened(*menuWithId(b, "qx.turbo"));
    EXPECT_EQ(checked(*menuWithId(b, "qx.turbo")), (std::vector<std::string>{localizedText("menu.turbo.enable"), "3\xC3\x97"}));
    // Turning turbo off removes the mark of the switch but not that of the rate, so the chosen
    // rate is still there when turbo comes back.
    defaults.set(QXTurboGesture::kEnabledKey, false);
    opened(*menuWithId(b, "qx.turbo"));
    EXPECT_EQ(checked(*menuWithId(b, "qx.turbo")), std::vector<std::string>{"3\xC3\x97"});

    // A stored value that names no style is read as the star trail style, so the menu still has
    // exactly one mark.
    defaults.set(kTimelineStyleKey, "nothing we know");
    opened(*menuWithId(b, "qx.timelineStyle"));
    EXPECT_EQ(checked(*menuWithId(b, "qx.timelineStyle")), std::vector<std::string>{localizedText("menu.timelineStyle.starTrail")});

    QMenu& language = *menuWithId(b, "qx.language");
    opened(language);
    EXPECT_EQ(checked(language), std::vector<std::string>{localizedText("settings.language.system")});
    // The stored code has a region and the menu's item has none: "pt-BR" has to mark the item that
    // stands for "pt".
    defaults.set("AppleLanguages", platform::DefaultsValue::Array{"pt-BR"});
    opened(language);
    ASSERT_EQ(checked(language).size(), 1u);
    EXPECT_EQ(menu_item::representedString(*language.actions()[12]), std::optional<std::string>("pt"));
    EXPECT_TRUE(menu_item::state(*language.actions()[12]));
}

// The override is what is stored under AppleLanguages, reduced to a code the player has. No value
// means that the system decides.
TEST_F(MainMenuTest, TheLanguageOverrideReadsTheFirstEntryAsASupportedCode) {
    using Array = platform::DefaultsValue::Array;
    struct Case {
        std::optional<Array> stored;
        std::optional<std::string> want;
    };
    // Only the first entry is used, so "en" before "de" gives "en". A region is dropped where the
    // rest is a known code, as with "zh-Hant-TW", but "zh-HK" names no script and gives nothing.
    // An entry that is not text spoils the whole array: "de" followed by 3 gives nothing although
    // "de" comes first.
    const std::vector<Case> cases = {
        {Array{"pt-BR"}, "pt"},      {Array{"zh-Hant-TW"}, "zh-Hant"}, {Array{"zh-HK"}, std::nullopt},
        {Array{}, std::nullopt},     {Array{"en", "de"}, "en"},        {Array{"de", 3}, std::nullopt},
        {std::nullopt, std::nullopt}, {Array{"zh-Hans"}, "zh-Hans"},
    };
    for (const Case& c : cases) {
        // The cases share one store, so a case without a value has to remove the key, or it would
        // read what the case before it wrote.
        if (c.stored) defaults.set("AppleLanguages", *c.stored);
        else defaults.removeObjectForKey("AppleLanguages");
        EXPECT_EQ(MenuRouter::preferredLanguageOverride(defaults), c.want);
    }
    // An override wins over the system's list. Without one the list is matched by the same rule,
    // so "pt-BR" gives "pt", and an empty list gives no language.
    EXPECT_EQ(MenuRouter::effectiveLocalization(std::nullopt, {"pt-BR", "en"}), std::optional<std::string>("pt"));
    EXPECT_EQ(MenuRouter::effectiveLocalization(std::nullopt, {}), std::nullopt);
    EXPECT_EQ(MenuRouter::effectiveLocalization(std::string("ja"), {"en"}), std::optional<std::string>("ja"));
}

TEST_F(MainMenuTest, ApplicationItemsChangeTheirSettings) {
    QMenuBar& b = bar();
    struct Row {
        const char* menu;
        const char* action;
        std::int64_t tag;
        // Called after the item is triggered, so it sees the setting as the item left it.
        std::function<bool()> effect;
    };
    // The rows build on each other and must keep their order. The first toggle turns turbo off and
    // the second turns it on again. The star trail style comes last because it is also what an
    // empty store gives, so choosing it is a visible change only after another style.
    const std::vector<Row> rows = {
        {"qx.turbo", "turboRateAction", 400, [&] { return QXTurboGesture::rateSetting(defaults) == 4.0; }},
        {"qx.turbo", "toggleTurboAction", 0, [&] { return !QXTurboGesture::enabledSetting(defaults); }},
        {"qx.turbo", "toggleTurboAction", 0, [&] { return QXTurboGesture::enabledSetting(defaults); }},
        {"qx.timelineStyle", "timelineStyleAction", 1, [&] { return timelineStyleSetting(defaults) == QXTimelineStyle::tide; }},
        {"qx.timelineStyle", "timelineStyleAction", 2, [&] { return timelineStyleSetting(defaults) == QXTimelineStyle::classic; }},
        {"qx.timelineStyle", "timelineStyleAction", 0, [&] { return timelineStyleSetting(defaults) == QXTimelineStyle::starTrail; }},
    };
    for (const Row& r : rows) {
        QMenu& m = *menuWithId(b, r.menu);
        opened(m);
        QAction* item = withAction(m, r.action, r.tag);
        ASSERT_NE(item, nullptr) << r.action << " " << r.tag;
        EXPECT_TRUE(item->isEnabled());
        item->trigger();
        EXPECT_TRUE(r.effect()) << r.action << " " << r.tag;
    }
}

// languageAction returns true when the new choice would show another language than the running
// one, which is when a restart is offered. The choice is stored in either case.
TEST_F(MainMenuTest, ALanguageThatChangesTheInterfaceOffersARestart) {
    const std::string running = platform::Bundle::main().localization();
    ASSERT_EQ(running, "en") << "the tests run in English";
    // English while the system is English: stored, nothing to restart for.
    EXPECT_FALSE(delegate->languageAction(std::string("en")));
    EXPECT_EQ(MenuRouter::preferredLanguageOverride(defaults), std::optional<std::string>("en"));
    // The same choice again does nothing.
    EXPECT_FALSE(delegate->languageAction(std::string("en")));

    QMenu& language = *menuWithId(bar(), "qx.language");
    opened(language);
    language.actions()[2]->trigger();  // Deutsch
    // Stored as soon as the item is chosen, before the box is answered. Choosing to restart later
    // therefore keeps German for the next start.
    EXPECT_EQ(MenuRouter::preferredLanguageOverride(defaults), std::optional<std::string>("de"));
    QMessageBox* box = nullptr;
    // The box appears some time after the choice, so the wait both looks for it and keeps the
    // pointer it finds.
    ASSERT_TRUE(waitUntil([&] { return (box = alertNamed("settings.language.restart.title")) != nullptr; }, 2000));
    press(*box, localizedText("settings.language.restart.later"));
    drainEvents();
    EXPECT_EQ(quits, 0);

    // Back to the system's language (English): the running one, no offer.
    EXPECT_FALSE(delegate->languageAction(std::nullopt));
    // Choosing the system's language removes the key instead of storing a code, so the player
    // follows the system if that changes.
    EXPECT_FALSE(defaults.objectForKey("AppleLanguages").has_value());

    EXPECT_TRUE(delegate->languageAction(std::string("fr")));
    ASSERT_TRUE(waitUntil([&] { return (box = alertNamed("settings.language.restart.title")) != nullptr; }, 2000));
    press(*box, localizedText("settings.language.restart.now"));
    // Restarting is a relaunch request together with a normal quit, one of each.
    EXPECT_EQ(relaunches, 1);
    EXPECT_EQ(quits, 1);
}

// Goes through the question twice, first with Cancel and then with OK, on a history of one entry,
// a stored position and an open panel.
TEST_F(MainMenuTest, ClearingTheHistoryAsksFirstAndClosesTheOpenPanel) {
    RecentPlay play;
    play.path = "/m/a.mkv";
    play.title = "a.mkv";
    RecentPlays::saveEntries({play}, defaults);
    RecentPlays::storeResumePosition("/m/a.mkv", 50, 100, defaults);
    delegate->windowControllers()[0]->window()->show();
    vc().filePanels().presentOpenPanel();
    // The panel is not shown within the call but queued on the main executor, so it is not there
    // until the due work has run.
    scheduler.runDue();
    ASSERT_TRUE(vc().filePanels().openPanel() && vc().filePanels().openPanel()->isVisible());

    QMenu& app = *topMenus(bar())[0];
    opened(app);
    withAction(app, "clearAllHistoryAction")->trigger();
    QMessageBox* box = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (box = alertNamed("clearHistory.confirm.title")) != nullptr; }, 2000));
    press(*box, localizedText("clearHistory.confirm.cancel"));
    EXPECT_EQ(RecentPlays::loadEntries(defaults).size(), 1u) << "cancel changes nothing";

    opened(app);
    withAction(app, "clearAllHistoryAction")->trigger();
    ASSERT_TRUE(waitUntil([&] { return (box = alertNamed("clearHistory.confirm.title")) != nullptr; }, 2000));
    press(*box, localizedText("clearHistory.confirm.ok"));
    // The clearing has to pass through the save queue. Waiting for the queue makes sure that the
    // checks below read the store after it.
    resumeSaveQueue()->sync([] {});
    EXPECT_TRUE(RecentPlays::loadEntries(defaults).empty());
    // The resume position has a key of its own beside the list of entries, so an empty list alone
    // would not prove that it is gone.
    EXPECT_FALSE(defaults.objectForKey(RecentPlays::positionKey("/m/a.mkv")).has_value());
    EXPECT_EQ(vc().filePanels().openPanel(), nullptr) << "the panel went with the history; the next request builds a new one";
}

// The welcome screen has no panel or alert of its own. Its actions lead to the same ones as the
// menu, which is why this test looks for the same box and the same panel.
TEST_F(MainMenuTest, TheWelcomeScreensOpenAndClearLinkGoThroughTheWindow) {
    // Written before the panel is built, since the panel takes its starting folder from here.
    defaults.set(kOpenPanelLastFolderKey, scratch.path().string());
    delegate->windowControllers()[0]->window()->show();
    vc().showWelcome();
    ASSERT_FALSE(welcomes.empty());
    FakeWelcomeScreen& welcome = *welcomes.back();

    // Open: the window's own panel, in the folder it remembers.
    ASSERT_TRUE(welcome.actions.openFile);
    welcome.actions.openFile();
    scheduler.runDue();
    ASSERT_TRUE(vc().filePanels().openPanel() && vc().filePanels().openPanel()->isVisible());
    EXPECT_EQ(vc().filePanels().openPanel()->directory().absolutePath().toStdString(), scratch.path().string());

    // The link asks as the menu does, and clears the remembered folder with the history.
    ASSERT_TRUE(welcome.actions.clearHistory);
    welcome.actions.clearHistory();
    QMessageBox* box = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (box = alertNamed("clearHistory.confirm.title")) != nullptr; }, 2000));
    press(*box, localizedText("clearHistory.confirm.ok"));
    resumeSaveQueue()->sync([] {});
    EXPECT_FALSE(defaults.objectForKey(kOpenPanelLastFolderKey).has_value());
    EXPECT_EQ(vc().filePanels().openPanel(), nullptr);
}

// A name typed into the open panel brings up its completion list; Return opens
// the file, and the list goes with the panel instead of holding every key and
// click of the program.
TEST_F(MainMenuTest, ANameTypedIntoTheOpenPanelLeavesNoCompletionListBehind) {
    // Both names start with the typed "alp", which gives exactly two completions. The wait for a
    // count of 2 also shows that the folder has been read.
    for (const char* name : {"alpha.mkv", "alpine.mkv"}) std::ofstream(scratch.path() / name) << "x";
    defaults.set(kOpenPanelLastFolderKey, scratch.path().string());
    QWidget* window = delegate->windowControllers()[0]->window();
    window->show();
    vc().filePanels().presentOpenPanel();
    scheduler.runDue();
    QFileDialog* panel = vc().filePanels().openPanel();
    ASSERT_TRUE(panel && panel->isVisible());
    auto* name = panel->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_TRUE(name);
    // The test display has no window manager to rely on, so the panel is made active by hand
    // before the field can take the focus.
    QApplication::setActiveWindow(panel);
    name->setFocus();
    QTest::keyClicks(name, "alp");
    // The list as a desktop shows it while typing (this test display does not pop it up by itself).
    ASSERT_TRUE(name->completer());
    ASSERT_TRUE(waitUntil([&] { return name->completer()->completionCount() == 2; }, 5000));
    name->completer()->complete();
    ASSERT_TRUE(waitUntil([&] { return QApplication::activePopupWidget() != nullptr; }, 5000))
        << "the completion list shows";
    // Completes the typed "alp" to "alpha.mkv" while the list is open, which leaves a single
    // match.
    QTest::keyClicks(name, "ha.mkv");
    QTest::keyClick(panel, Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return !panel->isVisible(); }, 2000));
    // A condition that is never met just lets events run for 100 ms. A list that came back after
    // the panel closed would then be caught by the next check.
    waitUntil([] { return false; }, 100);
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
    // The window of the launch has the first engine, which must have received the full path and
    // not just the typed name.
    EXPECT_EQ(factory.made.at(0)->filePath, std::optional<std::string>((scratch.path() / "alpha.mkv").string())) << "the typed file opens";
}

TEST_F(MainMenuTest, PictureItemsNeedAPictureAndEveryOtherPlayerItemIsEnabled) {
    QMenuBar& b = bar();
    // Opens the menu first because whether an item is enabled is worked out at that moment.
    // Separators are left out, as one could share the tag 0 with a real item.
    auto enabled = [&](const char* id, std::int64_t tag) {
        QMenu& m = *menuWithId(b, id);
        opened(m);
        for (QAction* a : m.actions())
            if (menu_item::tag(*a) == tag && !a->isSeparator()) return a->isEnabled();
        ADD_FAILURE() << id << " " << tag;
        return false;
    };
    // No file: the picture items are off, the others on.
    EXPECT_FALSE(enabled("qx.aspectMenu", 1778));
    EXPECT_FALSE(enabled("qx.cropMenu", 0));
    EXPECT_TRUE(enabled("qx.subtitleScale", 150));

    delegate->applicationOpenURLs({platform::Url::fileURL("/m/song.mp3")});
    FakePlayerEngine& core = *factory.last();
    // A sound file that is playing counts as media but has no picture, which keeps the shape items
    // off.
    core.audioOnlyValue = true;
    core.report(PlayerEngineState::playing);
    ASSERT_TRUE(vc().hasMediaSession());
    EXPECT_FALSE(enabled("qx.aspectMenu", 1778)) << "audio only";

    // Changing the engine's answer is enough. The next opening of the menu asks again, with no new
    // file and no further report.
    core.audioOnlyValue = false;
    EXPECT_TRUE(enabled("qx.aspectMenu", 1778));
    EXPECT_TRUE(enabled("qx.cropMenu", 2350));
    // Choosing stores the tag that the next opening marks.
    withAction(*menuWithId(b, "qx.cropMenu"), "cropAspectAction", 2350)->trigger();
    // The tag is kept as it is, 2350, and the menu's text for it is "2.35:1".
    EXPECT_EQ(vc().currentCropTag(), 2350);
    opened(*menuWithId(b, "qx.cropMenu"));
    EXPECT_EQ(checked(*menuWithId(b, "qx.cropMenu")), std::vector<std::string>{"2.35:1"});
    // A new file starts with the picture's own shape again.
    vc().open(platform::Url::fileURL("/m/other.mkv"));
    // The crop belongs to the file and not to the settings, so opening another file puts it back
    // to 0.
    EXPECT_EQ(vc().currentCropTag(), 0);
}

TEST_F(MainMenuTest, PictureAndSubtitleItemsHandTheEngineTheirValues) {
    delegate->applicationOpenURLs({platform::Url::fileURL("/m/film.mkv")});
    RecordingEngine& core = *factory.recording();
    core.report(PlayerEngineState::playing);
    // Opening a file may hand the engine values of its own, so the list is emptied before the
    // menus are tried.
    core.values.clear();
    QMenuBar& b = bar();
    QMenu* view = topMenus(b)[4];
    QMenu* rotation = nullptr;
    QMenu* mirror = nullptr;
    // The rotation and mirror menus are recognised by the action of their first item. Empty
    // submenus are passed over, because asking for their first item would read past the end.
    for (QAction* a : view->actions()) {
        if (a->menu() && !a->menu()->actions().isEmpty()) {
            const std::string action = menu_item::action(*a->menu()->actions()[0]);
            if (action == "rotationAction") rotation = a->menu();
            if (action == "mirrorAction") mirror = a->menu();
        }
    }
    ASSERT_TRUE(rotation && mirror);
    struct Row {
        QMenu* menu;
        std::int64_t tag;
        std::string value;
    };
    // Shapes are divided by 1000 and subtitle scales by 100, so 2390 arrives as 2.39 and 75 as
    // 0.75. Rotation and mirror values are passed on unchanged. The rows with 0 show that going
    // back to the default also reaches the engine.
    const std::vector<Row> rows = {
        {menuWithId(b, "qx.aspectMenu"), 1778, "aspect 1.778000"},  {menuWithId(b, "qx.aspectMenu"), 0, "aspect 0.000000"},
        {menuWithId(b, "qx.cropMenu"), 2390, "crop 2.390000"},      {menuWithId(b, "qx.cropMenu"), 1333, "crop 1.333000"},
        {rotation, 90, "rotation 90"},                              {rotation, 270, "rotation 270"},
        {mirror, 2, "mirror 2"},                                    {mirror, 0, "mirror 0"},
        {menuWithId(b, "qx.subtitleScale"), 75, "subtitleScale 0.750000"},
        {menuWithId(b, "qx.subtitleScale"), 200, "subtitleScale 2.000000"},
    };
    for (const Row& r : rows) {
        opened(*r.menu);
        QAction* item = nullptr;
        for (QAction* a : r.menu->actions())
            if (!a->isSeparator() && menu_item::tag(*a) == r.tag) item = a;
        ASSERT_NE(item, nullptr) << r.value;
        EXPECT_TRUE(item->isEnabled()) << r.value;
        // Emptied after the menu was opened and just before the trigger, so the one expected entry
        // comes from the choice itself.
        core.values.clear();
        item->trigger();
        EXPECT_EQ(core.values, std::vector<std::string>{r.value});
    }
    // The subtitle menu's "off" item: the person's choice, handed to the engine.
    QMenu& subtitles = *menuWithId(b, "qx.subtitleTracks");
    opened(subtitles);
    core.values.clear();
    subtitles.actions()[0]->trigger();
    // Turning subtitles off is track -1 for the engine. It also counts as the person's own choice
    // and cancels a subtitle load still under way, which could otherwise switch subtitles on
    // again.
    EXPECT_EQ(core.values, std::vector<std::string>{"subtitleTrack -1"});
    EXPECT_TRUE(vc().subtitleFiles().userTouchedSelection());
    EXPECT_EQ(core.count("cancelPendingSubtitleLoad"), 1);
}

// A shortcut of a disabled action does not fire, so states left behind by an opened and closed
// menu could silence its keys.
TEST_F(MainMenuTest, KeyEquivalentsWorkWithoutOpeningTheMenus) {
    PlayerWindow& window = *delegate->windowControllers()[0]->window();
    window.show();
    window.activateWindow();
    // Qt gives window shortcuts to the active window, so the keys below would do nothing until
    // this has taken effect.
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == &window; }, 2000));
    // Opening and closing the File menu with no file disabled nothing that has a key.
    QMenu& file = *menuWithId(bar(), "qx.fileMenu");
    opened(file);
    QTest::keyClick(&window, Qt::Key_O, Qt::ControlModifier);
    EXPECT_TRUE(vc().filePanels().openPanelPresentationScheduled()) << "Ctrl+O asks for the open panel";
    scheduler.runDue();
    ASSERT_TRUE(vc().filePanels().openPanel());
    EXPECT_TRUE(vc().filePanels().openPanel()->isVisible());
    // The panel has to go before the next key is sent, or it could keep the shortcut from the
    // window.
    vc().filePanels().endOpenPanelPresentation();
    QTest::keyClick(&window, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 1) << "Ctrl+Q quits once, through the menu's item";
}

// The menu bar takes its height from inside the window. Code that sizes the window for a picture
// has to add the bar, or the content comes out that much too low.
TEST_F(MainMenuTest, TheWindowsContentIsTheWindowLessItsMenuBar) {
    PlayerWindow& window = *delegate->windowControllers()[0]->window();
    window.show();
    drainEvents();
    const int barHeight = MenuRouter::menuBarHeight(&window);
    EXPECT_GT(barHeight, 0);
    EXPECT_EQ(window.height() - barHeight, vc().view()->height());
}

// The application menu's default-player item with a scripted desktop.
class DefaultPlayerMenuTest : public MainMenuTest {
protected:
    // makeDesktop is static because it runs before the base class is built, when no member of this
    // object may be used yet.
    DefaultPlayerMenuTest() : MainMenuTest(false, makeDesktop()) {}
    static std::shared_ptr<ScriptedDesktop> makeDesktop() {
        auto desktop = std::make_shared<ScriptedDesktop>();
        // Two file endings have a known type, and this player is the default for one of them. That
        // gives a format that starts ticked, MP4, and others such as MOV that do not.
        desktop->types = {{"mkv", "video/x-matroska"}, {"mp4", "video/mp4"}};
        desktop->defaults = {{"video/mp4", ScriptedDesktop::kSelf}};
        return desktop;
    }
};

TEST_F(DefaultPlayerMenuTest, TheItemOpensTheFormatDialogOverTheWindow) {
    QWidget* window = delegate->windowControllers()[0]->window();
    window->show();
    QMenu& app = *topMenus(bar())[0];
    opened(app);
    QAction* item = withAction(app, "defaultPlayerAction");
    ASSERT_NE(item, nullptr);
    EXPECT_TRUE(item->isEnabled());
    item->trigger();
    const QString title = QString::fromStdString(localizedText("defaultPlayer.title"));
    QDialog* dialog = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        scheduler.runDue();  // the box states arrive from a background scan
        // Alerts are dialogs too, so message boxes are left out, and the title tells the format
        // dialog from a file panel.
        for (QDialog* d : window->findChildren<QDialog*>())
            if (d->isVisible() && d->windowTitle() == title && !qobject_cast<QMessageBox*>(d)) dialog = d;
        return dialog != nullptr;
    })) << "the format dialog shows as a sheet of the window";
    // The boxes are keyed by their text. Two formats with the same label would fall together, and
    // the count below would then be too small.
    std::map<std::string, bool> boxes;
    for (QCheckBox* box : dialog->findChildren<QCheckBox*>()) boxes[box->text().toStdString()] = box->isChecked();
    EXPECT_EQ(boxes.size(), defaultPlayerFormats().size());
    EXPECT_TRUE(boxes["MP4 / M4V"]) << "the desktop opens MP4 with this player";
    EXPECT_FALSE(boxes["MOV"]);
    // Closes the dialog without applying the boxes.
    dialog->reject();
}

// The captions item of the full feature tier: its title says what the caption
// job queue does, for the window's media and for the queue beside it, and
// every change of the queue retitles it once, without the menu being opened.
class CaptionsMenuTest : public MainMenuTest {
protected:
    CaptionsMenuTest() : MainMenuTest(true) {}
    // Runs before the base class takes the delegate down, so the shared queue is emptied while the
    // windows that follow it still exist.
    ~CaptionsMenuTest() override {
        // The queue is the process's: leave it empty.
        CaptionTaskCenter& center = CaptionTaskCenter::shared();
        while (!center.queue().empty()) center.stop(center.queue().front());
        // The waiting jobs are gone by now, so none can move up when this one ends. Stopping it is
        // not enough, as its preparation never answers by itself; the kept callback is called with
        // the cancellation error to let it finish.
        if (auto running = center.running()) {
            center.stop(running);
            if (held.done) held.done(captionCancellationError());
        }
        // Undoes the override that the quitting test sets, which would otherwise last for the
        // tests after it.
        overrideCaptionsAvailable(std::nullopt);
    }

    // A job of the shared queue whose preparation never answers by itself.
    CaptionTaskCenter::TaskPtr job(const std::string& path) {
        // The preparation keeps its callback and does nothing more, so the first job stays at work
        // and later ones stay queued for as long as a test needs.
        auto task = CaptionTaskCenter::Task::make(
            platform::Url::fileURL(path), "en",
            [this](const CaptionTaskCenter::TaskPtr&, const std::shared_ptr<CaptionTaskCenter::PreparationTask>&,
                   CaptionTaskCenter::PrepareDone done) { held.done = std::move(done); });
        return CaptionTaskCenter::shared().enqueue(task, false);
    }
    // Looks the item up afresh on each call, so no test holds on to an action that a rebuilt menu
    // has replaced.
    QAction* captionsItem() { return withAction(*topMenus(bar())[3], "generateCaptionsAction"); }
    std::string title() { return captionsItem()->text().toStdString(); }

    // There is room for one callback, which is enough while a single job is being prepared at a
    // time.
    struct {
        CaptionTaskCenter::PrepareDone done;
    } held;
};

TEST_F(CaptionsMenuTest, TheItemsTitleFollowsTheQueue) {
    const std::string base = localizedText("menu.captions.generateOrTranslate");
    ASSERT_NE(captionsItem(), nullptr);
    opened(*topMenus(bar())[3]);
    EXPECT_EQ(title(), base);
    EXPECT_FALSE(captionsItem()->isEnabled()) << "nothing to show yet";

    delegate->applicationOpenURLs({platform::Url::fileURL("/m/film.mkv")});
    factory.last()->report(PlayerEngineState::playing);
    // The first job starts and the second one, for the window's own file, has to wait. The title
    // speaks of the window's file, so it says queued although another job is running.
    const auto other = job("/m/other.mkv");
    job("/m/film.mkv");
    scheduler.runDue();
    EXPECT_EQ(title(), base + localizedText("captions.menu.queued")) << "retitled without opening the menu";
    EXPECT_TRUE(captionsItem()->isEnabled());

    // Many reports in one turn, one refresh.
    other->progress = 0.64;
    for (int i = 0; i < 20; ++i) CaptionTaskCenter::shared().setPreparationMessage(other, "probing");
    // The title stays as it was until the due work runs. The twenty reports leave one pending
    // update behind, which the next turn carries out and clears.
    EXPECT_EQ(title(), base + localizedText("captions.menu.queued"));
    EXPECT_TRUE(CaptionTaskCenter::shared().menuUpdatePending());
    scheduler.runDue();
    EXPECT_FALSE(CaptionTaskCenter::shared().menuUpdatePending());

    // A window without media speaks of the job at work.
    vc().closeSession(false);
    opened(*topMenus(bar())[3]);
    // The progress of 0.64 is shown as 64, with the file name of the job. The progress could not
    // be seen before, because the window's own file came first.
    EXPECT_EQ(title(), base + platform::formatLocalized(localizedText("captions.menu.runningOther"), "other.mkv", 64));
}

// The job is never answered, so it is still at work through all three parts of the test.
TEST_F(CaptionsMenuTest, QuittingDuringAJobAsksAndClosingTellsTheWelcomeScreen) {
    job("/m/other.mkv");
    scheduler.runDue();
    // The person keeps the job: no quit.
    QTimer::singleShot(0, [] {
        // terminate waits for the answer in an event loop of its own, so the click is queued
        // beforehand and runs inside that loop. The box is found by its object name among the
        // top-level windows.
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->objectName() == "qx.captionsQuit")
                return press(*box, localizedText("captions.button.cancel"));
    });
    delegate->terminate();
    EXPECT_EQ(quits, 0);

    // The last window closes onto its welcome screen, which tells of the job.
    delegate->windowControllers()[0]->window()->show();
    // Marks the fake screen as showing before the window closes, since the notice is meant for a
    // screen the person can see.
    welcomes.at(0)->hidden = false;
    delegate->windowControllers()[0]->window()->close();
    ASSERT_FALSE(welcomes.at(0)->notices.empty());
    EXPECT_EQ(welcomes.at(0)->notices.back(), *CaptionTaskCenter::shared().welcomeStatusText());

    // Without captions support nothing is asked.
    overrideCaptionsAvailable(false);
    // The job is still there, so this quit without a question is due to the missing captions
    // support and not to an empty queue.
    delegate->terminate();
    EXPECT_EQ(quits, 1);
}

}  // namespace
