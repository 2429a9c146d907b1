// The welcome window as a person sees it: hosted in a widget under the
// offscreen platform, rendered as a screenshot, with the recent plays' rows,
// the left panel's texture and the page's own colours at any window size.
#include "ui/WelcomeWindow.hpp"

#include "WelcomeTestSupport.hpp"

#include "recents/RecentPlaysWarmer.hpp"

#include <QApplication>
#include <QImage>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>

namespace {

using namespace welcome_test;

// Each test runs with a fresh fixture. The texts are put in English first because the tests
// compare literal strings such as "Finished"; the destructor then sets an empty lookup again, so
// the choice doesn't carry over into tests that run later in the same process.
class WelcomeWindowTest : public ::testing::Test {
protected:
    WelcomeWindowTest() { useEnglishTexts(); }
    ~WelcomeWindowTest() override { setTextLookup({}); }

    // Renders the window as a screenshot does; saved when WELCOME_SCREENSHOT names a folder.
    QImage screenshot(QWidget& window, const char* name) {
        // The wait and the extra event pass let pending layout and painting finish before the
        // grab. RGB32 makes every pixel opaque, so a value read with pixel() can be compared
        // directly with a qRgb() colour.
        runFor(100);
        QApplication::processEvents();
        QImage image = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
        if (const char* dir = std::getenv("WELCOME_SCREENSHOT")) image.save(QString("%1/%2.png").arg(dir, name));
        return image;
    }

    brimlo::testing::ScratchDir scratch;
    // Built from scratch.path(), so it must stay declared after scratch: members are constructed
    // in order of declaration and destroyed in reverse.
    platform::UserDefaults defaults{scratch.path() / "defaults.json"};
};

// Bright pixels (text) in a rectangle of y-up view points.
int brightPixels(const QImage& image, const platform::ui::Rect& r, int height) {
    // View points count y upwards and image rows count downwards, so the range is flipped: with
    // height 360, a rectangle from y 300 to 320 covers rows 40 to 59. Points outside the image are
    // skipped, since a label may be clipped in a small window. The page colour has a grey value of
    // about 16, far under the limit of 90.
    int n = 0;
    for (int y = int(height - r.maxY()); y < int(height - r.minY()); ++y)
        for (int x = int(r.minX()); x < int(r.maxX()); ++x)
            if (image.rect().contains(x, y) && qGray(image.pixel(x, y)) > 90) ++n;
    return n;
}

TEST_F(WelcomeWindowTest, AScreenshotShowsTheRecentRowsOnTheDarkPage) {
    // The first play stands at 1800 of 5400, which leaves 3600 seconds, expected below as "1:00
    // left". The second, at 290 of 300, is expected as "Finished" although it stops short of the
    // end.
    RecentPlays::saveEntries({play("Night.Train.2019.mkv", 1800, 5400, 3), play("holiday-clip.mp4", 290, 300, 2),
                              play("lecture 04.webm", 0, 0, 1)},
                             defaults);
    for (QSize size : {QSize(640, 360), QSize(1280, 720), QSize(420, 260)}) {
        SCOPED_TRACE(size.width());
        QWidget root;
        root.resize(size);
        // Parented to root, so it is deleted with root at the end of each pass.
        auto* welcome = new WelcomeWindow(&root, defaults);
        root.show();
        welcome->reloadEntries();
        welcome->setHidden(false);
        // The texture is made in the background once a window shows, then fades in.
        ASSERT_TRUE(runUntil([&] { return welcome->welcomeView().textureView().layer().contents() != nullptr; }));
        // Contents are set before the fade has run; a grab taken at once could catch the texture
        // too faint for the colour count below.
        runFor(400);
        const QImage image = screenshot(root, ("welcome-" + std::to_string(size.width())).c_str());
        ASSERT_EQ(image.size(), size);
        WelcomeView& view = welcome->welcomeView();
        ASSERT_EQ(view.rows().size(), 3u);
        const auto texts = view.visibleTexts();
        // At widths 640 and 1280 each text must appear exactly. At 420 long names may be
        // shortened, so a visible text with an ellipsis is accepted instead.
        for (const char* expected : {"Night.Train.2019.mkv", "1:00 left", "holiday-clip.mp4", "Finished", "lecture 04.webm"}) {
            const bool found = std::any_of(texts.begin(), texts.end(), [&](const std::string& t) {
                return t == expected || (t.find("…") != std::string::npos && size.width() < 640);
            });
            EXPECT_TRUE(found) << expected;
        }
        // Each row's name is drawn: light pixels where its label lies.
        for (const auto& row : view.rows()) {
            const auto r = row->nameLabel->convertRectToView(row->nameLabel->bounds(), nullptr);
            EXPECT_GT(brightPixels(image, r, size.height()), 10) << row->title;
        }
        // The page's own colour on the right, the texture on the left (not one flat colour).
        const QRgb page = image.pixel(size.width() - 6, size.height() / 2);
        EXPECT_EQ(page, qRgb(16, 16, 18));
        // Samples the column at x 40 every 7 rows, 46 samples at height 360. A flat panel would
        // leave a single colour in the set.
        std::set<QRgb> left;
        for (int y = 20; y < size.height() - 20; y += 7) left.insert(image.pixel(40, y));
        EXPECT_GT(left.size(), 5u) << "the left panel shows its texture";
        welcome->setHidden(true);
    }
}

TEST_F(WelcomeWindowTest, AClickInTheWindowReachesTheRowAndTheLinks) {
    RecentPlays::saveEntries({play("a.mkv", 10, 100, 2)}, defaults);
    QWidget root;
    root.resize(640, 360);
    auto* welcome = new WelcomeWindow(&root, defaults);
    root.show();
    welcome->reloadEntries();
    welcome->setHidden(false);
    runFor(50);
    std::vector<std::string> calls;
    welcome->welcomeView().onClearAll = [&] { calls.push_back("clear"); };
    welcome->welcomeView().onPlay = [&](const RecentPlay& p) { calls.push_back("play " + p.title); };
    welcome->welcomeView().onOpenFile = [&] { calls.push_back("open"); };
    // Clicks the centre of a view with real mouse events, so hit testing is covered too. The 360
    // must match the height given to root, because it turns the y-up point into Qt's downward one:
    // y 300 becomes 60.
    const auto clickAt = [&](const platform::ui::View& v) {
        const auto c = v.convertPointToView(v.bounds().center(), nullptr);
        const QPoint at(int(c.x), 360 - int(c.y));
        QTest::mouseMove(welcome, at);
        QTest::mouseClick(welcome, Qt::LeftButton, {}, at);
    };
    // The row is looked up after the clear link was clicked. That works because the closure set
    // above only records the call and removes nothing.
    clickAt(welcome->welcomeView().clearLink());
    clickAt(*welcome->welcomeView().rows()[0]);
    clickAt(welcome->welcomeView().openButton());
    EXPECT_EQ(calls, (std::vector<std::string>{"clear", "play a.mkv", "open"}));
}

TEST_F(WelcomeWindowTest, ReturnOpensAFileWhileAFailureShowsAndANewTextureFollowsPlayback) {
    QWidget root;
    root.resize(640, 360);
    auto* welcome = new WelcomeWindow(&root, defaults);
    root.show();
    welcome->reloadEntries();
    welcome->setHidden(false);
    root.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&root));
    int opens = 0;
    welcome->welcomeView().onOpenFile = [&] { ++opens; };
    // Return is pressed before, during and after the notice. Only the press in the middle may
    // count, so opens goes 0, 1 and stays 1.
    QTest::keyClick(&root, Qt::Key_Return);
    EXPECT_EQ(opens, 0) << "no failure shown";
    welcome->showFailureNotice("Can't play this file", "The file could not be opened.");
    QTest::keyClick(&root, Qt::Key_Return);
    EXPECT_EQ(opens, 1);
    welcome->removeFailureNotice();
    QTest::keyClick(&root, Qt::Key_Return);
    EXPECT_EQ(opens, 1);

    ASSERT_TRUE(runUntil([&] { return welcome->welcomeView().textureView().layer().contents() != nullptr; }));
    const auto first = welcome->welcomeView().textureView().layer().contents();
    welcome->setHidden(true);  // media plays
    welcome->setHidden(false);  // and closes
    // This waits only for contents that aren't null. If hiding and showing left the old texture in
    // place, the wait would end at once and the comparison below would fail.
    ASSERT_TRUE(runUntil([&] { return welcome->welcomeView().textureView().layer().contents() != nullptr; }));
    EXPECT_NE(welcome->welcomeView().textureView().layer().contents(), first);
}

TEST_F(WelcomeWindowTest, TheHeartbeatHearsWhetherTheScreenShows) {
    QWidget root;
    root.resize(640, 360);
    auto* welcome = new WelcomeWindow(&root, defaults);
    // Unhidden while root is still off screen: the state depends on both, so it must be paused
    // here and become active only once root shows.
    welcome->setHidden(false);
    EXPECT_EQ(welcome->heartbeatState(), WelcomeHeartbeatState::paused) << "its window is not on screen";
    root.show();
    EXPECT_EQ(welcome->heartbeatState(), WelcomeHeartbeatState::active);
    EXPECT_TRUE(RecentPlaysWarmer::shared()->heartbeatTimerRunning());
    welcome->setHidden(true);
    EXPECT_EQ(welcome->heartbeatState(), WelcomeHeartbeatState::gone);
    // The tick is run by hand so the test needn't wait for the timer; once it has run with the
    // window gone, the timer must be stopped.
    RecentPlaysWarmer::shared()->heartbeatTick();
    EXPECT_FALSE(RecentPlaysWarmer::shared()->heartbeatTimerRunning());
}

}  // namespace
