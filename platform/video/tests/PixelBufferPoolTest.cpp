/*
 * Exercises the life of a pooled surface: handed out with a pixel buffer, given back when that
 * buffer dies, then reused, aged out or flushed. The tests tell reuse from new allocation by
 * comparing surface identities and by the pool's idle, outstanding and created counts. Reuse
 * depends on a surface's use count, which textures or other buffers can hold above zero after the
 * pool's own buffer has gone. Age rules run on a replaced clock, so no test has to wait.
 */
#include "platform/Clock.hpp"
#include "platform/PixelBufferPool.hpp"
#include "platform/PixelFormat.hpp"

#include <gtest/gtest.h>

#include <atomic>

using namespace platform;

namespace {

std::shared_ptr<PixelBufferPool> makePool(int minimum, double age) {
    PixelBufferAttributes a;
    a.pixelFormats = {kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange};
    a.width = 64;
    a.height = 48;
    a.ioSurfaceBacked = true;
    std::shared_ptr<PixelBufferPool> pool;
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value.
    EXPECT_EQ(PixelBufferPool::create({minimum, age}, a, &pool), kCVReturnSuccess);
    return pool;
}

// A hand-moved clock for the age-out rules.
struct ManualClock {
    // Static, so the override needs no capture and sees each change at once. The value carries
    // over between guards and is only ever moved forward here.
    static inline std::atomic<std::int64_t> now{1'000'000};
    ManualClock() {
        clock::setUptimeOverrideForTesting([] { return now.load(); });
    }
    // An empty override is installed on the way out, so later tests in the process do not run on
    // the stopped clock.
    ~ManualClock() { clock::setUptimeOverrideForTesting({}); }
};

TEST(PixelBufferPool, ReleasedSurfacesAreReusedWithFreshAttachments) {
    auto pool = makePool(0, 10.0);
    PixelBufferRef a;
    ASSERT_EQ(pool->createPixelBuffer(&a), kCVReturnSuccess);
    // Marked as propagating, yet it must not reach the next buffer made on the same surface.
    a->setAttachment("k", true, AttachmentMode::ShouldPropagate);
    const IOSurface* surface = a->ioSurface().get();
    EXPECT_EQ(pool->outstandingCount(), 1);
    a.reset();
    EXPECT_EQ(pool->outstandingCount(), 0);

    PixelBufferRef b;
    ASSERT_EQ(pool->createPixelBuffer(&b), kCVReturnSuccess);
    EXPECT_EQ(b->ioSurface().get(), surface);
    EXPECT_TRUE(b->attachments().empty());
    // Two buffers, one surface: the second request allocated nothing.
    EXPECT_EQ(pool->surfacesCreated(), 1);
}

TEST(PixelBufferPool, SurfaceStillUsedByATextureIsNotHandedOut) {
    auto pool = makePool(0, 10.0);
    PixelBufferRef a;
    ASSERT_EQ(pool->createPixelBuffer(&a), 0);
    auto surface = a->ioSurface();
    // This use is added to the buffer's own, so releasing the buffer leaves the count at one and
    // the surface unavailable.
    surface->incrementUseCount();  // a texture still reads it
    a.reset();
    PixelBufferRef b;
    ASSERT_EQ(pool->createPixelBuffer(&b), 0);
    EXPECT_NE(b->ioSurface(), surface);
    surface->decrementUseCount();
    b.reset();
    // Two surfaces are idle by now. Taking both makes the check independent of the order in which
    // the pool hands them out.
    PixelBufferRef c, d;
    ASSERT_EQ(pool->createPixelBuffer(&c), 0);
    ASSERT_EQ(pool->createPixelBuffer(&d), 0);
    EXPECT_TRUE(c->ioSurface() == surface || d->ioSurface() == surface);
}

// Another buffer made on a pool's surface keeps that surface out of reuse
// until it goes; a pool buffer itself holds exactly one use.
TEST(PixelBufferPool, SurfaceUsedByAnotherBufferIsNotHandedOut) {
    auto pool = makePool(0, 10.0);
    PixelBufferRef a;
    ASSERT_EQ(pool->createPixelBuffer(&a), 0);
    auto surface = a->ioSurface();
    EXPECT_EQ(surface->useCount(), 1);
    PixelBufferRef view;
    ASSERT_EQ(PixelBuffer::createWithIOSurface(surface, nullptr, &view), 0);
    EXPECT_EQ(surface->useCount(), 2);
    // The pool's buffer gives up its use, but the view's remains, so the next request must get a
    // different surface.
    a.reset();
    EXPECT_EQ(surface->useCount(), 1);
    PixelBufferRef b;
    ASSERT_EQ(pool->createPixelBuffer(&b), 0);
    EXPECT_NE(b->ioSurface(), surface);
    view.reset();
    EXPECT_EQ(surface->useCount(), 0);
    b.reset();
    PixelBufferRef c, d;
    ASSERT_EQ(pool->createPixelBuffer(&c), 0);
    ASSERT_EQ(pool->createPixelBuffer(&d), 0);
    EXPECT_TRUE(c->ioSurface() == surface || d->ioSurface() == surface);
}

TEST(PixelBufferPool, AllocationThresholdRefusesWithItsCode) {
    auto pool = makePool(0, 1.0);
    PixelBufferRef a, b, c;
    ASSERT_EQ(pool->createPixelBufferWithAuxAttributes({2}, &a), 0);
    ASSERT_EQ(pool->createPixelBufferWithAuxAttributes({2}, &b), 0);
    EXPECT_EQ(pool->createPixelBufferWithAuxAttributes({2}, &c), kCVReturnWouldExceedAllocationThreshold);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(kCVReturnWouldExceedAllocationThreshold, -6689);
    // Returning one buffer leaves an idle surface, so the request just refused now succeeds within
    // the same threshold of two.
    a.reset();
    EXPECT_EQ(pool->createPixelBufferWithAuxAttributes({2}, &c), 0);
}

TEST(PixelBufferPool, IdleSurfacesAgeOutAboveTheMinimumCount) {
    // Declared first and so destroyed last, after the pool and its buffers.
    ManualClock clockGuard;
    auto pool = makePool(2, 1.0);
    std::vector<PixelBufferRef> held(4);
    for (auto& pb : held) ASSERT_EQ(pool->createPixelBuffer(&pb), 0);
    held.clear();
    EXPECT_EQ(pool->idleCount(), 4);
    // Half of the age limit: none of the four surfaces is old enough to expire, yet the excess
    // flush trims them to the minimum of two.
    ManualClock::now += 500'000;
    pool->flush(kCVPixelBufferPoolFlushExcessBuffers);  // excess flush ignores age
    EXPECT_EQ(pool->idleCount(), 2);

    PixelBufferRef a;
    ASSERT_EQ(pool->createPixelBuffer(&a), 0);
    a.reset();
    ManualClock::now += 2'000'000;
    ASSERT_EQ(pool->createPixelBuffer(&a), 0);  // ages out while taking one
    // Both surfaces were past their age, but the minimum of two holds: one is idle and one is in
    // use.
    EXPECT_EQ(pool->idleCount() + pool->outstandingCount(), 2);
    // The default flush does not respect the minimum; the surface still in use is not counted as
    // idle.
    pool->flush();
    EXPECT_EQ(pool->idleCount(), 0);
}

TEST(PixelBufferPool, BuffersOutliveTheirPool) {
    auto pool = makePool(1, 1.0);
    PixelBufferRef a;
    ASSERT_EQ(pool->createPixelBuffer(&a), 0);
    pool.reset();
    // The write shows that the memory is still valid once the pool has gone.
    a->baseAddressOfPlane(0)[0] = 1;
    a.reset();  // the surface is simply freed
}

TEST(PixelBufferPool, ImpossibleAttributesAreRefused) {
    std::shared_ptr<PixelBufferPool> pool;
    // Edited step by step: no format, then a zero width, then a negative minimum count, then an
    // unknown format, each refused with the code for its kind.
    PixelBufferAttributes a;
    EXPECT_EQ(PixelBufferPool::create({}, a, &pool), kCVReturnInvalidPixelBufferAttributes);
    a.pixelFormats = {kCVPixelFormatType_32BGRA};
    a.width = 0;
    a.height = 10;
    EXPECT_EQ(PixelBufferPool::create({}, a, &pool), kCVReturnInvalidPixelBufferAttributes);
    a.width = 10;
    EXPECT_EQ(PixelBufferPool::create({-1, 1.0}, a, &pool), kCVReturnInvalidPoolAttributes);
    a.pixelFormats = {fourCC("zzzz")};
    EXPECT_EQ(PixelBufferPool::create({}, a, &pool), kCVReturnInvalidPixelFormat);
    EXPECT_EQ(pool, nullptr);
}

}  // namespace
