/*
 * Runs a PlayerView as a live Qt widget and checks what goes in against what comes out. Pictures
 * are handed to its metal layer, the event queue is drained so the view can take them up, and the
 * widget is grabbed to read colours back. Key, mouse and drop events are sent straight to the
 * widget, and the closures the tests bind record what got through. The display link tests run on
 * real time, so they wait for ticks and then wait a little longer to see that none follow. The
 * last test stacks the controls host over the picture and checks drawing and clicks together.
 */
#include "ui/PlayerView.hpp"

#include "ui/QtTestSupport.hpp"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <thread>

namespace {

// A solid-colour quadrant image: top-left red, top-right green, bottom-left
// blue, bottom-right white, `side` pixels square, rows padded by 8 bytes.
PresentedImage quadrants8(int side) {
    PresentedImage image;
    image.width = side;
    image.height = side;
    image.format = PresentedImage::Format::rgba8;
    // For a side of 8 a row is 8 * 4 + 8 = 40 bytes, so code that steps by width * 4 instead of
    // the stride would shear the picture and miss the expected colours.
    image.stride = static_cast<std::size_t>(side) * 4 + 8;
    std::vector<std::uint8_t> bytes(image.stride * side, 0);
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            // Rows step by the stride and pixels by four bytes: with side 8, pixel (5, 6) starts
            // at 6 * 40 + 5 * 4 = 260.
            std::uint8_t* p = &bytes[y * image.stride + x * 4];
            const bool right = x >= side / 2, bottom = y >= side / 2;
            const std::uint8_t rgb[4][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
            // The bottom half adds 2 and the right half adds 1: pixel (5, 1) of an 8 pixel picture
            // is right but not bottom, so it takes entry 1, green.
            const auto& c = rgb[(bottom ? 2 : 0) + (right ? 1 : 0)];
            p[0] = c[0];
            p[1] = c[1];
            p[2] = c[2];
            p[3] = 0;  // alpha is ignored: the layer is opaque
        }
    }
    // The bytes move into a shared, constant vector, so copies of the image share one buffer that
    // none of them can change.
    image.pixels = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    return image;
}

// One half-float colour over the whole picture.
PresentedImage solidHalf(int w, int h, std::uint16_t r, std::uint16_t g, std::uint16_t b) {
    PresentedImage image;
    image.width = w;
    image.height = h;
    image.format = PresentedImage::Format::rgba16f;
    image.stride = static_cast<std::size_t>(w) * 8;
    std::vector<std::uint8_t> bytes(image.stride * h);
    // 0x3C00 is 1.0 as a half float, here an opaque alpha.
    const std::uint16_t px[4] = {r, g, b, 0x3C00};
    // Rows have no padding here (the stride is w * 8), so one running index covers the whole
    // picture at 8 bytes a pixel.
    for (int i = 0; i < w * h; ++i) std::memcpy(&bytes[i * 8], px, 8);
    image.pixels = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    return image;
}

// The grab renders the view with its child widgets, so anything the controls host draws is
// included. x and y are pixels of the grabbed image, which equal view coordinates when the device
// pixel ratio is 1.
QColor pixelAt(PlayerView& view, int x, int y) { return view.grab().toImage().pixelColor(x, y); }

// The tolerance leaves room for rounding in conversion and scaling: half of 255 is 127.5 and may
// land on either neighbour.
void expectColor(const QColor& c, int r, int g, int b, int tolerance = 2) {
    EXPECT_NEAR(c.red(), r, tolerance);
    EXPECT_NEAR(c.green(), g, tolerance);
    EXPECT_NEAR(c.blue(), b, tolerance);
}

TEST(PlayerView, ShowsBlackUntilAnImageIsPresented) {
    PlayerView view;
    view.resize(40, 30);
    expectColor(pixelAt(view, 20, 15), 0, 0, 0);
    EXPECT_TRUE(view.shownImage().isNull());
}

TEST(PlayerView, ShowsTheImageItsLayerPresentsScaledToTheView) {
    PlayerView view;
    view.resize(200, 100);
    // The picture is looked for only after the events are drained, since the view takes it up on
    // the main thread.
    view.metalLayer().present(quadrants8(8));
    drainEvents();
    ASSERT_FALSE(view.shownImage().isNull());
    // The 8 x 8 picture stretched over 200 x 100: sample each quadrant's middle.
    expectColor(pixelAt(view, 50, 25), 255, 0, 0);
    // Each source pixel covers 25 x 12.5 view pixels, so (150, 25) falls in source pixel (6, 2):
    // right half, top half, green.
    expectColor(pixelAt(view, 150, 25), 0, 255, 0);
    expectColor(pixelAt(view, 50, 75), 0, 0, 255);
    expectColor(pixelAt(view, 150, 75), 255, 255, 255);
}

TEST(PlayerView, ConvertsHalfFloatPicturesClampingExtendedRange) {
    PlayerView view;
    view.resize(16, 16);
    // 0.5, 2.0 (above standard white) and -1.0.
    view.metalLayer().present(solidHalf(4, 4, 0x3800, 0x4000, 0xBC00));
    drainEvents();
    // 0.5 becomes 127.5, rounded to 128; 2.0 is cut to 1.0 and gives 255; -1.0 is cut to 0.
    // Without the clamping the last two could wrap to some other colour.
    expectColor(pixelAt(view, 8, 8), 128, 255, 0);
}

TEST(PlayerView, KeepsTheNewestPictureAndIgnoresInvalidOnes) {
    PlayerView view;
    view.resize(16, 16);
    // Many pictures from another thread before the main thread looks: only the last shows.
    std::thread presenter([&] {
        // Fifty black pictures come before a single green one, so a stale picture left on screen
        // would show up as black.
        for (int i = 0; i < 50; ++i) view.metalLayer().present(solidHalf(2, 2, 0, 0, 0));
        view.metalLayer().present(solidHalf(2, 2, 0, 0x3C00, 0));
    });
    // Joining first puts every present() before the first look at the event queue, which makes the
    // outcome independent of thread timing.
    presenter.join();
    drainEvents();
    expectColor(pixelAt(view, 8, 8), 0, 255, 0);

    PresentedImage broken = quadrants8(8);
    // Eight RGBA pixels need 32 bytes a row. The picture must be dropped whole, leaving the green
    // one; had it been shown, the sampled point would lie in its white quadrant.
    broken.stride = 4;  // shorter than a row
    view.metalLayer().present(broken);
    drainEvents();
    expectColor(pixelAt(view, 8, 8), 0, 255, 0);
}

TEST(PlayerView, ScaleFollowsTheWindowAndTheDrawableFollowsEveryLayout) {
    PlayerView view;
    view.resize(300, 200);
    // In no window: scale 2 (the drawable follows at the first layout, on screen).
    EXPECT_EQ(view.metalLayer().contentsScale(), 2.0);
    EXPECT_EQ(view.drawablePixelSize(), (PixelSize{600, 400}));

    view.show();
    // windowHandle() is null until the widget has a native window, so this has to come after
    // show().
    const double dpr = view.windowHandle()->devicePixelRatio();
    EXPECT_EQ(view.metalLayer().contentsScale(), dpr);
    EXPECT_EQ(view.metalLayer().drawableSize(), (PixelSize{300 * dpr, 200 * dpr}));

    view.resize(320, 180);
    EXPECT_EQ(view.metalLayer().drawableSize(), (PixelSize{320 * dpr, 180 * dpr}));
    ASSERT_TRUE(view.screenValues().has_value());
    EXPECT_GE(view.screenValues()->refreshRate, 1.0);
    // A maximum component value of 1.0 means the screen offers nothing brighter than standard
    // white.
    EXPECT_EQ(view.screenValues()->maximumExtendedDynamicRangeColorComponentValue, 1.0);
}

TEST(PlayerView, KeysReachTheClosuresAndAreDroppedWithoutThem) {
    PlayerView view;
    view.show();
    QTest::keyClick(&view, Qt::Key_Space);  // nothing bound: nothing happens

    // Presses ('d') and releases ('u') go into one list, so the comparison checks their order as
    // well as their number.
    std::vector<std::pair<char, int>> seen;
    view.onKeyDown = [&](QKeyEvent* e) { seen.emplace_back('d', e->key()); };
    view.onKeyUp = [&](QKeyEvent* e) { seen.emplace_back('u', e->key()); };
    QTest::keyClick(&view, Qt::Key_Left);
    QTest::keyClick(&view, Qt::Key_Tab);  // a key for the player, not a focus move
    QTest::keyClick(&view, Qt::Key_A, Qt::ControlModifier);  // Ctrl alone is no key press
    // QTest also sends the Ctrl key's own press and release around A. They are missing from this
    // list on purpose: the view must keep them from the closures.
    const std::vector<std::pair<char, int>> expected = {{'d', Qt::Key_Left}, {'u', Qt::Key_Left}, {'d', Qt::Key_Tab},
                                                        {'u', Qt::Key_Tab},  {'d', Qt::Key_A},    {'u', Qt::Key_A}};
    EXPECT_EQ(seen, expected);
}

TEST(PlayerView, ATripleClickIsThreeMouseDownsAndOneDoubleClick) {
    PlayerView view;
    view.resize(100, 100);
    int downs = 0, ups = 0, doubles = 0;
    view.onMouseDown = [&](QMouseEvent*) { ++downs; };
    view.onMouseUp = [&](QMouseEvent*) { ++ups; };
    view.onDoubleClick = [&] { ++doubles; };
    const QPointF at(50, 50);
    // buttons() describes the state after the event, so a release of the only button carries none.
    auto send = [&](QEvent::Type type) {
        QMouseEvent event(type, at, view.mapToGlobal(at), Qt::LeftButton,
                          type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&view, &event);
    };
    // What Qt delivers for three quick clicks: the second press as a double click.
    for (auto type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease, QEvent::MouseButtonDblClick,
                      QEvent::MouseButtonRelease, QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        send(type);
    }
    // The double click event counts as a press too: press, double click and press make three
    // downs, while onDoubleClick runs once.
    EXPECT_EQ(downs, 3);
    EXPECT_EQ(ups, 3);
    EXPECT_EQ(doubles, 1);
}

TEST(PlayerView, DraggingThePictureMovesTheWindow) {
    QWidget window;
    window.resize(200, 150);
    // The window owns the view as its child and deletes it, hence the bare new.
    auto* view = new PlayerView(&window);
    view->resize(200, 150);
    window.show();
    window.move(100, 100);
    const QPoint start = window.pos();
    int ups = 0;
    view->onMouseUp = [&](QMouseEvent*) { ++ups; };

    auto send = [&](QEvent::Type type, QPointF local, Qt::MouseButtons buttons) {
        QMouseEvent event(type, local, view->mapToGlobal(local), Qt::LeftButton, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(view, &event);
    };
    send(QEvent::MouseButtonPress, {20, 20}, Qt::LeftButton);
    send(QEvent::MouseMove, {21, 21}, Qt::LeftButton);  // within the drag distance: a click still
    EXPECT_EQ(window.pos(), start);
    // Global positions are taken at the press, so later moves are measured from it.
    const QPointF pressGlobal = view->mapToGlobal(QPointF(20, 20));
    // This event is built by hand because send() derives the global position from where the view
    // is now. The drag is measured in global coordinates: 50 right and 30 down from the press
    // moves the window by exactly that much.
    QMouseEvent move(QEvent::MouseMove, QPointF(70, 50), pressGlobal + QPointF(50, 30), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(view, &move);
    EXPECT_EQ(window.pos(), start + QPoint(50, 30));
    send(QEvent::MouseButtonRelease, {70, 50}, Qt::NoButton);
    // A release that ends a drag is still reported to onMouseUp.
    EXPECT_EQ(ups, 1);

    // Without a button held the pointer only moves.
    send(QEvent::MouseMove, {150, 100}, Qt::NoButton);
    EXPECT_EQ(window.pos(), start + QPoint(50, 30));
}

// One drop: the urls dragged in, whether the view accepts the drop, and the path it hands to
// onFileDropped.
struct DropCase {
    const char* what;
    QList<QUrl> urls;
    bool accepted;
    std::string opened;  // empty: nothing opened
};

TEST(PlayerView, DropsOpenTheFirstFileAndRefuseEverythingElse) {
    const DropCase cases[] = {
        {"one file", {QUrl::fromLocalFile("/m/a.mkv")}, true, "/m/a.mkv"},
        {"three files: only the first",
         {QUrl::fromLocalFile("/m/a.mkv"), QUrl::fromLocalFile("/m/b.mkv"), QUrl::fromLocalFile("/m/c.mkv")},
         true,
         "/m/a.mkv"},
        {"a web link", {QUrl("https://example.org/a.mp4")}, false, ""},
        {"a link, then a file: files only", {QUrl("https://example.org/a.mp4"), QUrl::fromLocalFile("/m/b.srt")}, true,
         "/m/b.srt"},
        {"nothing", {}, false, ""},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh view and an empty `opened`, so a path from an earlier case cannot
        // pass for this one's.
        PlayerView view;
        view.resize(100, 100);
        std::string opened;
        view.onFileDropped = [&](const platform::Url& url) { opened = url.path(); };
        // Drag and drop events keep only a pointer to the mime data, so it must outlive both of
        // them.
        std::unique_ptr<QMimeData> mime(mimeWithUrls(c.urls));

        // Whatever is dragged shows the copy cursor.
        QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction | Qt::MoveAction | Qt::LinkAction, mime.get(),
                              Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&view, &enter);
        // Entering is accepted even for a web link or an empty drag; the refusal comes only at the
        // drop. Copy has to be picked out of the three actions offered.
        EXPECT_TRUE(enter.isAccepted()) << c.what;
        EXPECT_EQ(enter.dropAction(), Qt::CopyAction) << c.what;

        QDropEvent drop(QPointF(50, 50), Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(&view, &drop);
        EXPECT_EQ(drop.isAccepted(), c.accepted) << c.what;
        EXPECT_EQ(opened, c.opened) << c.what;
    }
}

TEST(PlayerView, ADropWithoutAClosureIsStillAccepted) {
    PlayerView view;
    std::unique_ptr<QMimeData> mime(mimeWithUrls({QUrl::fromLocalFile("/m/a.mkv")}));
    QDragEnterEvent enter(QPoint(1, 1), Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&view, &enter);
    QDropEvent drop(QPointF(1, 1), Qt::CopyAction, mime.get(), Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&view, &drop);
    // Acceptance depends on the drop holding a file, not on whether anyone listens for it.
    EXPECT_TRUE(drop.isAccepted());
}

TEST(PlayerView, DisplayLinkTicksOnAGridUntilPaused) {
    PlayerView view;
    view.show();
    std::vector<platform::DisplayLinkTick> ticks;
    // A link starts paused, so the caller can finish setting up before the first tick; the drain
    // below shows that none slips out.
    auto link = view.makeDisplayLink([&](const platform::DisplayLinkTick& tick) { ticks.push_back(tick); });
    ASSERT_TRUE(link);
    EXPECT_TRUE(link->isPaused());
    drainEvents();
    EXPECT_TRUE(ticks.empty());

    link->setPaused(false);
    ASSERT_TRUE(waitUntil([&] { return ticks.size() >= 4; }));
    EXPECT_EQ(link->rate(), view.screenValues()->refreshRate) << "the screen's rate until the engine prefers one";
    // Microseconds between ticks: at 60 Hz about 16667, so a gap of 33333 counts as two periods,
    // one of them skipped.
    const double period = 1e6 / link->rate();
    for (std::size_t i = 1; i < ticks.size(); ++i) {
        const double gap = static_cast<double>(ticks[i].timestampMicros - ticks[i - 1].timestampMicros);
        // Always forward, always whole periods (a late wake skips, never bursts).
        EXPECT_GT(gap, 0);
        EXPECT_NEAR(gap / period, std::round(gap / period), 0.01);
        // The target is one period after the tick's own time; one microsecond is allowed because
        // the timestamps are rounded to whole ones.
        EXPECT_NEAR(static_cast<double>(ticks[i].targetTimestampMicros - ticks[i].timestampMicros), period, 1.0);
    }

    link->setPaused(true);
    const std::size_t count = ticks.size();
    QTest::qWait(50);
    EXPECT_EQ(ticks.size(), count);
}

TEST(PlayerView, ADisplayLinkMayDestroyItselfFromItsTick) {
    PlayerView view;
    std::shared_ptr<platform::DisplayLink> link;
    int ticks = 0;
    link = view.makeDisplayLink([&](const platform::DisplayLinkTick&) {
        ++ticks;
        // This drops the test's reference while the link is still inside its callback, so the link
        // must not touch its own state once the callback returns.
        link.reset();
    });
    link->setPaused(false);
    ASSERT_TRUE(waitUntil([&] { return ticks > 0; }));
    QTest::qWait(50);
    EXPECT_EQ(ticks, 1);
}

TEST(PlayerView, ADisplayLinkTakesTheEnginesRateAndStopsForGoodWhenInvalidated) {
    PlayerView view;
    std::shared_ptr<platform::DisplayLink> link;
    std::vector<platform::DisplayLinkTick> ticks;
    link = view.makeDisplayLink([&](const platform::DisplayLinkTick& tick) {
        ticks.push_back(tick);
        // Invalidated from inside the second tick: the link must not schedule a third on its way
        // out.
        if (ticks.size() == 2) link->invalidate();
    });
    const double screenRate = link->rate();
    // Too low, too high, negative and not a number: each leaves the rate as it was. NaN needs care
    // because every ordered comparison with it is false, so a check that only looks for values out
    // of range would let it through.
    for (double refused : {0.5, 1000.5, -60.0, std::nan("")}) {
        link->setPreferredRate(refused);
        EXPECT_EQ(link->rate(), screenRate) << refused;
    }
    link->setPreferredRate(200);
    EXPECT_EQ(link->rate(), 200);

    link->setPaused(false);
    ASSERT_TRUE(waitUntil([&] { return ticks.size() >= 2; }));
    // At 200 ticks a second the period is 1000000 / 200 = 5000 microseconds.
    EXPECT_EQ(ticks[0].targetTimestampMicros - ticks[0].timestampMicros, 5000);
    QTest::qWait(30);
    EXPECT_EQ(ticks.size(), 2u) << "no tick after invalidate, even from inside a tick";
    // Pausing and resuming is how a live link is started again; after invalidate() it must not
    // revive one.
    link->setPaused(true);
    link->setPaused(false);
    QTest::qWait(30);
    EXPECT_EQ(ticks.size(), 2u);
}

}  // namespace

namespace {

TEST(PlayerView, TheControlsHostCoversTheViewAboveThePicture) {
    PlayerView view;
    view.resize(200, 100);
    view.show();
    view.metalLayer().present(quadrants8(8));
    drainEvents();
    auto& host = view.controlsHost();
    EXPECT_EQ(host.geometry(), view.rect());
    // Qt paints siblings in the order of this list, so the last child is on top.
    EXPECT_EQ(view.children().last(), &host) << "stacked above every other child";

    // A yellow badge 10 points in from the bottom-left corner (the host is y-up).
    auto badge = std::make_shared<platform::ui::View>();
    badge->setFrame({10, 10, 20, 20});
    badge->layer().setBackgroundColor(platform::ui::Color::rgb(1, 1, 0));
    host.contentView().addSubview(badge);
    // The frame is run by hand so that the badge is drawn before the grab, without waiting for a
    // tick.
    host.runFrame(platform::ui::currentMediaTime());
    // The badge spans 10 to 30 up from the bottom of a 100 high view, which is 70 to 90 in Qt's
    // y-down coordinates, so (20, 80) is its middle.
    expectColor(pixelAt(view, 20, 80), 255, 255, 0);
    expectColor(pixelAt(view, 60, 80), 0, 0, 255);  // the picture, where the host draws nothing
    expectColor(pixelAt(view, 150, 25), 0, 255, 0);

    view.resize(300, 150);
    EXPECT_EQ(host.geometry(), view.rect()) << "the host follows every layout";

    int downs = 0;
    view.onMouseDown = [&](QMouseEvent*) { ++downs; };
    QTest::mouseClick(&host, Qt::LeftButton, {}, QPoint(150, 40));
    EXPECT_EQ(downs, 1) << "a press on the host's empty area reaches the picture's view";
    // In the 150 high view the badge lies at y 120 to 140, so this click lands on it, while the
    // one before hit empty space and was passed on to the view.
    QTest::mouseClick(&host, Qt::LeftButton, {}, QPoint(20, 130));
    EXPECT_EQ(downs, 1) << "a press on a view is the host's";
}

}  // namespace
