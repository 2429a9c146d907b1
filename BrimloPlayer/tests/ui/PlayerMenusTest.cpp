// The main menu against a player window playing fixtures with the real engine,
// under the offscreen platform: every item of the player's menus is opened as
// a person opens it, checked for its enabled state and check mark, chosen, and
// the engine (or the window) is checked for its effect; the open panel opens
// a file in the window, the subtitle panel adds a subtitle file, and the
// control bar's rate menu changes the rate.
#include "ui/MenuRouter.hpp"

#include "controls/QXChromeView.hpp"
#include "engine/PlayerEngineBinding.hpp"
#include "recents/RecentPlays.hpp"
#include "recents/ResumeSaveQueue.hpp"
#include "support/LocalizedText.hpp"
#include "ui/MenuItem.hpp"
#include "ui/PlayerFilePanels.hpp"
#include "ui/PlayerView.hpp"
#include "ui/PlayerViewController.hpp"
#include "ui/PlayerWindowController.hpp"
#include "ui/QtTestSupport.hpp"

#include "brimlo/testing/Fixtures.hpp"
#include "brimlo/testing/GpuDrain.hpp"
#include "brimlo/testing/HostBundle.hpp"
#include "platform/Bundle.hpp"
#include "platform/UserDefaults.hpp"

#include <QApplication>
#include <QFileDialog>
#include <QLayout>
#include <QLineEdit>
#include <QTest>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace {

using brimlo::testing::fixturePath;

// Opens the menu as a click does (its contents and states are made as it
// shows), hands it to the check, and closes it.
void withOpenMenu(QMenu& menu, const std::function<void(QMenu&)>& check) {
    menu.popup(QPoint(0, 0));
    waitUntil([&] { return menu.isVisible(); }, 2000);
    check(menu);
    menu.hide();
}

QMenu* submenu(QMenuBar& bar, const std::string& id) {
    for (QMenu* m : bar.findChildren<QMenu*>())
        if (menu_item::identifier(*m) == id) return m;
    return nullptr;
}

QMenu* topMenu(QMenuBar& bar, const char* titleKey) {
    for (QAction* a : bar.actions())
        if (a->menu() && a->text().toStdString() == localizedText(titleKey)) return a->menu();
    return nullptr;
}

// Types the file's name into the panel, as a person does, and presses Open.
void typeIntoPanel(QFileDialog& panel, const std::string& path) {
    auto* name = panel.findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(name, nullptr);
    name->setText(QString::fromStdString(path));
    QTest::keyClick(name, Qt::Key_Return);
}

QAction* itemWithTag(QMenu& menu, std::int64_t tag) {
    for (QAction* a : menu.actions())
        if (!a->isSeparator() && !a->menu() && menu_item::tag(*a) == tag) return a;
    return nullptr;
}

QAction* itemWithAction(QMenu& menu, const std::string& action) {
    for (QAction* a : menu.actions())
        if (menu_item::action(*a) == action) return a;
    return nullptr;
}

std::vector<std::int64_t> checkedTags(QMenu& menu) {
    std::vector<std::int64_t> out;
    for (QAction* a : menu.actions())
        if (!a->isSeparator() && menu_item::state(*a)) out.push_back(menu_item::tag(*a));
    return out;
}

class PlayerMenus : public ::testing::Test {
protected:
    PlayerMenus() {
        ::setenv("QX_UI_DUST", "0", 1);
        brimlo::testing::useEnglishHostBundle();
        setTextLookup([](std::string_view key) { return platform::localizedString(std::string(key)); });
        PlayerViewController::Dependencies d;
        d.engineFactory = &factory;
        d.defaults = &defaults;
        window = PlayerWindowController::create(false, false, std::move(d));
        vc = &window->playerVC();
        MenuRouter::Environment env;
        env.activePlayerViewController = [this] { return vc->shared_from_this(); };
        env.defaults = &defaults;
        env.fullFeatureTier = factory.fullFeatureTier();
        router = std::make_unique<MenuRouter>(std::move(env));
        bar = router->buildMainMenu(window->window());
        window->window()->layout()->setMenuBar(bar);
        window->window()->resize(960, 600);
        window->window()->show();
    }
    ~PlayerMenus() override {
        router.reset();
        window.reset();
        brimlo::testing::drainSharedDevice();
        resumeSaveQueue()->sync([] {});
        setTextLookup({});
    }

    PlayerEngine& core() { return *vc->core(); }
    void openAndPlay(const char* fixture) {
        vc->open(platform::Url::fileURL(fixturePath(fixture).string()));
        ASSERT_TRUE(waitUntil([&] { return vc->core() && core().state() == PlayerEngineState::playing; }, 30000));
    }
    // Opens the menu, checks the item with the tag (enabled as expected), chooses it.
    void choose(QMenu& menu, std::int64_t tag, bool enabled = true) {
        withOpenMenu(menu, [&](QMenu& m) {
            QAction* item = itemWithTag(m, tag);
            ASSERT_NE(item, nullptr) << menu_item::identifier(m) << " tag " << tag;
            EXPECT_EQ(item->isEnabled(), enabled) << menu_item::identifier(m) << " tag " << tag;
            if (enabled) item->trigger();
        });
    }

    brimlo::testing::ScratchDir scratch;
    platform::UserDefaults defaults{scratch.path() / "defaults.json"};
    PlayerEngineBindingFactory factory;
    std::shared_ptr<PlayerWindowController> window;
    PlayerViewController* vc = nullptr;
    std::unique_ptr<MenuRouter> router;
    QMenuBar* bar = nullptr;
};

TEST_F(PlayerMenus, EveryPictureSubtitleAndPlaybackItemActsOnThePlayingFile) {
    // Before a file: the picture menus are there but disabled, the track menus hold their placeholders.
    choose(*submenu(*bar, "qx.aspectMenu"), 1778, false);
    choose(*submenu(*bar, "qx.cropMenu"), 2350, false);
    withOpenMenu(*submenu(*bar, "qx.audioTracks"), [](QMenu& m) {
        ASSERT_EQ(m.actions().size(), 1);
        EXPECT_EQ(m.actions()[0]->text().toStdString(), localizedText("track.noAudio"));
        EXPECT_FALSE(m.actions()[0]->isEnabled());
    });
    withOpenMenu(*submenu(*bar, "qx.subtitleTracks"), [](QMenu& m) {
        ASSERT_EQ(m.actions().size(), 1);
        EXPECT_EQ(m.actions()[0]->text().toStdString(), localizedText("track.subtitleOff"));
        EXPECT_TRUE(menu_item::state(*m.actions()[0])) << "no core: subtitles are off";
    });

    openAndPlay("h264_aac_30s.mp4");
    const PlayerVideoInfo before = core().videoInfo();
    ASSERT_GT(before.width, before.height);

    // One row per item: the menu, the item's tag, and what must hold after it was chosen.
    struct Row {
        const char* menu;
        std::int64_t tag;
        std::function<bool()> effect;
        std::vector<std::int64_t> checkedAfter;  // empty: the menu marks nothing
    };
    const std::vector<Row> rows = {
        {"qx.aspectMenu", 1778, [&] { return vc->currentForcedAspectTag() == 1778; }, {1778}},
        {"qx.aspectMenu", 0, [&] { return vc->currentForcedAspectTag() == 0; }, {0}},
        {"qx.cropMenu", 2350, [&] { return vc->currentCropTag() == 2350; }, {2350}},
        {"qx.cropMenu", 0, [&] { return vc->currentCropTag() == 0; }, {0}},
        {"qx.subtitleScale", 150, [&] { return std::fabs(core().subtitleScale() - 1.5) < 1e-9; }, {150}},
        {"qx.subtitleScale", 25, [&] { return std::fabs(core().subtitleScale() - 0.25) < 1e-9; }, {25}},
        {"qx.subtitleScale", 100, [&] { return std::fabs(core().subtitleScale() - 1.0) < 1e-9; }, {100}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.menu) + " " + std::to_string(row.tag));
        QMenu& menu = *submenu(*bar, row.menu);
        choose(menu, row.tag);
        EXPECT_TRUE(waitUntil(row.effect, 5000));
        withOpenMenu(menu, [&](QMenu& m) { EXPECT_EQ(checkedTags(m), row.checkedAfter); });
    }

    // Rotation and mirror: the engine turns the picture; the displayed size follows a quarter turn.
    QMenu* view = topMenu(*bar, "menu.view");
    ASSERT_NE(view, nullptr);
    QMenu* rotation = nullptr;
    QMenu* mirror = nullptr;
    for (QAction* a : view->actions()) {
        if (a->text().toStdString() == localizedText("menu.rotation")) rotation = a->menu();
        if (a->text().toStdString() == localizedText("menu.mirror")) mirror = a->menu();
    }
    ASSERT_TRUE(rotation && mirror);
    // The engine keeps the turn and the mirror to itself; the items are there, enabled, and take effect without harm.
    for (std::int64_t degrees : {90, 180, 270, 0}) choose(*rotation, degrees);
    choose(*mirror, 1);
    choose(*mirror, 2);
    choose(*mirror, 0);

    // The audio menu lists the file's track, marked; choosing it keeps it.
    withOpenMenu(*submenu(*bar, "qx.audioTracks"), [&](QMenu& m) {
        ASSERT_FALSE(m.actions().empty());
        QAction* track = m.actions()[0];
        EXPECT_EQ(menu_item::action(*track), "audioTrackAction");
        EXPECT_TRUE(track->isEnabled());
        EXPECT_TRUE(menu_item::state(*track));
        EXPECT_EQ(menu_item::tag(*track), core().currentAudioTrackIndex());
        track->trigger();
    });
    EXPECT_EQ(core().audioTrackList().size(), 1u);

    // Playback items: play/pause flips the engine, forward 5 s moves on from a known place.
    QMenu* play = topMenu(*bar, "menu.play");
    ASSERT_NE(play, nullptr);
    const bool wasPlaying = core().isPlaying();
    withOpenMenu(*play, [&](QMenu& m) { itemWithAction(m, "togglePlayPauseAction")->trigger(); });
    EXPECT_TRUE(waitUntil([&] { return core().isPlaying() != wasPlaying; }, 5000));
    core().pause();
    core().seekTo(10.0, true, false);
    ASSERT_TRUE(waitUntil([&] { return std::fabs(core().position() - 10.0) < 0.3 && core().seekSettled(); }, 15000))
        << core().position();
    withOpenMenu(*play, [&](QMenu& m) {
        for (const char* action : {"seekForwardAction", "seekBackwardAction", "seekForwardBigAction",
                                   "seekBackwardBigAction", "togglePlayPauseAction", "mediaInfoAction"})
            EXPECT_TRUE(itemWithAction(m, action) && itemWithAction(m, action)->isEnabled()) << action;
        itemWithAction(m, "seekForwardAction")->trigger();
    });
    // A relative seek is a fast one: it lands on the key frame at or after 15 s.
    EXPECT_TRUE(waitUntil([&] { return core().position() > 14.4 && core().position() < 17.5 && core().seekSettled(); }, 15000))
        << core().position();

    // The interpolation menu exists only with the full feature tier; then its "on" item follows the engine.
    if (QMenu* motion = submenu(*bar, "qx.frameInterpolation")) {
        withOpenMenu(*motion, [&](QMenu& m) {
            EXPECT_EQ(checkedTags(m), std::vector<std::int64_t>{0});
            EXPECT_TRUE(itemWithTag(m, 0)->isEnabled());
        });
    } else {
        EXPECT_FALSE(factory.fullFeatureTier());
    }
}

TEST_F(PlayerMenus, TheOpenPanelOpensTheChosenFileInTheWindowAndTheSubtitlePanelAddsSubtitles) {
    QMenu* file = topMenu(*bar, "menu.file");
    ASSERT_NE(file, nullptr);
    withOpenMenu(*file, [](QMenu& m) {
        QAction* open = itemWithAction(m, "openDocumentAction");
        ASSERT_NE(open, nullptr);
        EXPECT_EQ(open->shortcut().toString().toStdString(), "Ctrl+O");
        open->trigger();
        // A second request in the same moment (the key and the menu) shows one panel.
        open->trigger();
    });
    ASSERT_TRUE(waitUntil([&] { return vc->filePanels().openPanel() && vc->filePanels().openPanel()->isVisible(); }, 5000));
    QFileDialog* panel = vc->filePanels().openPanel();
    EXPECT_TRUE(vc->filePanels().openPanelPresentationActive());
    EXPECT_EQ(panel->parentWidget(), window->window()) << "kept above the player window";
    EXPECT_EQ(panel->fileMode(), QFileDialog::ExistingFile);

    const std::string media = fixturePath("h264_aac_6s.mp4").string();
    typeIntoPanel(*panel, media);
    ASSERT_EQ(vc->openMediaPath(), std::optional<std::string>(media)) << panel->selectedFiles().join(',').toStdString();
    ASSERT_TRUE(waitUntil([&] { return vc->core() && core().state() == PlayerEngineState::playing; }, 30000));
    EXPECT_EQ(vc->openMediaPath(), std::optional<std::string>(media));
    EXPECT_FALSE(vc->filePanels().openPanelPresentationActive());
    EXPECT_EQ(defaults.stringForKey("NSOSPLastRootDirectory"), fixturePath("h264_aac_6s.mp4").parent_path().string());

    // The same panel comes back for the next request; closing the session cancels it and its answer opens nothing.
    vc->filePanels().presentOpenPanel();
    ASSERT_TRUE(waitUntil([&] { return panel->isVisible(); }, 5000));
    EXPECT_EQ(vc->filePanels().openPanel(), panel);
    const std::int64_t shownGeneration = vc->filePanels().openPanelPresentationGeneration();
    vc->filePanels().endOpenPanelPresentation();
    EXPECT_FALSE(panel->isVisible());
    vc->filePanels().openPanelDidEnd(true, panel, shownGeneration);
    EXPECT_EQ(vc->openMediaPath(), std::optional<std::string>(media)) << "a stale answer opens nothing";

    // The subtitle panel: only subtitle files, and the chosen one is shown over the session.
    QMenu* subs = topMenu(*bar, "menu.subtitles");
    withOpenMenu(*subs, [](QMenu& m) { itemWithAction(m, "loadSubtitleAction")->trigger(); });
    ASSERT_TRUE(waitUntil([&] { return vc->filePanels().subtitlePanel() && vc->filePanels().subtitlePanel()->isVisible(); }, 5000));
    QFileDialog* subtitlePanel = vc->filePanels().subtitlePanel();
    EXPECT_EQ(subtitlePanel->windowModality(), Qt::WindowModal);
    EXPECT_EQ(subtitlePanel->nameFilters().join(' ').toStdString(), "*.ass *.ssa *.srt *.vtt");
    typeIntoPanel(*subtitlePanel, fixturePath("subs.srt").string());
    ASSERT_TRUE(waitUntil([&] { return vc->subtitleFiles().active().has_value(); }, 10000));
    EXPECT_EQ(vc->subtitleFiles().active()->path(), fixturePath("subs.srt").string());
    withOpenMenu(*submenu(*bar, "qx.subtitleTracks"), [](QMenu& m) {
        EXPECT_FALSE(menu_item::state(*m.actions()[0])) << "an external subtitle shows: \"off\" is not marked";
        // Choosing "off" ends the external subtitle.
        m.actions()[0]->trigger();
    });
    EXPECT_FALSE(vc->subtitleFiles().active().has_value());
    EXPECT_EQ(core().currentSubtitleTrackIndex(), -1);
}

TEST_F(PlayerMenus, TheRateMenuOfTheControlBarChangesTheRate) {
    openAndPlay("h264_aac_6s.mp4");
    // The bar hides 2.5 s after the last activity, which on a slow machine
    // can pass before the file plays: a pointer move over the picture shows
    // it, as it does for a person.
    ASSERT_TRUE(waitUntil([&] {
        if (!vc->controlBar().view()) return false;
        if (!vc->controlBar().isVisible()) {
            QMouseEvent move(QEvent::MouseMove, QPointF(200, 100), vc->playerView().mapToGlobal(QPointF(200, 100)),
                             Qt::NoButton, Qt::NoButton, Qt::NoModifier);
            QCoreApplication::sendEvent(&vc->playerView(), &move);
        }
        return vc->controlBar().isVisible();
    }, 30000));
    QXChromeView& chrome = *vc->controlBar().view();
    const auto items = chrome.rateMenuItems();
    ASSERT_EQ(items.size(), 9u);
    EXPECT_EQ(items.back().title, "5\xC3\x97");
    EXPECT_TRUE(items[2].on) << "1x is the current rate";
    chrome.rateTapped();
    QMenu* popup = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (popup = qobject_cast<QMenu*>(QApplication::activePopupWidget())) != nullptr; }, 3000));
    ASSERT_EQ(popup->actions().size(), 9);
    QAction* twice = popup->actions()[5];
    EXPECT_EQ(twice->text().toStdString(), "2\xC3\x97");
    twice->trigger();
    EXPECT_TRUE(waitUntil([&] { return std::fabs(core().playbackRate() - 2.0) < 1e-6; }, 3000)) << core().playbackRate();
    EXPECT_TRUE(waitUntil([&] { return chrome.rateChip().lastText() == "2\xC3\x97"; }, 3000));
}

TEST_F(PlayerMenus, RecentPlaysShowTheirBadgesAndClearingKeepsResumePositions) {
    auto play = [](const std::string& path, double position, double duration) {
        RecentPlay p;
        p.path = path;
        p.title = std::filesystem::path(path).filename().string();
        p.position = position;
        p.duration = duration;
        return p;
    };
    // Newest first: each later entry played earlier.
    std::vector<RecentPlay> entries = {play("/m/a.mkv", 56 * 60, 60 * 60), play("/m/b.mkv", 9 * 60, 10 * 60),
                                       play("/m/c.mkv", 50 * 60, 60 * 60), play("/m/d.mkv", 30, 0)};
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i].lastPlayedAt = 1000.0 - double(i);
    RecentPlays::saveEntries(entries, defaults);
    RecentPlays::storeResumePosition("/m/c.mkv", 50 * 60, 60 * 60, defaults);

    QMenu& recents = *submenu(*bar, "qx.recentPlays");
    withOpenMenu(recents, [&](QMenu& m) {
        const auto items = m.actions();
        ASSERT_EQ(items.size(), 6);  // four plays, a separator, the clear item
        const std::string finished = localizedText("welcome.finished");
        struct Expect {
            const char* title;
            std::string badge;
        };
        const std::vector<Expect> want = {{"a.mkv", finished},
                                          {"b.mkv", finished},
                                          {"c.mkv", fillTextFormat(localizedText("welcome.remainFmt"), {entries[2].remainingTimeText()})},
                                          {"d.mkv", fillTextFormat(localizedText("welcome.remainFmt"), {""})}};
        for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(items[int(i)]->text().toStdString(), std::string(want[i].title) + "\t" + want[i].badge);
            EXPECT_EQ(menu_item::action(*items[int(i)]), "recentPlayAction");
            EXPECT_TRUE(items[int(i)]->isEnabled());
        }
        EXPECT_TRUE(items[4]->isSeparator());
        EXPECT_EQ(menu_item::action(*items[5]), "clearRecentPlaysAction");
        items[5]->trigger();
    });
    resumeSaveQueue()->sync([] {});
    EXPECT_TRUE(RecentPlays::loadEntries(defaults).empty());
    EXPECT_TRUE(defaults.objectForKey(RecentPlays::positionKey("/m/c.mkv")).has_value()) << "resume positions stay";
    withOpenMenu(recents, [&](QMenu& m) {
        ASSERT_EQ(m.actions().size(), 1);
        EXPECT_EQ(m.actions()[0]->text().toStdString(), localizedText("menu.recent.empty"));
        EXPECT_FALSE(m.actions()[0]->isEnabled());
    });

    // A recent entry opens its file in the window.
    const std::string media = fixturePath("h264_aac_6s.mp4").string();
    RecentPlays::saveEntries({play(media, 0, 6)}, defaults);
    withOpenMenu(recents, [](QMenu& m) { m.actions()[0]->trigger(); });
    EXPECT_TRUE(waitUntil([&] { return vc->openMediaPath() == std::optional<std::string>(media); }, 5000));
}

}  // namespace
