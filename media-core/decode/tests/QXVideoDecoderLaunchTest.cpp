/*
 * Exercises the launch-time decoder warm-up at three levels: real sessions, sessions counted
 * through a fake factory, and the flags that decide whether warm-up goes on. A warm-up is claimed
 * once, then runs codec by codec, and a decoder open that begins in between stops the rest. The
 * flags outlive a single test, so a scope object resets them on entry and exit.
 */
#include "decode/QXVideoDecoder.hpp"
#include "decode/QXVideoDecoderLaunch.hpp"

#include "BrimloPlayerZovudArod/QXVideoDecoders.hpp"

#include "platform/FakeDecompressionSession.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

extern "C" {
#include <libavcodec/codec_id.h>
}

using namespace platform;

namespace {

struct LaunchFlagsScope {
    LaunchFlagsScope() { qx::resetVideoDecoderLaunchFlagsForTesting(); }
    ~LaunchFlagsScope() { qx::resetVideoDecoderLaunchFlagsForTesting(); }
};

// The installed lambda captures this, so the object must stay in place while installed, and the
// destructor clears the factory before the vector goes away.
struct CountingFactory {
    std::vector<CMVideoCodecType> created;
    CountingFactory() {
        DecompressionSession::setFactoryForTesting([this](FormatDescriptionRef fd, const DecoderSpecification*,
                                                          const PixelBufferAttributes*, DecompressionOutputCallback cb,
                                                          std::shared_ptr<DecompressionSession>* out) {
            created.push_back(fd->codecType());
            *out = std::make_shared<FakeDecompressionSession>(fd, std::move(cb), std::vector<FakeDecodeStep>{});
            return noErr;
        });
    }
    ~CountingFactory() { DecompressionSession::setFactoryForTesting({}); }
};

}  // namespace

TEST(QXVideoDecoderLaunch, WarmUpOpensH264AndHevcSessionsOnTheRealDecoder) {
    QXVideoDecoder::warmUpDecoderForCodecID(AV_CODEC_ID_H264);
    QXVideoDecoder::warmUpDecoderForCodecID(AV_CODEC_ID_HEVC);
    EXPECT_TRUE(QXVideoToolboxDriverLoaded());
}

TEST(QXVideoDecoderLaunch, WarmUpCodecsAndTheSwitch) {
    CountingFactory f;
    QXVideoDecoder::warmUpDecoderForCodecID(AV_CODEC_ID_H264);
    QXVideoDecoder::warmUpDecoderForCodecID(AV_CODEC_ID_HEVC);
    QXVideoDecoder::warmUpDecoderForCodecID(AV_CODEC_ID_VP9);  // not warmed
    EXPECT_EQ(f.created, (std::vector<CMVideoCodecType>{kCMVideoCodecType_H264, kCMVideoCodecType_HEVC}));

    // With the variable set, the third H.264 call adds no session and the count stays 2. It is
    // unset again so that later tests still warm up.
    setenv("QX_NO_WARMUP", "", 1);
    QXVideoDecoder::warmUpDecoderForCodecID(AV_CODEC_ID_H264);
    unsetenv("QX_NO_WARMUP");
    EXPECT_EQ(f.created.size(), 2u);
}

TEST(QXVideoDecoderLaunch, ClaimedOnceAndStoppedByAnOpen) {
    LaunchFlagsScope flags;
    EXPECT_TRUE(qx::claimVideoDecoderWarmup());
    EXPECT_FALSE(qx::claimVideoDecoderWarmup());
    QXPrewarmVideoDecoders();  // already claimed: does nothing

    std::vector<int> warmed;
    // Running does not use up the claim: three runs follow one claim.
    qx::runVideoDecoderWarmup([&](int id) { warmed.push_back(id); });
    EXPECT_EQ(warmed, (std::vector<int>{AV_CODEC_ID_H264, AV_CODEC_ID_HEVC}));

    // An open that begins during the H.264 warm-up prevents the HEVC one.
    warmed.clear();
    qx::runVideoDecoderWarmup([&](int id) {
        warmed.push_back(id);
        qx::videoDecoderOpenBegun().store(true, std::memory_order_release);
    });
    EXPECT_EQ(warmed, (std::vector<int>{AV_CODEC_ID_H264}));
    warmed.clear();
    // The open flag is still set from the previous run, so not even H.264 is warmed.
    qx::runVideoDecoderWarmup([&](int id) { warmed.push_back(id); });
    EXPECT_TRUE(warmed.empty());
}
