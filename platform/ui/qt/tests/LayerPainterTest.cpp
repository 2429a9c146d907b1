// Pixels of painted layer trees under the offscreen platform: the y-up flip,
// shapes, gradients, masks, text with monospaced digits, presentation values
// mid-flight, and images drawn from device copies as the general smooth draw
// would draw them.
#include "platform/VirtualClock.hpp"
#include "platform/ui/LayerTree.hpp"
#include "platform/ui/qt/LayerPainter.hpp"
#include "platform/ui/qt/QtText.hpp"

#include <QImage>
#include <QPainter>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>

using namespace platform::ui;
using namespace platform::ui::qt;
using namespace std::chrono_literals;

namespace {

// Sets up a 100 × 50 y-up tree on a virtual clock. Time stands still unless a test advances it, so
// a paint shows the same moment however long the test takes to run.
class LayerPainterTest : public ::testing::Test {
protected:
    LayerPainterTest() : clock_(1'000'000) {
        clock_.installAsUptimeClock();
        installQtTextMeasurer();
        // Without this, a property change could start an animation, and a paint at the same clock
        // time would show the old value.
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
        // Brings the tree up to the clock's present time first; the painter then draws those
        // presentation values. The 50 passed below is the height about which y is flipped.
        tree_.prepareFrame(currentMediaTime());
        QImage image(100, 50, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter p(&image);
        LayerPainter::paint(p, tree_, 50, QRectF(0, 0, 100, 50));
        return image;
    }

    // Declared before the tree, so it is destroyed after it.
    platform::VirtualClock clock_;
    LayerTree tree_{Layer::make()};
};

// The samples are chosen so that a missing flip fails. Unflipped, the red layer would cover rows 5
// to 14, and row 10 would be red instead of clear.
TEST_F(LayerPainterTest, YUpLayersLandFlippedWithCornersAndBorders) {
    auto l = add(LayerKind::plain, {10, 5, 20, 10});
    l->setBackgroundColor(Color::rgb(1, 0, 0));
    // Covers y 20 to 40 up, so rows 10 to 29; its 2-point top border is rows 10 and 11. The centre
    // of pixel (50, 10) is about 10.6 from the corner's centre at (58, 18), beyond the radius of
    // 8.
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
    // Unit coordinates are y-up too, so the start is the bottom edge. Full strength is 0.84 × 255,
    // about 214; row 48 lies 3% of the way up and gives about 208, row 1 lies 97% up and gives
    // about 6.
    scrim->setStartPoint({0.5, 0});
    scrim->setEndPoint({0.5, 1});
    const QImage img = paint();
    EXPECT_EQ(img.pixelColor(5, 30), QColor(0, 255, 0));
    EXPECT_EQ(img.pixelColor(35, 5).alpha(), 0) << "outside the triangle";
    EXPECT_GT(img.pixelColor(75, 48).alpha(), 190) << "darkest at the bottom edge";
    EXPECT_LT(img.pixelColor(75, 1).alpha(), 15) << "clear at the top";

    // The mask is laid out in the masked layer's own space. Pixel (4, 44) is at about (4.5, 5.5)
    // up, 21 from the circle's centre and so outside its radius of 20, yet inside the green
    // triangle painted earlier, which stays in the tree.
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
    // Both strings have three digits and a colon, so their widths agree only if a 1 takes as much
    // room as an 8.
    EXPECT_DOUBLE_EQ(m.measure(AttributedString("1:11", mono)).width, m.measure(AttributedString("8:88", mono)).width);
    auto text = add(LayerKind::text, {0, 0, 100, 50});
    text->setFont(Font::system(30, FontWeight::bold));
    text->setString("00");
    text->setForegroundColor(Color::white());
    text->setAlignment(TextAlignment::center);
    const QImage img = paint();
    // Counts pixels more than half opaque. The bounds here are loose because the shapes depend on
    // the font in use.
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
    // The expected alphas follow from linear progress: 0.5 × 255 is about 128 and 0.75 × 255 about
    // 191. Painting the layer's own opacity instead of the animated one would give the same alpha
    // both times.
    fade.toValue = 1.0;
    fade.duration = 1.0;
    l->addAnimation(fade, "fade");
    // Nothing has been painted yet, so the animation has to count its time from when it was added,
    // not from its first frame.
    clock_.advance(500ms);
    EXPECT_NEAR(paint().pixelColor(50, 25).alpha(), 128, 2);
    clock_.advance(250ms);
    EXPECT_NEAR(paint().pixelColor(50, 25).alpha(), 191, 2);
}

// ---- Images ------------------------------------------------------------------

// A premultiplied image of noise whose alpha varies, so that any error in
// scaling, mirroring or blending shows.
ImageRef noiseImage(int width, int height, unsigned seed) {
    auto image = std::make_shared<Image>();
    image->width = width;
    image->height = height;
    // A fixed seed yields the same pixels on every run, so a failure can be repeated.
    std::mt19937 random(seed);
    for (int i = 0; i < width * height; ++i) {
        const std::uint32_t a = 128 + random() % 128;
        // A premultiplied colour may not exceed its alpha: with a = 200, each channel is drawn
        // from 0 to 200.
        const std::uint32_t r = random() % (a + 1), g = random() % (a + 1), b = random() % (a + 1);
        image->pixels.push_back((a << 24) | (r << 16) | (g << 8) | b);
    }
    return image;
}

QImage opaqueNoise(double dpr) {
    // The size is in device pixels: a scale of 1.5 gives 150 × 75. The ratio set at the end makes
    // painters work in points again.
    QImage out(static_cast<int>(100 * dpr), static_cast<int>(50 * dpr), QImage::Format_ARGB32_Premultiplied);
    std::mt19937 random(7);
    for (int y = 0; y < out.height(); ++y)
        for (int x = 0; x < out.width(); ++x) out.setPixel(x, y, 0xff000000u | (random() & 0xffffffu));
    out.setDevicePixelRatio(dpr);
    return out;
}

// What the painter drew before it kept device copies: the image scaled smoothly
// into the layer's bounds through the flip of the y-up space.
QImage drawnTheGeneralWay(const QImage& background, const Layer& layer, const Image& image, const QRegion& clip) {
    QImage out = background.copy();
    QPainter p(&out);
    p.setClipRegion(clip);
    p.setRenderHint(QPainter::Antialiasing);
    const LayerState& s = layer.renderState();
    p.setOpacity(s.opacity);
    // Qt applies the left factor first: from the layer to its superlayer, then y becomes 50 − y to
    // reach Qt's rows.
    p.setTransform(toQTransform(s.toSuperlayer()) * QTransform(1, 0, 0, -1, 0, 50));
    const QRectF r(s.bounds.minX(), s.bounds.minY(), s.bounds.width(), s.bounds.height());
    // Mirrors y within the bounds so that the picture stands upright after the flip. With bounds
    // from 0 to 20, the image's top edge goes to y 20; for a frame at y 10 that is 30 up, which is
    // row 20 from the top.
    p.translate(0, r.top() + r.bottom());
    p.scale(1, -1);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    // This QImage wraps the pixels without copying them, so they must stay alive until the draw is
    // done.
    p.drawImage(r, QImage(reinterpret_cast<const uchar*>(image.pixels.data()), image.width, image.height,
                          image.width * 4, QImage::Format_ARGB32_Premultiplied));
    return out;
}

// Zero means the images are identical. The loops run over the size of a, so b must have the same
// size.
int largestChannelDifference(const QImage& a, const QImage& b) {
    int worst = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            for (int shift : {0, 8, 16, 24})
                worst = std::max(worst, std::abs(int((p >> shift) & 255) - int((q >> shift) & 255)));
        }
    return worst;
}

// Adds painting over an opaque background, where an error in opacity or blending changes visible
// colours.
class LayerImageTest : public LayerPainterTest {
protected:
    // Paints into a copy of the background at `dpr`, clipped to `region` as the host clips its cache.
    QImage paintOver(const QImage& background, const QRegion& region) {
        tree_.prepareFrame(currentMediaTime());
        QImage image = background.copy();
        QPainter p(&image);
        p.setClipRegion(region);
        LayerPainter::paint(p, tree_, 50, region);
        return image;
    }
};

// The count expected for a case depends on device pixels, not points. A 40 × 20 point frame at
// scale 2 is 80 × 40 pixels, so an 80 × 40 image fits as it is and needs no copy; at scale 1 it is
// halved and gets one. A flip needs a copy even at equal size, while a fractional position gets
// none.
TEST_F(LayerImageTest, ImagesDrawAgainAsTheGeneralDrawDrawsThem) {
    struct Case {
        const char* what;
        int width, height;  // the image's pixels
        Rect frame;         // the layer's frame, in points
        Transform transform;
        double opacity;
        double dpr;
        QRegion region;  // repainted, in points
        std::size_t copies;
    };
    const QRegion all(0, 0, 100, 50);
    // The layer covers columns 10 to 49 and rows 20 to 39. The first band misses it; the second
    // leaves columns 10 to 29 and rows 25 to 39, so the draw is clipped on two sides.
    const QRegion twoBands = QRegion(0, 5, 100, 12) + QRegion(0, 25, 30, 20);
    const Case cases[] = {
        {"its own size", 40, 20, {10, 10, 40, 20}, {}, 1, 1, all, 0},
        {"its own size, at half opacity", 40, 20, {10, 10, 40, 20}, {}, 0.5, 1, all, 0},
        {"its own size at a device scale of 2", 80, 40, {10, 10, 40, 20}, {}, 0.5, 2, all, 0},
        {"half its size, at half opacity", 80, 40, {10, 10, 40, 20}, {}, 0.5, 1, all, 1},
        {"half its size, over two rectangles of a region", 80, 40, {10, 10, 40, 20}, {}, 0.5, 1, twoBands, 1},
        {"upside down", 40, 20, {10, 10, 40, 20}, Transform::makeScale(1, -1), 1, 1, all, 1},
        {"mirrored and doubled", 20, 10, {10, 10, 40, 20}, Transform::makeScale(-1, 1), 0.75, 1, all, 1},
        {"half its size at a fractional position", 80, 40, {10.5, 10, 40, 20}, {}, 0.5, 1, all, 0},
        {"its own size at a fractional device scale", 60, 30, {10, 10, 40, 20}, {}, 1, 1.5, all, 0},
    };
    unsigned seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Walks a copy of the list, since each removal changes the tree's own.
        for (const auto& l : std::vector(tree_.root().sublayers())) l->removeFromSuperlayer();
        const ImageRef image = noiseImage(c.width, c.height, seed++);
        auto layer = add(LayerKind::plain, c.frame);
        layer->setContents(image);
        layer->setTransform(c.transform);
        layer->setOpacity(c.opacity);
        const QImage background = opaqueNoise(c.dpr);
        // Repeated passes compare draws made from a kept copy as well as the first draw; all must
        // match exactly.
        for (int pass = 0; pass < 3; ++pass) {
            SCOPED_TRACE(pass);
            const QImage painted = paintOver(background, c.region);
            EXPECT_EQ(largestChannelDifference(painted, drawnTheGeneralWay(background, *layer, *image, c.region)), 0);
        }
        // The count is for this case alone, so the copies of the previous case's image must have
        // gone along with it.
        EXPECT_EQ(LayerPainter::deviceImageCopies(), c.copies)
            << "copies are made only where a transform would be drawn";
    }
}

TEST_F(LayerImageTest, ACopyNeverOutlivesItsImage) {
    const QImage background = opaqueNoise(1);
    const QRegion all(0, 0, 100, 50);
    auto layer = add(LayerKind::plain, {10, 10, 40, 20});
    layer->setOpacity(0.5);
    ImageRef first = noiseImage(80, 40, 11);
    layer->setContents(first);
    paintOver(background, all);
    paintOver(background, all);
    // The two paints above share one copy; the second must not add another.
    EXPECT_EQ(LayerPainter::deviceImageCopies(), 1u);
    // The same picture at another size is scaled again, not drawn from the first copy.
    layer->setFrame({10, 10, 30, 15});
    for (int pass = 0; pass < 2; ++pass)
        EXPECT_EQ(
            largestChannelDifference(paintOver(background, all), drawnTheGeneralWay(background, *layer, *first, all)),
            0);
    // One copy for each size of the same picture: the 40 × 20 one is kept beside the new 30 × 15
    // one.
    EXPECT_EQ(LayerPainter::deviceImageCopies(), 2u);
    // Another picture of the same size in its place (perhaps at the same address) is drawn, not the old copy.
    first.reset();
    ImageRef second = noiseImage(80, 40, 12);
    // The layer held the last reference to the first picture, so this call releases it.
    layer->setContents(second);
    for (int pass = 0; pass < 2; ++pass)
        EXPECT_EQ(
            largestChannelDifference(paintOver(background, all), drawnTheGeneralWay(background, *layer, *second, all)),
            0);
    EXPECT_EQ(LayerPainter::deviceImageCopies(), 1u) << "the first picture's copies went with it";
    // Both the layer and the local reference must let go before the picture can die. A paint comes
    // before the count, so the test does not require its copies to vanish at that very moment.
    layer->setContents(nullptr);
    second.reset();
    paintOver(background, all);
    EXPECT_EQ(LayerPainter::deviceImageCopies(), 0u);
    // Many pictures drawn again and again keep only a few copies.
    std::vector<ImageRef> kept;
    // Holding on to all twenty pictures means that none of their copies can go because a picture
    // died: staying within 8 takes a real limit on the number kept.
    for (unsigned i = 0; i < 20; ++i) {
        kept.push_back(noiseImage(80, 40, 100 + i));
        layer->setContents(kept.back());
        paintOver(background, all);
        paintOver(background, all);
    }
    EXPECT_GE(LayerPainter::deviceImageCopies(), 1u);
    EXPECT_LE(LayerPainter::deviceImageCopies(), 8u);
}

}  // namespace
