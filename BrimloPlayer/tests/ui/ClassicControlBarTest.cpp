// The classic control bar (QX_UI=legacy) in a window over a scripted engine,
// on virtual time: what the first presentation sets, what its controls ask
// of the engine, and the slider's paced seeks with the last place sought.
#include "ScriptedWindowTest.hpp"
#include "QtTestSupport.hpp"

#include "player/LegacyChromeAdapter.hpp"
#include "ui/ClassicControlBar.hpp"
#include "ui/PlayerControlBar.hpp"
#include "ui/ScrubSlider.hpp"

#include "platform/VirtualClock.hpp"

#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTest>

#include <cstdlib>

namespace {

using namespace std::chrono_literals;

// Runs the window against a recording engine and a clock that moves only when a test advances it.
// A test sets values on core, reports a state, advances the scheduler, then reads the widgets or
// the calls and seeks core has collected. The environment and the virtual clock must be in place
// before the window opens, and playFilm() must run before bar(), which dereferences a view that
// exists only once the bar is installed.
class ClassicControlBarTest : public ScriptedWindowTest {
protected:
    ClassicControlBarTest() : scheduler(1'000'000'000) {
        ::setenv("QX_UI", "legacy", 1);
        ::setenv("QX_UI_PIN", "1", 1);  // the bar stays up once shown
        scheduler.installAsMainExecutor();
        scheduler.installAsUptimeClock();
        openWindow(scriptedDependencies());
        window->window()->resize(800, 450);
        window->window()->show();
    }
    ~ClassicControlBarTest() override {
        ::unsetenv("QX_UI");
        ::unsetenv("QX_UI_PIN");
    }
    // A 100 s file playing at 10 s with the bar installed and shown.
    void playFilm() {
        vc->open(platform::Url::fileURL("/m/film.mkv"));
        core->durationValue = 100;
        core->positionValue = 10;
        core->report(PlayerEngineState::playing);
        // No real time passes here, so work queued by the report runs only through this step.
        scheduler.advance(400ms);
        ASSERT_NE(vc->controlBar().classicView(), nullptr);
    }
    ClassicControlBar& bar() { return *vc->controlBar().classicView(); }
    std::vector<double> seekTargets() const {
        std::vector<double> targets;
        for (const auto& s : core->seeks) targets.push_back(s.position);
        return targets;
    }

    platform::ManualScheduler scheduler;
};

}  // namespace

TEST_F(ClassicControlBarTest, TheFirstPresentationSetsEveryControlAndTheButtonsDriveTheEngine) {
    playFilm();
    EXPECT_EQ(vc->controlBar().view(), nullptr) << "no control bar of the other kind";
    EXPECT_NE(dynamic_cast<LegacyChromeAdapter*>(vc->controlBar().presenter()), nullptr);
    EXPECT_TRUE(vc->controlBar().isVisible());
    EXPECT_EQ(bar().playButton().text(), QStringLiteral("\u23F8")) << "playing shows pause";
    EXPECT_EQ(bar().timeLabel().text(), "0:10 / 1:40");
    // 10 s of 100 s is a tenth of the track, hence a tenth of kSteps.
    EXPECT_EQ(bar().slider().value(), ScrubSlider::kSteps / 10);
    EXPECT_EQ(bar().rateLabel().text(), "1.0x");
    EXPECT_EQ(bar().volumeLabel().text(), "100%");
    EXPECT_EQ(bar().volumeSlider().maximum(), 100);
    EXPECT_EQ(bar().muteButton().text(), QString::fromUtf8("\xF0\x9F\x94\x8A"));
    EXPECT_EQ(bar().y() + bar().height(), vc->playerView().height()) << "along the bottom of the picture";
    EXPECT_EQ(bar().width(), vc->playerView().width());
    EXPECT_GE(bar().slider().width(), 60);

    // Compared as a difference, so earlier calls do not matter.
    const int before = core->count("togglePlayPause");
    bar().playButton().click();
    EXPECT_EQ(core->count("togglePlayPause"), before + 1);
    bar().rewindButton().click();
    ASSERT_FALSE(core->seeks.empty());
    // The scripted position is still the 10 s set by playFilm(), so the target is exactly 10 - 5.
    EXPECT_DOUBLE_EQ(core->seeks.back().position, 5) << "5 s back from 10";
    bar().muteButton().click();
    EXPECT_TRUE(core->isMuted());

    // With the boost unlocked the volume slider reaches 500 %; the label rounds halves up.
    ChromePresentation p = vc->chromePresentation();
    p.volumeBoost = VolumeBoostPresentation::unlocked;
    // 250.5 is exact in binary, so it is a true half: rounding to even would give 250, and only
    // rounding up gives 251.
    p.volumePercent = 250.5;
    // The mute click above may have left the copied presentation muted; clearing it means the
    // muted speaker checked at the end can come only from the 0 %.
    p.isMuted = false;
    vc->controlBar().presenter()->render(p);
    EXPECT_EQ(bar().volumeSlider().maximum(), 500);
    EXPECT_EQ(bar().volumeLabel().text(), "251%");
    EXPECT_EQ(core->count("setVolume"), 0) << "showing a volume sends none";
    bar().volumeSlider().setValue(80);
    EXPECT_EQ(core->count("setVolume"), 1) << "moving the slider does";
    p.volumePercent = 0;
    vc->controlBar().presenter()->render(p);
    EXPECT_EQ(bar().muteButton().text(), QString::fromUtf8("\xF0\x9F\x94\x87")) << "0 % shows the muted speaker";
}

TEST_F(ClassicControlBarTest, DraggingTheSliderSeeksAtMostEvery50msAndTheLastPlaceIsSought) {
    playFilm();
    core->seeks.clear();
    ScrubSlider& slider = bar().slider();
    slider.onTrackBegan();
    EXPECT_TRUE(vc->controlBar().isScrubbing());
    for (int i = 1; i <= 5; ++i) {
        // With a 100 s file, i = 1 lands on 21 s and i = 5 on 25 s. The changes fall 0, 10, 20, 30
        // and 40 ms after the first.
        slider.setValue(ScrubSlider::kSteps * (20 + i) / 100);
        scheduler.advance(10ms);
    }
    EXPECT_EQ(seekTargets(), (std::vector<double>{21})) << "the first change seeks at once, the rest wait";
    EXPECT_EQ(bar().timeLabel().text(), "0:25 / 1:40") << "the label follows the drag";
    slider.onTrackEnded();
    EXPECT_FALSE(vc->controlBar().isScrubbing());
    scheduler.advance(60ms);
    // Comparing the whole list also shows that 22, 23 and 24 were dropped and that 25 was sent
    // once, not again for the release.
    EXPECT_EQ(seekTargets(), (std::vector<double>{21, 25})) << "the trailing seek takes the last place";
    for (const auto& s : core->seeks) EXPECT_FALSE(s.precise) << "no precise seek on release";

    // A click on the track seeks there.
    core->seeks.clear();
    // Lets the drag's pacing interval run out. The click's seek is expected without advancing the
    // clock again, so it must not be held back as a trailing one.
    scheduler.advance(100ms);
    const QPoint at(static_cast<int>(slider.width() * 0.75), slider.height() / 2);
    QTest::mouseClick(&slider, Qt::LeftButton, Qt::NoModifier, at);
    ASSERT_EQ(core->seeks.size(), 1u);
    // The tolerance is 6 s, or 6 % of the track, because the handle's size shifts how a pixel maps
    // to a value.
    EXPECT_NEAR(core->seeks[0].position, 75, 6);

    // Without a duration the slider is ignored.
    core->seeks.clear();
    core->durationValue = 0;
    slider.onTrackBegan();
    slider.setValue(ScrubSlider::kSteps / 2);
    slider.onTrackEnded();
    // Longer than the pacing interval, so a delayed seek would show up as well as an immediate
    // one.
    scheduler.advance(100ms);
    EXPECT_TRUE(core->seeks.empty());
}

TEST_F(ClassicControlBarTest, ANarrowWindowKeepsTheSliderUsable) {
    playFilm();
    window->window()->resize(320, 240);
    // Lets the resize settle first, so that layoutIn() is the last layout before the width is
    // read.
    drainEvents();
    bar().layoutIn(320, 200);
    EXPECT_EQ(bar().slider().width(), 60);
}
