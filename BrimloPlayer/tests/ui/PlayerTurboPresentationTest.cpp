// What a person sees of the hold-Space speed-up in a shown window over a
// scripted engine, on virtual time: the turbo overlay and the control bar's
// turbo state through a tap, a hold and the file ending under it, and the
// speed-up's rate from the playing rate and the setting.
#include "ScriptedWindowTest.hpp"

#include "controls/ControlBarPalette.hpp"
#include "controls/QXChromeView.hpp"
#include "controls/QXCompareOverlayView.hpp"
#include "controls/QXPlayPauseButton.hpp"
#include "controls/QXProgressView.hpp"
#include "controls/QXRollingDigitLabel.hpp"
#include "controls/QXTurboHUDView.hpp"
#include "ui/PlayerTurboPresenter.hpp"
#include "ui/PlayerView.hpp"

#include "platform/VirtualClock.hpp"
#include "platform/ui/InterfaceSettings.hpp"

#include <QWidget>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
namespace k = player_key_code;
using HUD = QXTurboHUDView::Phase;

// The modifiers and the repeat flag keep their defaults, so the same event serves for press and
// release. How long the key is held comes from the scheduler and not from key repeats.
PlayerKeyEvent space() {
    PlayerKeyEvent e;
    e.keyCode = k::space;
    e.charactersIgnoringModifiers = " ";
    return e;
}

// Puts the window on one manual scheduler that serves as both main executor and uptime clock, so
// timers and layer animations follow the time a test sets. Tests call playFilm() first, since
// bar() needs the installed control bar, and then drive the gesture with hold() and release().
class PlayerTurboPresentationTest : public ScriptedWindowTest {
protected:
    // The scheduler is a member of this class and so is built after the base. The window is
    // therefore opened here in the body, once both clocks are installed, so that nothing it
    // schedules while being built lands on real time.
    PlayerTurboPresentationTest() : scheduler(1'000'000'000) {
        ::setenv("QX_UI_PIN", "1", 1);  // the bar stays up once shown
        scheduler.installAsMainExecutor();
        scheduler.installAsUptimeClock();
        platform::ui::InterfaceSettings::setReduceMotion(false);
        openWindow(scriptedDependencies());
        // Later numbers rest on this size: the middle at 400, the caption centres at 200 and 600,
        // and the divider's left edge at 398.5.
        window->window()->resize(800, 450);
        window->window()->show();
    }
    ~PlayerTurboPresentationTest() override {
        ::unsetenv("QX_UI_PIN");
        // The setting is static and outlives the window, so a test that turned it on must not
        // leave it on for the next one.
        platform::ui::InterfaceSettings::setReduceMotion(false);
    }
    // A 100 s file playing at 10 s with the bar installed and shown.
    void playFilm(double rate = 1) {
        // The open comes first, and the engine's values are filled in before it reports playing,
        // so whoever handles that report already finds the duration, position and rate.
        vc->open(platform::Url::fileURL("/m/film.mkv"));
        core->durationValue = 100;
        core->positionValue = 10;
        core->playbackRateValue = rate;
        core->report(PlayerEngineState::playing);
        scheduler.advance(400ms);
        // bar() dereferences this view, so it is checked before a test goes on to use it.
        ASSERT_TRUE(vc->controlBar().view());
    }
    QXChromeView& bar() { return *vc->controlBar().view(); }
    QXTurboHUDView* hud() { return vc->turboPresenter()->hud(); }
    // Press and wait: 250 ms is long enough to turn the charge into an active speed-up. The key
    // stays down until release().
    void hold() {
        vc->handleKeyDown(space());
        scheduler.advance(250ms);
    }
    void release() { vc->handleKeyUp(space()); }
    // Tells whether a ring animation is attached, as 0 or 1, and doesn't add up engages. Each ring
    // uses the same key, so two engages can only be told apart by comparing the animation objects.
    int ringsStarted() { return bar().turboRing().animationForKey("shock") ? 1 : 0; }
    // The media time now (the virtual uptime).
    double now() const { return static_cast<double>(scheduler.nowMicros()) / 1e6; }
    // One frame of the controls' layer tree: animations that ended complete.
    void frame() { vc->playerView().controlsHost().viewHost().layerTree().prepareFrame(now()); }

    platform::ManualScheduler scheduler;
};

TEST_F(PlayerTurboPresentationTest, AHoldShowsThePillAndLocksTheBarUntilReleased) {
    playFilm();
    // No time passes after this press, so the checks up to the advance see the charging phase
    // alone.
    vc->handleKeyDown(space());
    ASSERT_TRUE(hud());
    EXPECT_EQ(hud()->phase(), HUD::charging);
    EXPECT_TRUE(hud()->superview()) << "the overlay lies over the picture";
    EXPECT_TRUE(bar().turboLocked());
    EXPECT_EQ(bar().playBtn().turboPhase(), QXTurboPhase::charging);
    // The lock comes with the press, but the bar's turbo state waits for the rate to change: a
    // charge may still turn out to be a tap.
    EXPECT_FALSE(bar().latestTurbo());

    scheduler.advance(250ms);
    EXPECT_EQ(core->playbackRateValue, 2.0);
    EXPECT_EQ(hud()->phase(), HUD::active);
    EXPECT_FALSE(hud()->isHidden());
    EXPECT_EQ(hud()->accessibilityValue, rateText(2));
    EXPECT_EQ(bar().playBtn().turboPhase(), QXTurboPhase::active);
    EXPECT_TRUE(bar().latestTurbo()) << "the rate chip turns orange";
    EXPECT_EQ(ringsStarted(), 1);
    const platform::ui::Rect pill = hud()->frame();
    EXPECT_NEAR(pill.midX(), 400, 1) << "centred at the top of the picture";
    // Y grows upwards here, so the top of the picture is maxY, and the pill's upper edge lies 24
    // points below it.
    EXPECT_EQ(pill.maxY(), vc->playerView().controlsHost().contentView().bounds().maxY() - 24);

    // A locked bar: a press on the track sends no scrub.
    int scrubs = 0;
    // Takes the place of the bar's own scrub handler, so a press that got through would be counted
    // here.
    bar().track().onScrub = [&](double) { ++scrubs; };
    // Converting to a null view gives host coordinates, which is what locationInHost takes.
    platform::ui::Rect t = bar().track().convertRectToView(bar().track().bounds(), nullptr);
    platform::ui::MouseEvent press;
    press.locationInHost = {t.midX(), t.midY()};
    bar().track().mouseDown(press);
    EXPECT_EQ(scrubs, 0);

    release();
    EXPECT_EQ(core->playbackRateValue, 1.0);
    // The rate and the bar go back at once, while the overlay still has its way out to play and is
    // not yet idle.
    EXPECT_EQ(hud()->phase(), HUD::dismissing);
    EXPECT_FALSE(bar().turboLocked());
    EXPECT_FALSE(bar().latestTurbo());
    EXPECT_EQ(bar().playBtn().turboPhase(), QXTurboPhase::idle);
}

TEST_F(PlayerTurboPresentationTest, AWindowsFirstChargeLineShowsWhereThePillWillOpen) {
    playFilm();
    vc->handleKeyDown(space());
    ASSERT_TRUE(hud());
    ASSERT_EQ(hud()->phase(), HUD::charging);
    // Measured while charging, before any time has passed, so the overlay has to be laid out by
    // the press itself.
    const platform::ui::Rect place = hud()->frame();
    const platform::ui::Rect content = vc->playerView().controlsHost().contentView().bounds();
    EXPECT_EQ(place.size.width, hud()->pillWidth());
    EXPECT_GT(place.size.width, 0);
    EXPECT_NEAR(place.midX(), content.midX(), 1) << "centred";
    EXPECT_EQ(place.maxY(), content.maxY() - 24) << "at the top of the picture";
    // The line's frame is in the pill's own coordinates, so its middle is compared with half the
    // pill's width and not with the middle of the picture.
    const platform::ui::Rect line = hud()->line().frame();
    EXPECT_NEAR(line.midX(), place.size.width / 2, 0.5) << "the line across the pill's place";
    EXPECT_EQ(line.size.width, hud()->pillWidth());
    release();
}

TEST_F(PlayerTurboPresentationTest, ATapRetractsTheLineAndEachEngageSendsOneRing) {
    playFilm();
    vc->handleKeyDown(space());
    // Press and release share one instant of virtual time, which makes this a tap: the charge is
    // dropped and the tap pauses playback.
    release();
    ASSERT_TRUE(hud());
    EXPECT_EQ(hud()->phase(), HUD::idle);
    EXPECT_EQ(ringsStarted(), 0) << "no ring without a speed-up";
    EXPECT_FALSE(bar().turboLocked());
    EXPECT_EQ(core->state(), PlayerEngineState::paused);

    vc->handleKeyDown(space());  // plays again: a tap while paused never charges
    release();
    // Changed while the window is already open, so the setting has to be read when the speed-up
    // engages.
    platform::ui::InterfaceSettings::setReduceMotion(true);
    hold();
    EXPECT_EQ(hud()->phase(), HUD::active);
    EXPECT_EQ(ringsStarted(), 0) << "reduce motion: no ring";
    release();
    EXPECT_TRUE(hud()->isHidden()) << "reduce motion hides at once";
}

TEST_F(PlayerTurboPresentationTest, ABarShownAfterEngagingDrawsTheRateChipOrange) {
    playFilm();
    const platform::ui::Color white = platform::ui::Color::white();
    EXPECT_EQ(bar().rateChip().textColor(), white);
    bar().hide();
    // The bar counts as hidden only after its fade: the advance takes the clock past the end, and
    // frame() then lets the layer tree complete the animation.
    scheduler.advance(300ms);
    frame();
    ASSERT_TRUE(bar().isBarHidden()) << "faded out";
    hold();
    EXPECT_EQ(bar().rateChip().textColor(), white) << "a hidden bar is not drawn";
    bar().show();
    EXPECT_EQ(bar().rateChip().textColor(), ControlBarPalette::turboOrange()) << "the colour follows at show";
    EXPECT_EQ(bar().rateChip().lastText(), rateText(2));
    release();
    EXPECT_EQ(bar().rateChip().textColor(), white);
    EXPECT_EQ(bar().rateChip().lastText(), rateText(1));
}

// The shock ring's look at set times of its half second, on the virtual
// media clock: it grows from 0.55 to 2.1 times its size, fades from 0.95
// through 0.7 (at 45 % of the eased progress) to nothing, and thins from 3 to
// 0.5 points; its model stays invisible. Every engage sends one ring of its own.
TEST_F(PlayerTurboPresentationTest, TheShockRingGrowsFadesAndThinsOncePerEngage) {
    playFilm();
    platform::ui::Layer& ring = bar().turboRing();
    hold();
    // hold() returns just as the speed-up engages, so this moment is the ring's time zero.
    const double engagedAt = now();
    const auto first = ring.animationForKey("shock");
    ASSERT_TRUE(first);
    EXPECT_EQ(ring.animationKeys(), std::vector<std::string>{"shock"}) << "one group";
    const platform::ui::TimingFunction ease = platform::ui::TimingFunction::easeOut();
    struct At {
        double seconds;
        double scale, opacity, lineWidth;
    };
    // The group lasts half a second, so a quarter second is half its time, and easing turns that
    // 0.5 into the progress used below.
    const double f25 = ease(0.5);  // the eased progress a quarter second in
    // With eased progress p, scale is 0.55 + 1.55p and width 3 - 2.5p. Opacity has a corner at p =
    // 0.45, where both branches give 0.7. For p = 0.6 that makes scale 1.48, width 1.5 and opacity
    // about 0.51. The last row stops just short of 0.5 s, since the model's values show once the
    // group is over.
    const At expected[] = {
        {0, 0.55, 0.95, 3.0},
        {0.25, 0.55 + 1.55 * f25, f25 < 0.45 ? 0.95 - 0.25 * f25 / 0.45 : 0.7 * (1 - (f25 - 0.45) / 0.55),
         3.0 - 2.5 * f25},
        {0.4999, 2.1, 0.0, 0.5},
    };
    for (const At& at : expected) {
        SCOPED_TRACE(testing::Message() << at.seconds << " s after engaging");
        // Works out the look for a given time without moving the scheduler, so the samples don't
        // disturb each other.
        const platform::ui::LayerState shown = ring.presentationAt(engagedAt + at.seconds);
        EXPECT_NEAR(shown.transform.scaleX, at.scale, 0.01);
        EXPECT_NEAR(shown.transform.scaleY, at.scale, 0.01);
        EXPECT_NEAR(shown.opacity, at.opacity, 0.01);
        EXPECT_NEAR(shown.lineWidth, at.lineWidth, 0.01);
    }
    EXPECT_EQ(ring.presentationAt(engagedAt + 0.6).opacity, 0) << "gone once the group ends";
    EXPECT_EQ(ring.opacity(), 0);
    EXPECT_EQ(ring.model().lineWidth, 2.5);

    release();
    hold();
    const auto second = ring.animationForKey("shock");
    ASSERT_TRUE(second);
    EXPECT_NE(second, first) << "a second engage sends a ring of its own";
    EXPECT_EQ(ring.animationKeys(), std::vector<std::string>{"shock"});
    EXPECT_NEAR(ring.presentationAt(now()).transform.scaleX, 0.55, 0.01) << "starting over";
    release();
}

TEST_F(PlayerTurboPresentationTest, TheSpeedUpDoublesOrTakesTheSettingUpToFive) {
    struct Case {
        double playing;
        double setting;
        double turbo;
    };
    // The cases fit min(5, max(2 × rate, setting)): 2x gives 4, 3x would give 6 and stops at 5,
    // 0.1x would give 0.2 and is lifted to the setting of 2, and a setting of 3 beats the doubled
    // 1x.
    for (const Case c : {Case{1, 2, 2}, Case{2, 2, 4}, Case{3, 2, 5}, Case{0.1, 2, 2}, Case{1, 3, 3}}) {
        SCOPED_TRACE(testing::Message() << c.playing << "x with setting " << c.setting);
        // Set before the hold in a window that is reused for each case, so a changed setting must
        // count from the next engage.
        defaults.set(QXTurboGesture::kRateKey, c.setting);
        playFilm(c.playing);
        hold();
        EXPECT_DOUBLE_EQ(core->playbackRateValue, c.turbo);
        EXPECT_EQ(hud()->accessibilityValue, rateText(c.turbo));
        release();
        EXPECT_DOUBLE_EQ(core->playbackRateValue, c.playing);
    }
}

TEST_F(PlayerTurboPresentationTest, TheFileEndingUnderTurboEndsItAndTheBarComesBack) {
    playFilm();
    hold();
    // The key is still down here. The end of the file has to finish the speed-up by itself, and
    // the release that follows finds nothing left to end.
    core->report(PlayerEngineState::ended);
    EXPECT_EQ(vc->keyboard().turbo().phase, QXTurboGesture::Phase::idle);
    EXPECT_EQ(core->playbackRateValue, 1.0) << "the rate before the speed-up";
    EXPECT_EQ(hud()->phase(), HUD::dismissing);
    EXPECT_FALSE(bar().turboLocked());
    release();
    EXPECT_EQ(vc->keyboard().turbo().phase, QXTurboGesture::Phase::idle);
}

TEST_F(PlayerTurboPresentationTest, HoldingCShowsTheComparisonCaptionsAndClicksGoThrough) {
    playFilm();
    // Stays the same for both presses of C, so the feature tier is the one condition that changes
    // between them.
    core->interpolationModeValue = 1;
    PlayerKeyEvent c;
    c.keyCode = k::c;
    c.charactersIgnoringModifiers = "c";
    vc->handleKeyDown(c);
    vc->handleKeyUp(c);
    EXPECT_FALSE(vc->compareOverlay()) << "not offered below the full feature tier";

    factory.full = true;
    vc->handleKeyDown(c);
    EXPECT_EQ(core->calls.back(), "compare on");
    ASSERT_TRUE(vc->compareOverlay());
    QXCompareOverlayView& overlay = *vc->compareOverlay();
    EXPECT_FALSE(overlay.isHidden());
    platform::ui::View& content = vc->playerView().controlsHost().contentView();
    EXPECT_EQ(overlay.frame(), content.bounds());
    // The divider is 3 points wide and centred: 400 - 1.5 = 398.5. Each caption is centred in its
    // half, 0 to 400 and 400 to 800.
    EXPECT_EQ(overlay.divider().frame(), (platform::ui::Rect{398.5, 0, 3, content.bounds().size.height}));
    EXPECT_NEAR(overlay.leftCaption().frame().midX(), 200, 1);
    EXPECT_NEAR(overlay.rightCaption().frame().midX(), 600, 1);
    EXPECT_EQ(overlay.leftCaption().frame().maxY(), content.bounds().maxY() - 24);

    // A click where the bar's track lies still reaches the track.
    QXProgressView& track = bar().track();
    const platform::ui::Rect t = track.convertRectToView(track.bounds(), nullptr);
    platform::ui::View* hit = vc->playerView().controlsHost().viewHost().hitTest(t.center());
    EXPECT_TRUE(hit && hit->isDescendantOf(&bar())) << "the overlay takes no click";

    vc->handleKeyUp(c);
    EXPECT_EQ(core->calls.back(), "compare off");
    // Releasing the key hides the overlay and keeps the view, so the reference taken above is
    // still good.
    EXPECT_TRUE(overlay.isHidden());
}

}  // namespace
