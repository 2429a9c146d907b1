// Pixels of painted layer trees under the offscreen platform: the y-up flip,
// shapes, gradients, masks, text with monospaced digits and presentation
// values mid-flight.
#include "platform/VirtualClock.hpp"
#include "platform/ui/LayerTree.hpp"
#include "platform/ui/qt/LayerPainter.hpp"
#include "platform/ui/qt/QtText.hpp"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <chrono>

using namespace platform::ui;
using namespace platform::ui::qt;
using namespace std::chrono_literals;

namespace {

class LayerPainterTest : public ::testing::Test {
protected:
    LayerPainterTest() : clock_(1'000'000) {
        clock_.installAsUptimeClock();
        installQtTextMeasurer();
        tree_.root().setImplicitAnimationsEnabled(false);
        tree_.root().setAnchorPoint({0, 0});
        tree_.root().setFrame({0, 0, 100, 50});
    }
    std::shared_ptr<Layer> add(LayerKind kind, Rect frame) {
        auto l = Layer::make(kind);
        l->setImplicitAnimationsEnabled(false);
        l->setFrame(frame);
        tree_.root().addSublayer(l);
        return l;
    }
    // Paints at scale 1 into a transparent 100 × 50 image.
    QImage paint() {
        tree_.prepareFrame(currentMediaTime());
        QImage image(100, 50, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter p(&image);
        LayerPainter::paint(p, tree_, 50, QRectF(0, 0, 100, 50));
        return image;
    }

    platform::VirtualClock clock_;
    LayerTree tree_{Layer::make()};
};

TEST_F(LayerPainterTest, YUpLayersLandFlippedWithCornersAndBorders) {
    auto l = add(LayerKind::plain, {10, 5, 20, 10});
    l->setBackgroundColor(Color::rgb(1, 0, 0));
    auto b = add(LayerKind::plain, {50, 20, 30, 20});
    b->setBorderColor(Color::rgb(0, 0, 1));
    b->setBorderWidth(2);
    b->setCornerRadius(8);
    const QImage img = paint();
    // y 5...15 from the bottom is Qt's rows 35...45.
    EXPECT_EQ(img.pixelColor(20, 40), QColor(255, 0, 0));
    EXPECT_EQ(img.pixelColor(20, 10).alpha(), 0);
    EXPECT_EQ(img.pixelColor(65, 11), QColor(0, 0, 255)) << "the top border (y 39...40 up)";
    EXPECT_EQ(img.pixelColor(65, 20).alpha(), 0) << "a border leaves the inside clear";
    EXPECT_EQ(img.pixelColor(50, 10).alpha(), 0) << "the rounded corner is cut";
}

TEST_F(LayerPainterTest, ShapesGradientsAndMasks) {
    auto triangle = add(LayerKind::shape, {0, 0, 40, 40});
    triangle->setPath(Path::polygon({{0, 0}, {0, 40}, {40, 20}}));
    triangle->setFillColor(Color::rgb(0, 1, 0));
    auto scrim = add(LayerKind::gradient, {50, 0, 50, 50});
    scrim->setColors({Color::black(0.84), Color::black(0)});
    scrim->setStartPoint({0.5, 0});
    scrim->setEndPoint({0.5, 1});
    const QImage img = paint();
    EXPECT_EQ(img.pixelColor(5, 30), QColor(0, 255, 0));
    EXPECT_EQ(img.pixelColor(35, 5).alpha(), 0) << "outside the triangle";
    EXPECT_GT(img.pixelColor(75, 48).alpha(), 190) << "darkest at the bottom edge";
    EXPECT_LT(img.pixelColor(75, 1).alpha(), 15) << "clear at the top";

    auto mask = Layer::make(LayerKind::shape);
    mask->setImplicitAnimationsEnabled(false);
    mask->setAnchorPoint({0, 0});
    mask->setFrame({0, 0, 40, 40});
    Path circle;
    circle.addEllipse({0, 0, 40, 40});
    mask->setPath(circle);
    auto square = add(LayerKind::plain, {0, 0, 40, 40});
    square->setBackgroundColor(Color::rgb(1, 0, 1));
    square->setMask(mask);
    const QImage masked = paint();
    EXPECT_EQ(masked.pixelColor(20, 30), QColor(255, 0, 255)) << "inside the mask";
    EXPECT_EQ(masked.pixelColor(4, 44), QColor(0, 255, 0)) << "the masked-out corner shows what lies below";
}

TEST_F(LayerPainterTest, MonospacedDigitsKeepOneWidthAndTextIsDrawn) {
    const Font mono = Font::monospacedDigitSystem(13, FontWeight::medium);
    const TextMeasurer& m = textMeasurer();
    EXPECT_DOUBLE_EQ(m.measure(AttributedString("1:11", mono)).width, m.measure(AttributedString("8:88", mono)).width);
    auto text = add(LayerKind::text, {0, 0, 100, 50});
    text->setFont(Font::system(30, FontWeight::bold));
    text->setString("00");
    text->setForegroundColor(Color::white());
    text->setAlignment(TextAlignment::center);
    const QImage img = paint();
    int lit = 0;
    for (int y = 0; y < 50; ++y)
        for (int x = 0; x < 100; ++x) lit += img.pixelColor(x, y).alpha() > 128;
    EXPECT_GT(lit, 40) << "glyphs are drawn";
    // Upright: the glyphs are centred vertically, so rows near the middle carry ink.
    int middle = 0;
    for (int x = 0; x < 100; ++x) middle += img.pixelColor(x, 25).alpha() > 128;
    EXPECT_GT(middle, 2);
}

TEST_F(LayerPainterTest, AnimationsPaintTheirPresentationValue) {
    auto l = add(LayerKind::plain, {0, 0, 100, 50});
    l->setBackgroundColor(Color::white());
    BasicAnimation fade("opacity");
    fade.fromValue = 0.0;
    fade.toValue = 1.0;
    fade.duration = 1.0;
    l->addAnimation(fade, "fade");
    clock_.advance(500ms);
    EXPECT_NEAR(paint().pixelColor(50, 25).alpha(), 128, 2);
    clock_.advance(250ms);
    EXPECT_NEAR(paint().pixelColor(50, 25).alpha(), 191, 2);
}

}  // namespace
