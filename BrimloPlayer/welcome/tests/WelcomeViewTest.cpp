// The welcome view in a view host of its own, against a scratch defaults file:
// the rows it lists, its actions as a pointer drives them, the failure and
// transient notices and the set-default offer.
#include "welcome/WelcomeView.hpp"

#include "WelcomeTestSupport.hpp"

#include "platform/DispatchQueue.hpp"
#include "platform/ui/ViewHost.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace welcome_test;
using platform::ui::MouseButton;
using platform::ui::MouseEvent;
using platform::ui::Point;
using platform::ui::View;

// Each test here writes recent plays to a scratch defaults store, lets the view load them, drives
// it with pointer events and then reads rows, labels and recorded calls. Every callback and
// dependency that the fixture sets appends a short string to calls, so one vector shows both which
// actions fired and in what order. A stored list reaches the view only through reload(), which
// also lays the host out so that frames are current before a click. The defaults and the scratch
// directory are declared before the host and the view, so they outlive both.
class WelcomeViewTest : public ::testing::Test {
protected:
    // The English lookup is installed before the view is created, because the tests compare label
    // texts literally.
    WelcomeViewTest() {
        useEnglishTexts();
        WelcomeView::Dependencies deps;
        deps.defaults = &defaults;
        // The recorded name keeps the argument, so a test can tell a request that includes volumes
        // from one that does not.
        deps.warmOpenPanelLane = [this](bool includeVolumes) { calls.push_back(includeVolumes ? "lane+volumes" : "lane"); };
        deps.warmFile = [this](const std::string& path) { calls.push_back("warm " + path); };
        // Removals run on this queue rather than on the main thread, so a test that removes a play
        // must run the loop until the entries change.
        deps.resumeSaveQueue = platform::makeSerialQueue("welcome-test.save", platform::Qos::utility);
        deps.shortVersion = "2.4";
        deps.buildVersion = "117";
        view = WelcomeView::create({0, 0, 640, 360}, std::move(deps));
        host.setSize({640, 360});
        host.contentView().addSubview(view);
        view->onOpenFile = [this] { calls.push_back("open"); };
        view->onOpenIntent = [this] { calls.push_back("intent"); };
        view->onOpenIntentEnd = [this] { calls.push_back("intent end"); };
        view->onPlay = [this](const RecentPlay& p) { calls.push_back("play " + p.path); };
        view->onClearAll = [this] { calls.push_back("clear"); };
        view->onSetDefault = [this] { calls.push_back("set default"); };
        view->onSetDefaultDismiss = [this] { calls.push_back("dismiss default"); };
    }
    // Empties the lookup the constructor installed, so that it does not stay set after the test.
    ~WelcomeViewTest() override { setTextLookup({}); }

    // Changes the stored list only; the view keeps its old entries until it reloads.
    void store(std::vector<RecentPlay> plays) { RecentPlays::saveEntries(plays, defaults); }

    void reload() {
        view->reloadEntries();
        host.layoutIfNeeded();
    }

    // With nullptr as the target the point comes out in the host's coordinates, which is what at()
    // puts into locationInHost.
    static Point centreOf(const View& v) { return v.convertPointToView(v.bounds().center(), nullptr); }
    static MouseEvent at(Point p, MouseButton button = MouseButton::left) {
        MouseEvent e;
        e.locationInHost = p;
        e.button = button;
        return e;
    }
    // The move comes first, as with a real pointer: hovering has effects of its own, such as
    // warming a row's file or revealing its buttons, and these must precede the press.
    void click(const View& v, MouseButton button = MouseButton::left) {
        host.mouseMoved(at(centreOf(v)));
        host.mouseDown(at(centreOf(v), button));
        host.mouseUp(at(centreOf(v), button));
    }

    std::vector<std::string> rowMetas() const {
        std::vector<std::string> out;
        for (const auto& row : view->rows()) out.push_back(row->metaLabel->text());
        return out;
    }

    brimlo::testing::ScratchDir scratch;
    platform::UserDefaults defaults{scratch.path() / "defaults.json"};
    platform::ui::ViewHost host;
    std::shared_ptr<WelcomeView> view;
    std::vector<std::string> calls;
};

TEST_F(WelcomeViewTest, ListsSixOfEightRecentPlaysNewestFirstWithFinishedMarkOrTimeLeft) {
    store({play("a.mkv", 600, 3725 + 600, 10), play("b.mp4", 100, 110, 9), play("c.mov", 0, 0, 8),
           play("d.mkv", 6780, 7200, 7),  // 94 %: finished although it still resumes
           play("e.mkv", 0, 59, 6), play("f.mkv", 10, 20, 5), play("g.mkv", 1, 2, 4), play("h.mkv", 1, 2, 3)});
    reload();
    // All eight plays are kept as entries; only the rows stop at kMaxRows, so g.mkv and h.mkv have
    // none.
    ASSERT_EQ(view->entries().size(), 8u);
    ASSERT_EQ(view->rows().size(), 6u);
    EXPECT_TRUE(view->rows()[0]->isFirst);
    EXPECT_FALSE(view->rows()[1]->isFirst);
    EXPECT_EQ(view->rows()[0]->nameLabel->text(), "a.mkv");
    // a.mkv has 3725 s left, 1 h 2 min 5 s, which rounds up to 1:03; 59 s and 10 s both become
    // 0:01. Finished depends on the share played, not on the time left: b.mp4 and f.mkv each have
    // 10 s to go, but b.mp4 is at 91 % and f.mkv at 50 %. c.mov has no known duration and gets an
    // empty text.
    EXPECT_EQ(rowMetas(), (std::vector<std::string>{"1:03 left", "Finished", "", "Finished", "0:01 left", "0:01 left"}));
    EXPECT_FALSE(view->headerLabel().isHidden());
    EXPECT_FALSE(view->clearLink().isHidden());
    EXPECT_EQ(view->emptyListLabel(), nullptr);
    // Rows stack down from 70 points below the top, the first one taller.
    EXPECT_DOUBLE_EQ(view->rows()[0]->frame().maxY(), 290);
    // y grows upwards: the first row reaches from 290 down to 248, exactly where the second one's
    // top edge lies, so the rows touch without a gap.
    EXPECT_DOUBLE_EQ(view->rows()[0]->frame().height(), 42);
    EXPECT_DOUBLE_EQ(view->rows()[1]->frame().maxY(), 248);
    EXPECT_DOUBLE_EQ(view->rows()[1]->frame().height(), 34);
    // The rows start 14 points right of the 250-point panel and end at 628, 12 points short of the
    // view's right edge.
    EXPECT_DOUBLE_EQ(view->rows()[0]->frame().minX(), 264);
    EXPECT_DOUBLE_EQ(view->rows()[0]->frame().width(), 640 - 276);
    const auto texts = view->visibleTexts();
    for (const char* expected : {"BrimloPlayer", "Version 2.4 (117)", "Open Video…", "CONTINUE WATCHING", "a.mkv", "Clear History"})
        EXPECT_NE(std::find(texts.begin(), texts.end(), expected), texts.end()) << expected;
}

TEST_F(WelcomeViewTest, AnEmptyListSaysSoAndHidesTheHeaderAndTheClearLink) {
    reload();
    EXPECT_TRUE(view->rows().empty());
    ASSERT_NE(view->emptyListLabel(), nullptr);
    EXPECT_EQ(view->emptyListLabel()->text(), "No recent files yet. Drop a video here to play it.");
    EXPECT_TRUE(view->headerLabel().isHidden());
    EXPECT_TRUE(view->clearLink().isHidden());
    // A stored list that does not decode reads as empty, too.
    defaults.set(RecentPlays::kRecentKey, platform::DefaultsValue(std::string("not a list")));
    reload();
    EXPECT_NE(view->emptyListLabel(), nullptr);
}

TEST_F(WelcomeViewTest, TheFirstRowShowsHowFarThePlayGotAndNothingForAnUnknownLength) {
    store({play("half.mkv", 50, 100, 2), play("b.mkv", 1, 10, 1)});
    reload();
    const auto& first = *view->rows()[0];
    ASSERT_TRUE(first.progressFill && first.progressTrack && first.triangle);
    // 50 of 100 seconds fills half of the track.
    EXPECT_DOUBLE_EQ(first.progressFill->frame().width(), first.progressTrack->frame().width() * 0.5);
    // Only the first row has a progress bar; the pointer is null in the others, so check it before
    // use.
    EXPECT_FALSE(view->rows()[1]->progressFill);

    store({play("unknown.mkv", 50, 0, 2)});
    reload();
    // A duration of 0 gives no share to show, so the fill exists but has no width.
    EXPECT_DOUBLE_EQ(view->rows()[0]->progressFill->frame().width(), 0);
}

TEST_F(WelcomeViewTest, PointerActionsReachTheWindowsCallbacks) {
    store({play("a.mkv", 10, 100, 2), play("b.mkv", 10, 100, 1)});
    reload();
    click(view->openButton());
    click(*view->rows()[1]);
    click(view->clearLink());
    // Parks the pointer over the left panel, off every row; the list below shows that this adds no
    // call.
    host.mouseMoved(at({5, 5}));
    // The intent ends when the pointer leaves the open button for the row, hence before that row's
    // file is warmed. The clear callback only records its call, so the rows are still there for
    // the second half.
    EXPECT_EQ(calls, (std::vector<std::string>{"lane+volumes", "intent", "open", "intent end", "warm /media/films/b.mkv",
                                               "play /media/films/b.mkv", "clear"}));
    // While the pointer rests on a row its buttons replace the time left.
    host.mouseMoved(at(centreOf(*view->rows()[0])));
    EXPECT_TRUE(view->rows()[0]->metaLabel->isHidden());
    EXPECT_FALSE(view->rows()[0]->playButton->isHidden());
    // Drops the warm call that hovering just made. The single call expected below then also shows
    // that moving on to the button does not warm again and that its click does not play the row a
    // second time.
    calls.clear();
    click(*view->rows()[0]->playButton);
    EXPECT_EQ(calls, (std::vector<std::string>{"play /media/films/a.mkv"}));
}

TEST_F(WelcomeViewTest, RemovingARowReloadsTheListAndTheSeventhMovesUp) {
    std::vector<RecentPlay> plays;
    for (int i = 0; i < 7; ++i) plays.push_back(play("f" + std::to_string(i) + ".mkv", 1, 100, 100 - i));
    store(plays);
    reload();
    ASSERT_EQ(view->rows().size(), 6u);
    // The remove button shows only while the pointer is on its row, so the row is hovered before
    // the button is clicked.
    host.mouseMoved(at(centreOf(*view->rows()[2])));
    click(*view->rows()[2]->removeButton);
    ASSERT_TRUE(runUntil([&] { return view->entries().size() == 6; }));
    // The reload built new rows; they need frames before the right click below can aim at one.
    host.layoutIfNeeded();
    std::vector<std::string> names;
    for (const auto& row : view->rows()) names.push_back(row->nameLabel->text());
    EXPECT_EQ(names, (std::vector<std::string>{"f0.mkv", "f1.mkv", "f3.mkv", "f4.mkv", "f5.mkv", "f6.mkv"}));

    // The row's context menu has the same item.
    std::vector<WelcomeView::MenuItem> menu;
    view->onContextMenu = [&](Point, std::vector<WelcomeView::MenuItem> items) { menu = std::move(items); };
    click(*view->rows()[0], MouseButton::right);
    ASSERT_EQ(menu.size(), 1u);
    EXPECT_EQ(menu[0].title, "Remove from List");
    // Running the item removes f0.mkv, the row that was clicked, which leaves five entries with
    // f1.mkv in front.
    menu[0].action();
    ASSERT_TRUE(runUntil([&] { return view->entries().size() == 5; }));
    EXPECT_EQ(view->entries().front().title, "f1.mkv");
}

TEST_F(WelcomeViewTest, AFailureNoticeHidesTheListAndItsRemovalBringsItBackAsTheEntriesSay) {
    store({play("a.mkv", 10, 100, 1)});
    reload();
    bool retried = false;
    view->showFailureNotice("Can't play this file", "The file is incomplete or damaged.", true, [&] { retried = true; });
    host.layoutIfNeeded();
    // The rows are hidden, not destroyed, so they can come back without a reload.
    EXPECT_TRUE(view->rows()[0]->isHidden());
    EXPECT_TRUE(view->headerLabel().isHidden());
    EXPECT_TRUE(view->clearLink().isHidden());
    const auto texts = view->visibleTexts();
    for (const char* expected : {"Can't play this file", "The file is incomplete or damaged.", "Open…", "Retry"})
        EXPECT_NE(std::find(texts.begin(), texts.end(), expected), texts.end()) << expected;
    click(*view->failureRetryButton());
    EXPECT_TRUE(retried);
    // The notice is still up after Retry: neither button takes it down, that is left to
    // removeFailureNotice.
    click(*view->failureOpenButton());
    EXPECT_EQ(calls.back(), "open");
    // Reloading while the notice shows keeps the list hidden.
    reload();
    // A reload builds new rows, so the hiding has to be applied to them again.
    EXPECT_TRUE(view->rows()[0]->isHidden());
    view->removeFailureNotice();
    EXPECT_FALSE(view->rows()[0]->isHidden());
    EXPECT_FALSE(view->headerLabel().isHidden());
    EXPECT_FALSE(view->hasFailureNotice());

    // Without entries the empty text comes back, and the header stays hidden.
    store({});
    reload();
    // A null retry action goes with a disabled button; the button itself still exists.
    view->showFailureNotice("T", "M", false, nullptr);
    EXPECT_TRUE(view->emptyListLabel()->isHidden());
    EXPECT_FALSE(view->failureRetryButton()->isEnabled());
    view->removeFailureNotice();
    EXPECT_FALSE(view->emptyListLabel()->isHidden());
    // What comes back depends on the entries: with none, only the empty text returns.
    EXPECT_TRUE(view->headerLabel().isHidden());
}

TEST_F(WelcomeViewTest, TheSetDefaultOfferKeepsItsFirstTextAndTheCrossDismissesOnlyWhileShown) {
    reload();
    EXPECT_TRUE(view->setDefaultLink().isHidden());
    view->setDefaultLinkVisible("first");
    // The second call changes nothing, because the link is already showing.
    view->setDefaultLinkVisible("second");
    host.layoutIfNeeded();
    EXPECT_EQ(view->setDefaultLink().label->text(), "first");
    auto& link = view->setDefaultLink();
    const double crossLeft = link.dismissLabel->frame().minX();
    // Three points left of the cross's label, to check that the area that dismisses is wider than
    // the label itself.
    const Point nearCross = link.convertPointToView({crossLeft - 3, link.bounds().midY()}, nullptr);
    // Without hovering, the cross is not shown: the click sets the default.
    link.mouseDown(at(nearCross));
    EXPECT_EQ(calls.back(), "set default");
    // The same point now means something else: hovering reveals the cross, and the press alone,
    // without a release, dismisses.
    host.mouseMoved(at(nearCross));
    EXPECT_FALSE(link.dismissLabel->isHidden());
    host.mouseDown(at(nearCross));
    EXPECT_EQ(calls.back(), "dismiss default");
    // The fade runs on the host's frames.
    ASSERT_TRUE(runUntil([&] {
        // The test draws no frames by itself, so it advances the layer animations by hand; the
        // link counts as hidden only once the fade is over.
        host.layerTree().prepareFrame(platform::ui::currentMediaTime());
        return link.isHidden();
    }));
    EXPECT_EQ(calls.back(), "dismiss default");
}

TEST_F(WelcomeViewTest, ASecondNoticeReplacesTheFirstWhichThenFadesOnItsOwnTimer) {
    reload();
    view->showNotice("first");
    // The first notice is due to fade at 2.2 s, the second at 1.2 + 2.2 = 3.4 s. The check after
    // the next wait falls at about 2.5 s, between the two.
    runFor(1200);
    view->showNotice("second");
    ASSERT_NE(view->transientNotice(), nullptr);
    EXPECT_EQ(view->transientNotice()->text(), "second");
    // The first one's timer passes and does nothing to the second.
    runFor(1300);
    ASSERT_NE(view->transientNotice(), nullptr);
    EXPECT_EQ(view->transientNotice()->text(), "second");
    ASSERT_TRUE(runUntil([&] { return view->transientNotice() == nullptr; }));
    const auto texts = view->visibleTexts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(), "first"), 0);
}

TEST_F(WelcomeViewTest, ALongNoticeWrapsLeftOfTheClearLinkAndTakesOneLineWithoutIt) {
    store({play("a.mkv", 10, 100, 1)});
    reload();
    // The file name has no spaces to wrap at, so it must be shortened, while the words after it
    // stay whole.
    const std::string text = "This.Is.A.Film.With.A.Name.Far.Too.Long.For.The.Room.Beside.The.Link.2160p.mkv could not be found";
    view->showNotice(text);
    host.layoutIfNeeded();
    ASSERT_NE(view->transientNotice(), nullptr);
    EXPECT_FALSE(view->transientNotice()->frame().intersects(view->clearLink().frame()));
    EXPECT_NE(view->transientNotice()->text().find("…"), std::string::npos) << "a name too long for a line";
    EXPECT_TRUE(view->transientNotice()->text().ends_with("be found"));
    EXPECT_EQ(view->transientNotice()->lineCount(), 2u);
    // A sentence longer than the room wraps whole onto two lines, cut nowhere.
    const std::string sentence = "This file no longer exists and was removed from the list.";
    view->showNotice(sentence);
    host.layoutIfNeeded();
    ASSERT_NE(view->transientNotice(), nullptr);
    EXPECT_EQ(view->transientNotice()->lineCount(), 2u);
    EXPECT_EQ(view->transientNotice()->text(), sentence);
    EXPECT_FALSE(view->transientNotice()->frame().intersects(view->clearLink().frame()));
    // With the list gone the link hides, and a wider window gives the notice its whole text back.
    store({});
    reload();
    host.setSize({1600, 360});
    // Resizing the host is paired with setting the view's frame by hand, and the notice is then
    // shown anew so that it is fitted to the new width.
    view->setFrame({0, 0, 1600, 360});
    host.layoutIfNeeded();
    view->showNotice(text);
    host.layoutIfNeeded();
    ASSERT_NE(view->transientNotice(), nullptr);
    EXPECT_EQ(view->transientNotice()->text(), text);
    EXPECT_EQ(view->transientNotice()->lineCount(), 1u);
}

TEST(WelcomeText, LongNamesAreShortenedInTheMiddle) {
    const platform::ui::Font font = platform::ui::Font::system(12.5);
    const std::string name = "A.Very.Long.Film.Name.With.Many.Parts.2160p.HDR.Remux.mkv";
    const std::string shortened = welcome::middleTruncated(name, font, 120);
    EXPECT_NE(shortened.find("…"), std::string::npos);
    // rfind with position 0 can match only at the start, so this is a starts-with check.
    EXPECT_EQ(shortened.rfind("A.", 0), 0u);
    EXPECT_TRUE(shortened.ends_with("mkv"));
    EXPECT_EQ(welcome::middleTruncated("short.mkv", font, 500), "short.mkv");
    // Multi-byte characters in a narrow width; only the ellipsis is checked, not where the cut
    // falls.
    EXPECT_EQ(welcome::middleTruncated("日本語のとても長い映画の題名.mkv", font, 60).find("…") != std::string::npos, true);
}

}  // namespace
