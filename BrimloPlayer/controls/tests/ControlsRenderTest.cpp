// The widgets as the Qt painter draws them on the offscreen platform: the
// play/pause shapes, a boosted volume control, chips with their lamps, the
// glimmer and the turbo pill. Each test writes its picture next to the test program
// (controls-*.png) for a look.
#include "controls/ControlBarDrawing.hpp"
#include "controls/ControlBarPalette.hpp"
#include "controls/QXChipButton.hpp"
#include "controls/QXIconButton.hpp"
#include "controls/QXOpeningGlimmerView.hpp"
#include "controls/QXPlayPauseButton.hpp"
#include "controls/QXSpinIconButton.hpp"
#include "controls/QXTurboHUDView.hpp"
#include "controls/QXVolumeControl.hpp"
#include "platform/VirtualClock.hpp"
#include "platform/ui/ViewHost.hpp"
#include "platform/ui/qt/LayerPainter.hpp"
#include "platform/ui/qt/QtText.hpp"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

using namespace platform::ui;
using namespace platform::ui::qt;

namespace {

// Draws real widgets into an image and probes single pixels or small areas of it, at three pixels
// to the point. A test builds its widgets in the host, moves virtual time to the moment it wants,
// and calls render, which lays out, prepares the frame and paints. Probes use the host's y-up
// points, and at() turns them into pixels. The thresholds are loose, so that they separate drawn
// from undrawn without depending on exact shades or glyph shapes.
constexpr double kScale = 3;

// Stands apart from ControlsTest: it sets no display link factory, so the tests get their moment
// just by advancing the scheduler.
class ControlsRenderTest : public ::testing::Test {
protected:
    ControlsRenderTest() : scheduler_(20'000'000) {
        scheduler_.installAsUptimeClock();
        scheduler_.installAsMainExecutor();
        // Widgets are built in the test bodies, after this, so their titles are measured by Qt,
        // which also draws them.
        installQtTextMeasurer();
        InterfaceSettings::setReduceMotion(false);
    }
    // The host's tree at its current time, scaled up, over the bar's dark backdrop.
    QImage render(const std::string& name) {
        // Layout comes before the frame is prepared, and both before painting, so the picture
        // shows current frames and the animation values of the present virtual time.
        host_.layoutIfNeeded();
        host_.layerTree().prepareFrame(currentMediaTime());
        const Size s = host_.size();
        QImage image(static_cast<int>(s.width * kScale), static_cast<int>(s.height * kScale), QImage::Format_ARGB32_Premultiplied);
        image.fill(QColor(28, 28, 30));
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(kScale, kScale);
        LayerPainter::paint(p, host_.layerTree(), s.height, QRectF(0, 0, s.width, s.height));
        // The painter refers to the image, so it has to finish before the image is saved and
        // returned.
        p.end();
        image.save(QString::fromStdString(std::string(BRIMLO_RENDER_DIR) + "/controls-" + name + ".png"));
        return image;
    }
    // The colour at a point of the y-up host space.
    static QColor at(const QImage& img, double x, double y) {
        // Rows count downwards from the top, hence the flip: in a host 44 high the image has 132
        // rows, and y = 22 reads row 131 - 66 = 65. The point must lie inside the host; y = 44
        // would give row -1.
        return img.pixelColor(static_cast<int>(x * kScale), img.height() - 1 - static_cast<int>(y * kScale));
    }
    // The plain mean of the channels, 0 to 255, rounded down. The backdrop (28, 28, 30) comes to
    // 28, the level against which the thresholds below are to be read.
    static int brightness(const QColor& c) { return (c.red() + c.green() + c.blue()) / 3; }
    // The brightest pixel of a y-up rectangle.
    static int maxBrightness(const QImage& img, const Rect& r) {
        // An empty rectangle gives 0. The steps are a third of a point, one pixel at this scale.
        int best = 0;
        for (double y = r.minY(); y < r.maxY(); y += 1 / kScale)
            for (double x = r.minX(); x < r.maxX(); x += 1 / kScale) best = std::max(best, brightness(at(img, x, y)));
        return best;
    }

    // Declared before the host, so it is destroyed after it and outlasts the widgets in the tree.
    platform::ManualScheduler scheduler_;
    ViewHost host_;
};

TEST_F(ControlsRenderTest, PauseBarsStandUprightWithAGapBetweenThem) {
    host_.setSize({180, 44});
    auto play = std::make_shared<QXPlayPauseButton>(44);
    auto pause = std::make_shared<QXPlayPauseButton>(44);
    pause->setFrame({50, 0, 44, 44});
    host_.contentView().addSubview(play);
    host_.contentView().addSubview(pause);
    pause->showsPause = true;
    // The flag only names the wanted shape; applyShape puts it in. False asks for no animation, as
    // no time passes before the picture is taken.
    pause->applyShape(false);
    auto back = std::make_shared<QXSpinIconButton>("gobackward.5", "Back", 17, 32);
    back->setFrame({100, 6, 32, 32});
    auto mute = std::make_shared<QXIconButton>("speaker.wave.2.fill", 17, 32);
    mute->setFrame({140, 6, 32, 32});
    host_.contentView().addSubview(back);
    host_.contentView().addSubview(mute);
    host_.mouseMoved({{156, 22}});  // the pointer over the mute button lights its background
    const QImage img = render("play-pause");

    // Play: the triangle's left edge is filled at mid height, its tip region is not at the top.
    EXPECT_GT(brightness(at(img, 22 - 6, 22)), 200) << "inside the play triangle";
    // The icon box is 16 by 19 points, so around the centre 22 it reaches from 14 to 30. At x = 28
    // the triangle has nearly narrowed to its tip, and 8 points above the middle is well outside
    // it.
    EXPECT_LT(brightness(at(img, 22 + 6, 22 + 8)), 80) << "above the triangle's slope";
    // Pause: two upright bars left and right of the centre, clear between them
    // and above and below them.
    const double cx = 50 + 22;
    EXPECT_GT(brightness(at(img, cx - 4.5, 22)), 200) << "left bar";
    EXPECT_GT(brightness(at(img, cx + 4.5, 22)), 200) << "right bar";
    EXPECT_LT(brightness(at(img, cx, 22)), 80) << "the gap between the bars";
    EXPECT_GT(brightness(at(img, cx - 4.5, 22 + 8)), 200) << "the bars are tall";
    EXPECT_LT(brightness(at(img, cx - 4.5, 22 + 11.5)), 80) << "and end above 9.5 + 1.5 points";
    // Both points lie 5 points right of and 6 above their button's lower left corner, so the hover
    // is what sets them apart.
    EXPECT_GT(brightness(at(img, 145, 12)), brightness(at(img, 105, 12)) + 20) << "the hovered button's glow";
    EXPECT_GT(maxBrightness(img, {106, 12, 20, 20}), 200) << "the back symbol is drawn";
}

TEST_F(ControlsRenderTest, BoostedVolumeShowsTheHeatTrack) {
    host_.setSize({160, 30});
    auto volume = std::make_shared<QXVolumeControl>();
    host_.contentView().addSubview(volume);
    volume->setBoostUnlocked(true);
    volume->setVolumePercent(300, false, true);
    // Without this wait the picture would catch the boost track part way through its reveal.
    scheduler_.advance(std::chrono::milliseconds(400));  // the reveal has run
    const QImage img = render("volume-300");

    const QColor normal = at(img, 8 + 40, 18);
    EXPECT_GT(brightness(normal), 220) << "the normal track is full";
    // The boost part begins at x = 88, where the normal track ends. At 300 percent 14 points into
    // it is filled, and 50 points in is not.
    const QColor boost = at(img, 88 + 14, 18);
    EXPECT_GT(boost.red(), 200) << "the boost fill is warm";
    EXPECT_LT(boost.blue(), boost.red() - 40) << "tinted by the heat ramp";
    EXPECT_LT(brightness(at(img, 88 + 50, 18)), 120) << "the unfilled boost track is faint";
    // Text is looked for by its brightest pixel, since the place of a stroke depends on the font.
    EXPECT_GT(maxBrightness(img, {30, 1, 36, 9}), 150) << "the readout under the track";
}

TEST_F(ControlsRenderTest, APromptedVolumeShowsItsChevronsOverTheFaintBoostTrack) {
    host_.setSize({160, 30});
    auto volume = std::make_shared<QXVolumeControl>();
    host_.contentView().addSubview(volume);
    // The boost is prompted but never unlocked here, unlike in the test before.
    volume->setBoostPrompted(true);
    scheduler_.advance(std::chrono::milliseconds(400));
    const QImage img = render("volume-prompted");
    const QColor chevron = at(img, 116, 20.75 + 2);  // the high chevron's tip
    EXPECT_GT(chevron.red(), 200);
    EXPECT_LT(chevron.blue(), 150) << "amber";
    EXPECT_LT(brightness(at(img, 140, 18)), 140) << "the locked boost track is only half shown";
    // The upper limit alone would pass with no track at all; being 10 brighter than the spot near
    // the right edge proves that something is drawn.
    EXPECT_GT(brightness(at(img, 140, 18)), brightness(at(img, 155, 18)) + 10);
}

TEST_F(ControlsRenderTest, ChipsWithLampsAndTheGlimmer) {
    host_.setSize({300, 70});
    auto motion = std::make_shared<QXChipButton>(116);
    motion->setFrame({10, 10, 116, 20});
    host_.contentView().addSubview(motion);
    motion->attachLamp(QXChipLampModel::Kind::orbit);
    // The place holder opens the title and keeps room for the lamp, which is drawn as a layer of
    // its own at that spot.
    AttributedString title = lampPlaceholder();
    title.append(" Motion 120", QXChipButton::titleFont(), Color::white());
    motion->setAttributedTitles(title, "on");
    // The arguments are on, enabled, colour, seen and animated. Without animation the lamp takes
    // its final look at once, and without a colour it takes its default.
    motion->lamp()->apply(true, true, Color::rgb(0.3, 0.85, 0.45), true, false);

    auto xdr = std::make_shared<QXChipButton>(48);
    xdr->setFrame({140, 10, 48, 20});
    host_.contentView().addSubview(xdr);
    xdr->attachLamp(QXChipLampModel::Kind::moon);
    AttributedString xdrTitle = lampPlaceholder();
    xdrTitle.append(" XDR", QXChipButton::titleFont(), Color::white());
    xdr->setAttributedTitles(xdrTitle, "xdr");
    xdr->lamp()->apply(true, true, std::nullopt, true, false);

    auto dark = std::make_shared<QXChipButton>(48);
    dark->setFrame({140, 40, 48, 20});
    host_.contentView().addSubview(dark);
    dark->attachLamp(QXChipLampModel::Kind::moon);
    dark->setAttributedTitles(xdrTitle, "xdr");
    // The same moon as the one below it but switched off, so the two probes differ in the on
    // state.
    dark->lamp()->apply(false, true, std::nullopt, true, false);

    auto glimmer = std::make_shared<QXOpeningGlimmerView>(Rect{200, 18, 90, 4});
    host_.contentView().addSubview(glimmer);
    scheduler_.advance(std::chrono::milliseconds(550));
    const QImage img = render("chips");

    // Converting to the null view gives host coordinates, which at() expects. The lamp's position
    // is in the chip's own space.
    const Point moon = xdr->convertPointToView(xdr->lamp()->layer().position(), nullptr);
    EXPECT_GT(brightness(at(img, moon.x, moon.y)), 200) << "a full moon is bright at its centre";
    const Point off = dark->convertPointToView(dark->lamp()->layer().position(), nullptr);
    EXPECT_LT(brightness(at(img, off.x, off.y)), 90) << "a dark moon: the shadow covers the disc";
    // The centre is dark by design, so the rim is searched for in a 7 point square around it and
    // must beat the centre by 15.
    EXPECT_GT(maxBrightness(img, {off.x - 3.5, off.y - 3.5, 7, 7}), brightness(at(img, off.x, off.y)) + 15) << "its rim shows";
    const Point orbit = motion->convertPointToView(motion->lamp()->layer().position(), nullptr);
    EXPECT_GT(at(img, orbit.x, orbit.y + 0.5).green(), 150) << "the resting ball sits on the place holder";
    // The glimmer covers x from 200 to 290. At 550 ms its middle, 245, must outshine a point 5
    // points from its left end.
    EXPECT_GT(brightness(at(img, 245, 20)), brightness(at(img, 205, 20)) + 30) << "the highlight is mid-sweep";
}

TEST_F(ControlsRenderTest, TheTurboPillShowsOrangeChevronsAndTheRate) {
    host_.setSize({240, 80});
    auto hud = QXTurboHUDView::make();
    host_.contentView().addSubview(hud);
    hud->unfold(1, 2);
    hud->placePill(host_.contentView().bounds(), 0);
    scheduler_.advance(std::chrono::milliseconds(1500));  // the spring settled, the digits rolled
    const QImage img = render("turbo");

    // Read after placePill, which sets the frame; the probes below are all relative to it.
    const Rect pill = hud->frame();
    EXPECT_EQ(pill.maxY(), 80 - 24);
    // The bare backdrop has a brightness of 28, so a value under 20 shows that the pill itself was
    // painted.
    EXPECT_LT(brightness(at(img, pill.minX() + 4, pill.midY())), 20) << "a dark pill";
    int orange = 0;
    // The chevrons move, so a fixed point might fall between two of them. The scan covers 30
    // points in half-point steps, and one hit is enough.
    for (double x = pill.minX() + 12; x < pill.minX() + 42; x += 0.5) {
        const QColor c = at(img, x, pill.midY());
        // The limits let in the turbo orange, whose green is 182, and keep out white digits by
        // their blue and the dark pill by its red.
        if (c.red() > 180 && c.green() > 60 && c.green() < 190 && c.blue() < 90) ++orange;
    }
    EXPECT_GT(orange, 0) << "the chevrons stream in turbo orange";
    EXPECT_GT(maxBrightness(img, {pill.minX() + 50, pill.minY() + 6, hud->textWidth(), 20}), 200) << "white digits";
}

}  // namespace
