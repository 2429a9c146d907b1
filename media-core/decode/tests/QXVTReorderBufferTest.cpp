/*
 * Checks when the buffer lets pictures straight through, when it starts holding them back, and in
 * which order they leave. Tests set a stream delay with configure, push pictures in with insert or
 * stash, then call drainOne until it returns no picture. All pictures are built alike, so the
 * tests tell them apart only by the times handed out. feed wraps the insert-then-drain sequence;
 * tests that care about single results call the buffer directly.
 */
#include "decode/QXVTReorderBuffer.hpp"

#include <gtest/gtest.h>

#include <vector>

using platform::PixelBuffer;
using platform::PixelBufferRef;

namespace {

PixelBufferRef picture() {
    PixelBufferRef pb;
    PixelBuffer::create(16, 16, platform::fourCC("420v"), nullptr, &pb);
    return pb;
}

// Feeds pictures with the given times; returns the times handed out (-1 for
// a call that handed out nothing), then drains.
struct Run {
    std::vector<std::int64_t> perCall;
    std::vector<std::int64_t> drained;
};

// Results are kept per call, so a test sees when a picture came out as well as in which order.
// Input times must not be negative, because -1 marks an empty call.
Run feed(QXVTReorderBuffer& rb, const std::vector<std::int64_t>& times) {
    Run r;
    for (auto t : times) {
        auto out = rb.insert(picture(), t, 0, false, false);
        r.perCall.push_back(out.pixelBuffer ? out.ptsUs : -1);
    }
    for (;;) {
        auto out = rb.drainOne(false);
        if (!out.pixelBuffer) break;
        r.drained.push_back(out.ptsUs);
    }
    return r;
}

}  // namespace

TEST(QXVTReorderBuffer, DepthFromStreamDelay) {
    struct Case {
        int delay, depth;
        bool reorder;
    };
    // Depth is the delay kept between 4 and 16: 2 gives 4, 7 stays 7, 40 gives 16. Only delay 0
    // starts without reordering.
    for (const Case c : {Case{0, 4, false}, Case{2, 4, true}, Case{4, 4, true}, Case{7, 7, true}, Case{40, 16, true}}) {
        QXVTReorderBuffer rb;
        rb.configure(c.delay, 0);
        EXPECT_EQ(rb.depth(), c.depth);
        EXPECT_EQ(rb.needReorder(), c.reorder);
    }
}

TEST(QXVTReorderBuffer, InOrderStreamPassesThroughUntilALatePicture) {
    QXVTReorderBuffer rb;
    rb.configure(0, 0);
    // 60 and the four pictures after it fill the five places. 280 is the sixth and pushes out 60,
    // 320 pushes out 120, and five are left to drain.
    const auto r = feed(rb, {0, 40, 80, 60, 120, 160, 200, 240, 280, 320});
    // Everything at once until 60 arrives after 80; then depth 5 is held back.
    EXPECT_EQ(r.perCall, (std::vector<std::int64_t>{0, 40, 80, -1, -1, -1, -1, -1, 60, 120}));
    EXPECT_EQ(rb.depth(), 5);
    EXPECT_TRUE(rb.needReorder());
    EXPECT_EQ(r.drained, (std::vector<std::int64_t>{160, 200, 240, 280, 320}));
}

TEST(QXVTReorderBuffer, LatePictureResultCarriesItsStoredTime) {
    QXVTReorderBuffer rb;
    rb.configure(0, 0);
    rb.insert(picture(), 100, 0, false, false);
    auto out = rb.insert(picture(), 50, 0, false, false);
    // The late picture stays inside although ptsUs is set, so a caller must test pixelBuffer, not
    // ptsUs, to know whether something came out.
    EXPECT_FALSE(out.pixelBuffer);
    EXPECT_EQ(out.ptsUs, 50);
}

TEST(QXVTReorderBuffer, DepthGrowsOncePerLastTimeAndNeverPast16) {
    QXVTReorderBuffer rb;
    rb.configure(0, 0);
    rb.insert(picture(), 1000, 0, false, false);
    rb.insert(picture(), 500, 0, false, false);
    rb.insert(picture(), 400, 0, false, false);  // behind the same last time: no second growth
    EXPECT_EQ(rb.depth(), 5);

    QXVTReorderBuffer deep;
    deep.configure(16, 0);
    deep.insert(picture(), 0, 0, false, false);
    std::int64_t t = 1000000;
    // Falling times make each new picture earlier than what a full buffer has already handed out,
    // which would raise the depth again and again without the limit.
    for (int i = 0; i < 200; ++i, t -= 10) deep.insert(picture(), t, 0, false, false);
    EXPECT_EQ(deep.depth(), 16);
}

TEST(QXVTReorderBuffer, EqualTimesBothComeOutOneMicrosecondApart) {
    QXVTReorderBuffer rb;
    rb.configure(2, 0);  // reordering from the start
    // Three pictures wait after the first, fewer than the depth of 4, so they leave in the drain.
    // The second 40 becomes 41 to keep output times strictly rising.
    const auto r = feed(rb, {0, 40, 40, 80});
    EXPECT_EQ(r.perCall[0], 0);  // first after flush: at once
    std::vector<std::int64_t> all;
    for (auto t : r.perCall)
        if (t >= 0) all.push_back(t);
    all.insert(all.end(), r.drained.begin(), r.drained.end());
    EXPECT_EQ(all, (std::vector<std::int64_t>{0, 40, 41, 80}));
}

TEST(QXVTReorderBuffer, AfterResetTheFirstPictureComesOutAtOnce) {
    QXVTReorderBuffer rb;
    rb.configure(3, 0);
    feed(rb, {0, 80, 40, 160, 120});
    rb.insert(picture(), 500, 0, false, false);
    rb.reset();
    EXPECT_EQ(rb.heldCount(), 0u);
    auto out = rb.insert(picture(), 9000, 0, false, false);
    ASSERT_TRUE(out.pixelBuffer);
    EXPECT_EQ(out.ptsUs, 9000);
    EXPECT_EQ(rb.depth(), 4);  // depth and reordering survive a reset
    EXPECT_TRUE(rb.needReorder());
}

TEST(QXVTReorderBuffer, DrainKeepsTimeOrderAndTheStickyVerdict) {
    QXVTReorderBuffer rb;
    rb.configure(4, 0);
    rb.insert(picture(), 0, 1, true, false);
    // The picture at 0 has already left as the first one, so these three wait and stash adds a
    // fourth at 160.
    for (std::int64_t t : {120, 40, 80}) rb.insert(picture(), t, 1, true, false);
    rb.stash(picture(), 160, 1, true);
    std::vector<std::int64_t> times;
    for (;;) {
        auto out = rb.drainOne(true);
        if (!out.pixelBuffer) {
            EXPECT_EQ(out.ptsUs, AV_NOPTS_VALUE);
            break;
        }
        EXPECT_EQ(out.scanVerdict, 2);  // interlaced once known
        EXPECT_FALSE(out.scanCovered);
        times.push_back(out.ptsUs);
    }
    EXPECT_EQ(times, (std::vector<std::int64_t>{40, 80, 120, 160}));
}

TEST(QXVTReorderBuffer, ScanMarksOfWaitingPicturesCanBeCleared) {
    QXVTReorderBuffer rb;
    rb.configure(4, 0);
    rb.insert(picture(), 0, 1, true, false);
    rb.insert(picture(), 40, 1, true, false);
    // The picture at 40 is still waiting with verdict 1 and its covered mark; both must be gone
    // when it is drained.
    rb.clearScanMarks();
    auto out = rb.drainOne(false);
    EXPECT_EQ(out.scanVerdict, 0);
    EXPECT_FALSE(out.scanCovered);
    EXPECT_FALSE(rb.lastOutputScanCovered());
}
