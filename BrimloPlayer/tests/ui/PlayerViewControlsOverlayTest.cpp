#include "ui/PlayerViewControlsOverlay.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace {

using Overlay = PlayerViewControlsOverlay::Overlay;

// A controls cache: every pixel a value of its own, changed by paint().
struct Cache {
    QImage image;
    std::uint32_t next = 1;
    explicit Cache(QSize size = QSize(64, 40)) : image(size, QImage::Format_ARGB32_Premultiplied) {
        paint(image.rect());
    }
    void paint(const QRect& r) {
        for (int y = r.top(); y <= r.bottom(); ++y)
            for (int x = r.left(); x <= r.right(); ++x)
                reinterpret_cast<std::uint32_t*>(image.scanLine(y))[x] = 0xFF000000u | next++;
    }
};

// Whether the overlay holds exactly the cache's pixels in its rectangle.
::testing::AssertionResult matches(const Overlay& overlay, const QImage& cache) {
    for (int y = 0; y < overlay.height; ++y)
        for (int x = 0; x < overlay.width; ++x) {
            const auto want = reinterpret_cast<const std::uint32_t*>(cache.constScanLine(overlay.y + y))[overlay.x + x];
            const auto got = overlay.pixels[static_cast<std::size_t>(y) * overlay.width + x];
            if (want != got)
                return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is " << got << ", cache has " << want;
        }
    return ::testing::AssertionSuccess();
}

}  // namespace

// A controls frame that redraws a band of the bar copies that band once the
// earlier buffers are back (bands apart each on its own), and every overlay
// still shows the whole cache.
TEST(PlayerViewControlsOverlay, CopiesOnlyWhatWasRedrawnIntoABufferThatCameBack) {
    struct Step {
        const char* what;
        QRect area;
        QRegion redrawn;    // painted in the cache before the overlay is taken
        bool keepPrevious;  // the overlay before this one is still held (the GPU's thread)
        std::uint64_t copied;
    };
    const QRect bar(0, 20, 64, 20);
    const Step steps[] = {
        {"first overlay: all of it", bar, {}, false, 64 * 20},
        {"a band redrawn, the first back", bar, QRect(10, 30, 8, 2), false, 8 * 2},
        {"the previous one still held: a new buffer, all of it", bar, QRect(0, 25, 4, 1), true, 64 * 20},
        {"both back: the newest, catching up on one band", bar, QRect(40, 21, 2, 3), false, 2 * 3},
        {"a redraw outside the area, then one inside", bar, QRect(0, 0, 64, 10), false, 0},
        {"inside: the band only", bar, QRect(5, 22, 3, 3), false, 3 * 3},
        {"two bands far apart (a card at one end, a label at the other): each alone", bar,
         QRegion(2, 24, 3, 2) + QRect(58, 30, 4, 3), false, 3 * 2 + 4 * 3},
        {"the area grows (the card above the bar): all of it", QRect(0, 5, 64, 35), QRect(20, 5, 10, 10), false, 64 * 35},
        {"back to the bar: the bar's buffer catches up", bar, QRect(20, 15, 10, 10), false, 10 * 5},
    };
    Cache cache;
    PlayerViewControlsOverlay buffers;
    std::shared_ptr<const Overlay> shown;  // the window target's
    std::shared_ptr<const Overlay> held;   // the GPU thread's
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (!step.redrawn.isEmpty()) {
            for (const QRect& r : step.redrawn) cache.paint(r);
            buffers.noteRedrawn(step.redrawn);
        }
        if (!step.redrawn.intersects(step.area) && !step.redrawn.isEmpty()) continue;  // the view skips it
        held = step.keepPrevious ? shown : nullptr;
        const std::uint64_t before = buffers.pixelsCopied();
        shown.reset();
        std::shared_ptr<Overlay> overlay = buffers.take(cache.image, step.area);
        ASSERT_TRUE(overlay);
        EXPECT_EQ(buffers.pixelsCopied() - before, step.copied);
        EXPECT_EQ(QRect(overlay->x, overlay->y, overlay->width, overlay->height), step.area);
        EXPECT_TRUE(matches(*overlay, cache.image));
        shown = overlay;
        held.reset();
    }
}

// An overlay someone still holds is never written, however many frames follow.
TEST(PlayerViewControlsOverlay, AHeldOverlayKeepsItsPixels) {
    Cache cache;
    PlayerViewControlsOverlay buffers;
    const QRect area(0, 0, 64, 40);
    std::shared_ptr<const Overlay> held = buffers.take(cache.image, area);
    const std::vector<std::uint32_t> pixels = held->pixels;
    std::shared_ptr<const Overlay> shown;
    for (int i = 0; i < 10; ++i) {
        const QRect band(0, i * 4, 64, 4);
        cache.paint(band);
        buffers.noteRedrawn(band);
        shown.reset();
        shown = buffers.take(cache.image, area);
        EXPECT_TRUE(matches(*shown, cache.image));
    }
    EXPECT_NE(shown.get(), held.get());
    EXPECT_EQ(held->pixels, pixels);
}

// Nothing to show gives nothing; an area reaching out of the cache is cut to it.
TEST(PlayerViewControlsOverlay, EmptyOrOutsideAreas) {
    Cache cache;
    PlayerViewControlsOverlay buffers;
    EXPECT_FALSE(buffers.take(cache.image, QRect()));
    EXPECT_FALSE(buffers.take(cache.image, QRect(100, 100, 10, 10)));
    EXPECT_FALSE(buffers.take(QImage(), QRect(0, 0, 10, 10)));
    auto overlay = buffers.take(cache.image, QRect(50, 30, 40, 40));
    ASSERT_TRUE(overlay);
    EXPECT_EQ(QRect(overlay->x, overlay->y, overlay->width, overlay->height), QRect(50, 30, 14, 10));
    EXPECT_TRUE(matches(*overlay, cache.image));
}

// Buffers out when the source goes away come back to nobody, safely.
TEST(PlayerViewControlsOverlay, OverlaysOutliveTheirSource) {
    Cache cache;
    std::shared_ptr<const Overlay> held;
    {
        PlayerViewControlsOverlay buffers;
        held = buffers.take(cache.image, QRect(0, 0, 8, 8));
    }
    EXPECT_TRUE(matches(*held, cache.image));
    held.reset();
}

// The GPU's thread lets go of the overlays it drew: they come back from there.
TEST(PlayerViewControlsOverlay, OverlaysLetGoOnAnotherThreadComeBack) {
    Cache cache;
    PlayerViewControlsOverlay buffers;
    const QRect area(0, 0, 64, 40);
    std::shared_ptr<const Overlay> shown = buffers.take(cache.image, area);
    for (int i = 0; i < 20; ++i) {
        const QRect band(i % 8, i % 40, 4, 1);
        cache.paint(band);
        buffers.noteRedrawn(band);
        std::thread([held = std::move(shown)]() mutable { held.reset(); }).join();
        const std::uint64_t before = buffers.pixelsCopied();
        shown = buffers.take(cache.image, area);
        EXPECT_EQ(buffers.pixelsCopied() - before, 4u);
        EXPECT_TRUE(matches(*shown, cache.image));
    }
}

namespace {
QRect changedRect(const Overlay& overlay) {
    if (!overlay.changed) return QRect(0, 0, overlay.width, overlay.height);
    return QRect(overlay.changed->x, overlay.changed->y, overlay.changed->width, overlay.changed->height);
}
}  // namespace

// The boxes a redrawn region goes to the GPU in: never overlapping, covering
// it, at most the limit; pieces of one rectangle and near neighbours merge,
// things far apart stay apart.
TEST(PlayerViewControlsOverlay, ChangedBoxesKeepFarApartRedrawsApart) {
    struct Case {
        const char* what;
        QRegion region;
        std::vector<QRect> boxes;  // empty: only the count is checked
        std::size_t count;
    };
    const QRect card(100, 10, 200, 110), label(1100, 100, 100, 20);
    QRegion six;
    for (int i = 0; i < 6; ++i) six += QRect(i * 200, (i % 2) * 100, 30, 20);
    const Case cases[] = {
        {"nothing", QRegion(), {}, 0},
        {"one rectangle", QRegion(card), {card}, 1},
        // The label lies in the card's rows: the region cuts the card into three bands.
        {"a card and a label at the other end", QRegion(card) + label, {card, label}, 2},
        {"two labels a few pixels apart", QRegion(10, 10, 40, 12) + QRect(54, 10, 40, 12), {QRect(10, 10, 84, 12)}, 1},
        {"six small redraws far apart", six, {}, 4},
        {"an L: the strip's band and the card above it, touching",
         QRegion(0, 130, 1280, 30) + QRect(500, 20, 200, 110),
         {QRect(0, 130, 1280, 30), QRect(500, 20, 200, 110)},
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<QRect> boxes =
            PlayerViewControlsOverlay::changedBoxes(c.region, PlayerViewControlsOverlay::kMaxChangedBoxes);
        EXPECT_EQ(boxes.size(), c.count);
        if (!c.boxes.empty()) {
            QRegion got, want;
            for (const QRect& r : boxes) got += r;
            for (const QRect& r : c.boxes) want += r;
            EXPECT_EQ(got, want);
        }
        QRegion covered;
        for (std::size_t i = 0; i < boxes.size(); ++i) {
            covered += boxes[i];
            for (std::size_t j = i + 1; j < boxes.size(); ++j)
                EXPECT_FALSE(boxes[i].intersects(boxes[j])) << i << " " << j;
        }
        EXPECT_TRUE((c.region - covered).isEmpty()) << "every redrawn pixel is in a box";
    }
}

// A redraw of two places far apart goes to the window target as two overlays,
// each whole and up to date, naming one place each; the second is made from a
// buffer that came back, copying only what it lacks. A redraw outside the
// area still hands over one overlay, naming nothing.
TEST(PlayerViewControlsOverlay, HandsOverOneWholeOverlayForEachChangedBox) {
    struct Step {
        const char* what;
        QRegion redrawn;
        std::vector<QRect> changed;  // in overlay pixels, in the order handed over
    };
    const QRect area(0, 40, 1280, 160);
    const QRect card(100, 50, 200, 110), label(1100, 140, 100, 20);
    const Step steps[] = {
        {"the first: all of it", QRegion(area), {QRect(0, 0, 1280, 160)}},
        {"the card and a label", QRegion(card) + label, {card.translated(0, -40), label.translated(0, -40)}},
        {"the card moved: its old and new places touch",
         QRegion(card.translated(8, 0)) + card,
         {QRect(100, 10, 208, 110)}},
        {"outside the area", QRegion(0, 0, 64, 20), {QRect()}},
    };
    Cache cache(QSize(1280, 200));
    PlayerViewControlsOverlay buffers;
    std::shared_ptr<const Overlay> shown;  // the window target's
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        for (const QRect& r : step.redrawn) cache.paint(r);
        buffers.noteRedrawn(step.redrawn);
        std::vector<QRect> handed;
        std::vector<std::uint64_t> copied;  // by each overlay handed over
        std::uint64_t before = buffers.pixelsCopied();
        buffers.handOver(cache.image, area, step.redrawn, [&](std::shared_ptr<Overlay> overlay) {
            copied.push_back(buffers.pixelsCopied() - before);
            before = buffers.pixelsCopied();
            EXPECT_EQ(QRect(overlay->x, overlay->y, overlay->width, overlay->height), area);
            EXPECT_TRUE(matches(*overlay, cache.image));
            EXPECT_NE(overlay.get(), shown.get()) << "a buffer the target still holds is never handed over again";
            EXPECT_TRUE(overlay->changed) << "the target is told what changed";
            handed.push_back(changedRect(*overlay));
            shown = std::move(overlay);
        });
        EXPECT_EQ(handed, step.changed);
        if (step.changed.size() == 2) {
            // The second is the buffer the first replaced, catching up on
            // this redraw alone: the two places, not the band between them.
            ASSERT_EQ(copied.size(), 2u);
            EXPECT_EQ(copied[1], std::uint64_t{200 * 110 + 100 * 20});
        }
    }
    EXPECT_TRUE(matches(*shown, cache.image));
}
