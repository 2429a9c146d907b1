/*
 * Checks the scripted session that takes a decoder's place in tests. Each script step answers one
 * decode call, in order, and calls past the script's end give their own picture at once. Pictures
 * carry the index of the sample they belong to, which lets a table state exactly which picture
 * each callback should bring. The fake is reached either through the factory hook, which stays in
 * force until it is set back to empty, or by constructing it directly.
 */
#include "platform/FakeDecompressionSession.hpp"

#include <gtest/gtest.h>

using namespace platform;
using S = FakeDecodeStep;

namespace {

struct Seen {
    OSStatus status;
    VTDecodeInfoFlags flags;
    int sample;  // -1: no picture
};

// One script and the answers it should give. The length of callResults sets how many decode calls
// are made, and picturesPerCall is read with the same index, so it must be at least as long.
struct Case {
    const char* name;
    std::vector<FakeDecodeStep> script;
    std::vector<OSStatus> callResults;    // per decode call
    std::vector<int> picturesPerCall;     // sample index the callback carried, -1 none, -2 no callback
    std::vector<int> picturesAfterFinish;
};

class FakeSessionScript : public ::testing::TestWithParam<Case> {};

TEST_P(FakeSessionScript, AnswersAsScripted) {
    const Case& c = GetParam();
    DecompressionSession::setFactoryForTesting(FakeDecompressionSession::factory(c.script));
    FormatDescriptionRef fd;
    ASSERT_EQ(FormatDescription::createVideo(kCMVideoCodecType_H264, 16, 16, nullptr, &fd), noErr);
    std::vector<Seen> seen;
    DecompressionSessionRef s;
    ASSERT_EQ(DecompressionSession::create(fd, nullptr, nullptr,
                                           [&](void*, OSStatus st, VTDecodeInfoFlags fl, PixelBufferRef img, MediaTime, MediaTime) {
                                               // The index is read from the picture's attachments,
                                               // and the dereference relies on the fake having put
                                               // it there.
                                               seen.push_back({st, fl, img ? static_cast<int>(*attachmentInteger(img->attachments(), kFakeSessionSampleIndexKey)) : -1});
                                           },
                                           &s),
              noErr);
    // The hook is needed only while the session is created. Clearing it here keeps later tests
    // from getting a fake.
    DecompressionSession::setFactoryForTesting({});
    BlockBufferRef block;
    ASSERT_EQ(BlockBuffer::createAllocated(4, &block), noErr);
    for (std::size_t i = 0; i < c.callResults.size(); ++i) {
        SampleBufferRef sample;
        SampleTimingInfo t{MediaTime::make(40, 1000), MediaTime::make(static_cast<std::int64_t>(i) * 40, 1000), MediaTime::invalid()};
        ASSERT_EQ(SampleBuffer::create(block, true, fd, 1, {t}, {}, &sample), noErr);
        // Emptied before each call, so seen[0] below can only come from this call.
        seen.clear();
        EXPECT_EQ(s->decodeFrame(sample, 0, nullptr, nullptr), c.callResults[i]) << "call " << i;
        // An error returned by the call itself brings no callback. That differs from -1, where the
        // callback comes but has no picture.
        if (c.picturesPerCall[i] == -2) {
            EXPECT_TRUE(seen.empty()) << "call " << i;
        } else {
            ASSERT_EQ(seen.size(), 1u) << "call " << i;
            EXPECT_EQ(seen[0].sample, c.picturesPerCall[i]) << "call " << i;
        }
    }
    seen.clear();
    EXPECT_EQ(s->finishDelayedFrames(), noErr);
    std::vector<int> after;
    for (const auto& v : seen) after.push_back(v.sample);
    EXPECT_EQ(after, c.picturesAfterFinish);
}

// In "late", sample 0 is due two calls on. Call 0 gives no picture, call 1 gives picture 1, and
// call 2 hands out picture 0 in place of its own. Call 3 then gives picture 2, and picture 3 is
// left for the finish. In "lateAtEnd" no call follows the late one, so its picture comes with the
// finish.
INSTANTIATE_TEST_SUITE_P(
    Scripts, FakeSessionScript,
    ::testing::Values(
        Case{"plain", {}, {0, 0, 0}, {0, 1, 2}, {}},
        Case{"callError", {S::picture(), S::callError(kVTVideoDecoderBadDataErr)}, {0, kVTVideoDecoderBadDataErr, 0}, {0, -2, 2}, {}},
        Case{"dropped", {S::drop(), S::picture()}, {0, 0}, {-1, 1}, {}},
        Case{"late", {S::late(2), S::picture(), S::picture(), S::picture()}, {0, 0, 0, 0}, {-1, 1, 0, 2}, {3}},
        Case{"lateAtEnd", {S::picture(), S::late(5)}, {0, 0}, {0, -1}, {1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FakeSession, CallbackErrorsAndInvalidation) {
    FormatDescriptionRef fd;
    ASSERT_EQ(FormatDescription::createVideo(kCMVideoCodecType_HEVC, 16, 16, nullptr, &fd), noErr);
    std::vector<OSStatus> statuses;
    // Constructed directly because the test also asks the fake for its count of asynchronous
    // calls.
    FakeDecompressionSession s(fd, [&](void*, OSStatus st, VTDecodeInfoFlags, PixelBufferRef, MediaTime, MediaTime) { statuses.push_back(st); },
                               {S::callbackError(kVTVideoDecoderReferenceMissingErr)}, false);
    BlockBufferRef block;
    ASSERT_EQ(BlockBuffer::createAllocated(4, &block), noErr);
    SampleBufferRef sample;
    ASSERT_EQ(SampleBuffer::create(block, true, fd, 1, {}, {}, &sample), noErr);
    // The call itself succeeds and the scripted error arrives through the callback only, the
    // reverse of a call error.
    EXPECT_EQ(s.decodeFrame(sample, kVTDecodeFrame_EnableAsynchronousDecompression, nullptr, nullptr), noErr);
    EXPECT_EQ(statuses, std::vector<OSStatus>{kVTVideoDecoderReferenceMissingErr});
    EXPECT_EQ(s.asynchronousCalls(), 1);
    SessionPropertyValue hw;
    ASSERT_EQ(s.copyProperty(kVTDecompressionPropertyKey_UsingHardwareAcceleratedVideoDecoder, &hw), noErr);
    EXPECT_FALSE(std::get<bool>(hw));
    EXPECT_TRUE(s.canAcceptFormatDescription(fd));
    s.invalidate();
    EXPECT_EQ(s.decodeFrame(sample, 0, nullptr, nullptr), kVTInvalidSessionErr);
    EXPECT_FALSE(s.canAcceptFormatDescription(fd));

    // The second argument makes creation itself fail, and that status must come back through the
    // ordinary create call.
    DecompressionSession::setFactoryForTesting(FakeDecompressionSession::factory({}, kVTCouldNotFindVideoDecoderErr));
    DecompressionSessionRef made;
    EXPECT_EQ(DecompressionSession::create(fd, nullptr, nullptr, [](auto...) {}, &made), kVTCouldNotFindVideoDecoderErr);
    DecompressionSession::setFactoryForTesting({});
}

}  // namespace

namespace {

// Both pictures are due three calls after their own, but only two calls are made, so both are
// still held at the discard. The finish would hand them out if the discard had kept them.
TEST(FakeSession, DiscardForgetsLatePictures) {
    FormatDescriptionRef fd;
    ASSERT_EQ(FormatDescription::createVideo(kCMVideoCodecType_H264, 16, 16, nullptr, &fd), noErr);
    int pictures = 0;
    FakeDecompressionSession s(fd, [&](void*, OSStatus, VTDecodeInfoFlags, PixelBufferRef img, MediaTime, MediaTime) { pictures += img != nullptr; },
                               {S::late(3), S::late(3)});
    BlockBufferRef block;
    ASSERT_EQ(BlockBuffer::createAllocated(4, &block), noErr);
    SampleBufferRef sample;
    ASSERT_EQ(SampleBuffer::create(block, true, fd, 1, {}, {}, &sample), noErr);
    s.decodeFrame(sample, 0, nullptr, nullptr);
    s.decodeFrame(sample, 0, nullptr, nullptr);
    EXPECT_EQ(s.discardDelayedFrames(), noErr);
    EXPECT_EQ(s.finishDelayedFrames(), noErr);
    EXPECT_EQ(pictures, 0);
}

}  // namespace
