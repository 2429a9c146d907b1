// Which columns of a kept strip frame are drawn again: those a changed
// grain covered or covers, joined when near, at most four spans, the whole
// frame past most of the width or when the geometry changed.
#include "controls/QXDustRedraw.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

constexpr float kGlowMin = 0.02f;
// A 100-point strip at scale 2 with 5-point halos.
const QXDustRedraw::Geometry kGeometry{100, 10, 2, 200, 20, 5};

std::vector<QXDustGrain> row() {
    std::vector<QXDustGrain> grains(100);
    for (std::size_t i = 0; i < grains.size(); ++i) {
        grains[i].pos[0] = static_cast<float>(i) + 0.5f;
        grains[i].pos[1] = 5;
        grains[i].size = 1;
        grains[i].lum = 0.5f;
    }
    return grains;
}

TEST(QXDustRedrawTest, PlansTheColumnsOfChangedGrains) {
    using Span = QXDustRedraw::Span;
    const struct {
        const char* what;
        std::function<void(std::vector<QXDustGrain>&)> change;
        bool inPart;
        std::vector<Span> spans;
    } cases[] = {
        {"nothing changed", [](auto&) {}, true, {}},
        {"a move below a sixteenth of a pixel", [](auto& g) { g[10].pos[0] += 0.01f; }, true, {}},
        {"light changed below 1/1024", [](auto& g) { g[10].lum += 0.0005f; }, true, {}},
        // Covered before at x 10.5 (pixels 21 +- 1, widened a pixel) and now at 80.5.
        {"a grain jumps: where it was and where it is", [](auto& g) { g[10].pos[0] = 80.5f; }, true,
         {{19, 23}, {159, 163}}},
        {"two near changes are one span", [](auto& g) { g[10].lum = 1; g[14].lum = 1; }, true, {{19, 31}}},
        {"six evenly apart become four, joined from the left",
         [](auto& g) { for (int i : {5, 20, 35, 50, 65, 80}) g[static_cast<std::size_t>(i)].lum = 1; }, true,
         {{9, 73}, {99, 103}, {129, 133}, {159, 163}}},
        {"near ones join, four far apart stay apart", [](auto& g) { for (int i : {5, 20, 24, 50, 80}) g[static_cast<std::size_t>(i)].lum = 1; },
         true, {{9, 13}, {39, 51}, {99, 103}, {159, 163}}},
        {"a grain that starts to glow: its halo's columns", [](auto& g) { g[50].col[3] = 1; }, true, {{90, 112}}},
        {"dark grains without glow move unseen", [](auto& g) { g[30].lum = 0; }, true, {{59, 63}}},
        {"most of the width: whole", [](auto& g) { for (auto& x : g) x.lum = 1; }, false, {}},
        {"a grain that is not a number: whole", [](auto& g) { g[3].pos[0] = std::nanf(""); }, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QXDustRedraw redraw;
        auto grains = row();
        EXPECT_FALSE(redraw.plan(grains.data(), grains.size(), kGeometry, kGlowMin)) << "nothing drawn yet";
        redraw.commit(grains.data(), grains.size(), kGeometry, true);
        c.change(grains);
        EXPECT_EQ(redraw.plan(grains.data(), grains.size(), kGeometry, kGlowMin), c.inPart);
        EXPECT_EQ(redraw.spans(), c.spans);
    }
}

TEST(QXDustRedrawTest, DrawnRecordsAreKeptUntilTheyDifferAndOtherGeometryIsWhole) {
    QXDustRedraw redraw;
    auto grains = row();
    redraw.plan(grains.data(), grains.size(), kGeometry, kGlowMin);
    redraw.commit(grains.data(), grains.size(), kGeometry, true);
    // Creeping by less than the tolerance frame after frame is measured from
    // the record drawn, so it shows once it adds up.
    int planned = 0;
    for (int frame = 0; frame < 4; ++frame) {
        grains[40].pos[0] += 0.02f;  // 0.04 pixels a frame
        ASSERT_TRUE(redraw.plan(grains.data(), grains.size(), kGeometry, kGlowMin));
        planned += !redraw.spans().empty();
        redraw.commit(grains.data(), grains.size(), kGeometry, false);
    }
    EXPECT_EQ(planned, 2) << "at 0.08 and again at 0.16 pixels from what was drawn";
    // Another size, a changed grain count, or a reset: whole.
    auto wider = kGeometry;
    wider.widthPx = 240;
    EXPECT_FALSE(redraw.plan(grains.data(), grains.size(), wider, kGlowMin));
    EXPECT_FALSE(redraw.plan(grains.data(), grains.size() - 1, kGeometry, kGlowMin));
    EXPECT_TRUE(redraw.plan(grains.data(), grains.size(), kGeometry, kGlowMin));
    redraw.reset();
    EXPECT_FALSE(redraw.plan(grains.data(), grains.size(), kGeometry, kGlowMin));
}

}  // namespace
