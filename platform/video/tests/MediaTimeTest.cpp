/*
 * Checks the arithmetic of rational media times, who may write and who frees the memory behind a
 * block buffer, and how a sample buffer holds its timing and size entries against its data. The
 * time tests work on plain values. The sample buffer test starts from an allocated block of ten
 * bytes and varies one successful create call into several refused ones.
 */
#include "platform/BlockBuffer.hpp"
#include "platform/MediaTime.hpp"
#include "platform/SampleBuffer.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace platform;

namespace {

TEST(MediaTime, ScalesRoundsAndCompares) {
    MediaTime t = MediaTime::make(1001, 30000);
    EXPECT_TRUE(t.isNumeric());
    // 1001 / 30000 s is 33366.67 microseconds, rounded to the nearest.
    EXPECT_EQ(t.microseconds(), 33367);
    MediaTime c = t.convertScale(1000);
    EXPECT_EQ(c.value, 33);
    // 33.37 does not fit a scale of 1000 exactly, and the flag records the loss.
    EXPECT_TRUE(c.flags & kCMTimeFlags_HasBeenRounded);
    EXPECT_EQ(MediaTime::make(-3, 2).convertScale(1).value, -2);  // half away from zero
    // The comparison must be exact: by cross products 1 * 1000000 is greater than 333333 * 3 =
    // 999999.
    EXPECT_EQ(compare(MediaTime::make(1, 3), MediaTime::make(333333, 1000000)), 1);
    EXPECT_TRUE(MediaTime::make(1, 2) == MediaTime::make(500, 1000));
    EXPECT_TRUE(MediaTime::invalid() < MediaTime::negativeInfinity());
    EXPECT_TRUE(MediaTime::make(INT64_MAX, 1) < MediaTime::positiveInfinity());
    EXPECT_FALSE(MediaTime::make(5, 0).isValid());
    EXPECT_TRUE(std::isnan(MediaTime::invalid().seconds()));
    // The scaled value would overflow 64 bits, so the result saturates to infinity instead of
    // wrapping.
    EXPECT_EQ(MediaTime::make(INT64_MAX, 1).convertScale(1000000).flags & kCMTimeFlags_PositiveInfinity,
              kCMTimeFlags_PositiveInfinity);
    EXPECT_EQ(MediaTime::fromSeconds(1.5, 90000).value, 135000);
    EXPECT_FALSE(MediaTime::fromSeconds(NAN, 90000).isValid());
}

TEST(BlockBuffer, OwnershipModes) {
    static const std::uint8_t bytes[4] = {1, 2, 3, 4};
    BlockBufferRef ref;
    ASSERT_EQ(BlockBuffer::createReferencing(bytes, 4, &ref), noErr);
    // The same address shows that nothing was copied, so the referenced bytes must outlive the
    // block; the static array does.
    EXPECT_EQ(ref->data(), bytes);
    EXPECT_NE(ref->replaceDataBytes(bytes, 0, 1), noErr);  // not ours to write

    int freed = 0;
    auto* mem = new std::uint8_t[8]();
    BlockBufferRef custom;
    ASSERT_EQ(BlockBuffer::createWithCustomBlockSource(mem, 8, [&](void* p, std::size_t n) {
        EXPECT_EQ(n, 8u);
        delete[] static_cast<std::uint8_t*>(p);
        ++freed;
    }, &custom), noErr);
    // Dropping the last reference runs the callback, which gets the pointer and length given at
    // creation.
    custom.reset();
    EXPECT_EQ(freed, 1);

    // A refused block is given back at once, never leaked.
    auto* mem2 = new std::uint8_t[1]();
    EXPECT_EQ(BlockBuffer::createWithCustomBlockSource(mem2, 0, [&](void* p, std::size_t) {
        delete[] static_cast<std::uint8_t*>(p);
        ++freed;
    }, &custom), kCMBlockBufferBadLengthParameterErr);
    EXPECT_EQ(freed, 2);

    BlockBufferRef own;
    ASSERT_EQ(BlockBuffer::createAllocated(4, &own), noErr);
    // Arguments are source, offset and length: 1, 2, 3 go to offsets 1 to 3, so the last byte is
    // 3.
    EXPECT_EQ(own->replaceDataBytes(bytes, 1, 3), noErr);
    EXPECT_EQ(own->data()[3], 3);
    // Offset 2 plus length 3 ends at 5, past the 4 bytes.
    EXPECT_EQ(own->replaceDataBytes(bytes, 2, 3), kCMBlockBufferBadOffsetParameterErr);
    EXPECT_EQ(BlockBuffer::createAllocated(0, &own), kCMBlockBufferBadLengthParameterErr);
    EXPECT_EQ(BlockBuffer::createReferencing(nullptr, 4, &own), kCMBlockBufferBadPointerParameterErr);
}

TEST(SampleBuffer, ChecksEntriesAgainstItsData) {
    BlockBufferRef data;
    ASSERT_EQ(BlockBuffer::createAllocated(10, &data), noErr);
    SampleBufferRef s;
    // Duration 40 ms, presentation time 80 ms, and no decode time, which is reported back as
    // invalid.
    SampleTimingInfo timing{MediaTime::make(40000, 1000000), MediaTime::make(80000, 1000000), MediaTime::invalid()};
    ASSERT_EQ(SampleBuffer::create(data, true, nullptr, 1, {timing}, {10}, &s), noErr);
    EXPECT_EQ(s->presentationTimeStamp().microseconds(), 80000);
    EXPECT_FALSE(s->decodeTimeStamp().isValid());
    EXPECT_EQ(s->totalSampleSize(), 10u);
    // One sample of 11 bytes cannot come from a block of 10.
    EXPECT_EQ(SampleBuffer::create(data, true, nullptr, 1, {timing}, {11}, &s), kCMSampleBufferError_InvalidEntryCount);
    EXPECT_EQ(SampleBuffer::create(data, true, nullptr, 0, {}, {}, &s), kCMSampleBufferError_InvalidEntryCount);
    // Three timing entries do not match two samples.
    EXPECT_EQ(SampleBuffer::create(data, true, nullptr, 2, {timing, timing, timing}, {}, &s),
              kCMSampleBufferError_InvalidEntryCount);
    EXPECT_EQ(SampleBuffer::create(nullptr, true, nullptr, 1, {}, {}, &s), kCMSampleBufferError_RequiredParameterMissing);
    // The reference held a good buffer from the first create, so a refused call also clears its
    // output.
    EXPECT_EQ(s, nullptr);
}

}  // namespace
