// The control bar in a player window playing a fixture with the real engine,
// under the offscreen platform: it is installed and shown while the file
// plays, a picture of the window shows it with the played part of the track
// as wide as the position says, and a click on the track seeks the engine
// there.
#include "ui/PlayerViewController.hpp"

#include "controls/QXChromeView.hpp"
#include "engine/PlayerEngineBinding.hpp"
#include "recents/ResumeSaveQueue.hpp"
#include "support/LocalizedText.hpp"
#include "ui/PlayerView.hpp"
#include "ui/PlayerWindowController.hpp"
#include "ui/QtTestSupport.hpp"

#include "brimlo/testing/Fixtures.hpp"
#include "brimlo/testing/GpuDrain.hpp"
#include "brimlo/testing/HostBundle.hpp"
#include "platform/Bundle.hpp"
#include "platform/UserDefaults.hpp"

#include <QImage>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

class ControlBarPlayback : public ::testing::Test {
protected:
    ControlBarPlayback() {
        ::setenv("QX_UI_DUST", "0", 1);  // the drawn track, whose fill the picture measures
        // The bar stays up once shown: its idle hide comes 2.5 s after it shows,
        // and a busy machine can take longer than that to reach playing or
        // settle the seek, which would leave nothing to see or click.
        ::setenv("QX_UI_PIN", "1", 1);
        brimlo::testing::useEnglishHostBundle();
        setTextLookup([](std::string_view key) { return platform::localizedString(std::string(key)); });
        PlayerViewController::Dependencies d;
        d.engineFactory = &factory;
        d.defaults = &defaults;
        window = PlayerWindowController::create(false, false, std::move(d));
        vc = &window->playerVC();
        window->window()->resize(960, 600);
        window->window()->show();
    }
    ~ControlBarPlayback() override {
        ::unsetenv("QX_UI_PIN");
        window.reset();
        brimlo::testing::drainSharedDevice();
        resumeSaveQueue()->sync([] {});
        setTextLookup({});
    }

    PlayerEngine& core() { return *vc->core(); }
    // The track's rectangle in the controls' host widget (y down).
    QRectF trackInWidget() {
        QXProgressView& track = vc->controlBar().view()->track();
        const platform::ui::Rect r = track.convertRectToView(track.bounds(), nullptr);
        const double h = vc->playerView().controlsHost().height();
        return QRectF(r.minX(), h - r.maxY(), r.size.width, r.size.height);
    }

    brimlo::testing::ScratchDir scratch;
    platform::UserDefaults defaults{scratch.path() / "defaults.json"};
    PlayerEngineBindingFactory factory;
    std::shared_ptr<PlayerWindowController> window;
    PlayerViewController* vc = nullptr;
};

TEST_F(ControlBarPlayback, TheBarShowsThePositionAndAClickOnTheTrackSeeksThere) {
    EXPECT_EQ(vc->controlBar().view(), nullptr) << "a window that opened nothing has no bar";
    vc->open(platform::Url::fileURL(brimlo::testing::fixturePath("h264_aac_6s.mp4").string()));
    ASSERT_TRUE(waitUntil([&] { return core().state() == PlayerEngineState::playing; }, 30000));
    ASSERT_TRUE(waitUntil([&] { return vc->controlBar().view() && vc->controlBar().isVisible(); }, 30000))
        << "installed with the first state change or position, and shown while the file plays";
    QXChromeView& bar = *vc->controlBar().view();
    EXPECT_EQ(vc->controlBar().presenter(), static_cast<PlayerChromePresenting*>(&bar));
    ASSERT_NE(vc->playbackCursor(), nullptr);
    EXPECT_FALSE(vc->playbackCursor()->chromeHidden()) << "the pointer knows the bar is up";

    // A known place: paused at 3 s of 6.
    core().pause();
    core().seekTo(3.0, true, false);
    // The window has taken the film's shape (its fit animates) before the bar is measured.
    ASSERT_TRUE(waitUntil(
        [&] { return std::abs(bar.latestPosition() - 3.0) < 0.1 && !bar.isHidden() && !vc->frame().fitAnimation(); },
        30000))
        << "position " << bar.latestPosition();
    const double duration = core().duration();
    ASSERT_GT(duration, 5.0);
    waitUntil([] { return false; }, 300);  // the fade-in and the next frame of the controls

    const QImage picture = vc->playerView().window()->grab().toImage();
    picture.save(QString::fromStdString((scratch.path() / "window.png").string()));
    const QRectF track = trackInWidget();
    const QPoint origin = vc->playerView().mapTo(vc->playerView().window(), QPoint(0, 0));
    const int row = origin.y() + static_cast<int>(track.center().y());
    const double scale = picture.devicePixelRatio();
    auto white = [&](int x) {
        const QColor c = picture.pixelColor(static_cast<int>((origin.x() + x) * scale), static_cast<int>(row * scale));
        return c.red() > 235 && c.green() > 235 && c.blue() > 235;
    };
    int fill = 0;
    for (int x = static_cast<int>(track.left()) + 1; x < track.right() && white(x); ++x) ++fill;
    const double expected = track.width() * (bar.latestPosition() / duration);
    EXPECT_NEAR(fill, expected, 4) << "the played part of the track, in the picture of the window";
    EXPECT_GT(fill, track.width() * 0.35);
    // The bar is there: its labels read the position, the play button shows play.
    EXPECT_EQ(bar.curLabel().text(), "0:03");
    EXPECT_FALSE(bar.playBtn().showsPause);
    const QColor below = picture.pixelColor(static_cast<int>((origin.x() + track.left()) * scale),
                                            static_cast<int>((origin.y() + track.bottom() + 30) * scale));
    EXPECT_LT(below.lightness(), 200) << "the scrim darkens the picture under the controls";

    // A click at 80 % of the track seeks the engine there.
    QWidget& host = vc->playerView().controlsHost();
    const QPoint at(static_cast<int>(track.left() + track.width() * 0.8), static_cast<int>(track.center().y()));
    QTest::mouseMove(&host, at);
    QTest::mouseClick(&host, Qt::LeftButton, Qt::NoModifier, at);
    const double target = duration * 0.8;
    EXPECT_TRUE(waitUntil([&] { return std::abs(core().position() - target) < 1.0; }, 30000))
        << "position " << core().position() << ", wanted near " << target;
    EXPECT_FALSE(vc->controlBar().isScrubbing());
}

}  // namespace
