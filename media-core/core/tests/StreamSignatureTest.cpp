// The stream signature that tells whether the hardware decoder has already
// warmed up for a stream, and when the first-frame race is worth running.
#include "core/policies/DecoderChoice.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/pixfmt.h>
}

#include <memory>

namespace {

struct Par {
    // avcodec_parameters_free takes the address of a pointer, so the deleter passes that of its
    // own parameter.
    std::unique_ptr<AVCodecParameters, void (*)(AVCodecParameters*)> p{avcodec_parameters_alloc(), [](AVCodecParameters* x) {
                                                                           avcodec_parameters_free(&x);
                                                                       }};
    Par(AVCodecID codec, int format, int profile, int rawBits = 0) {
        p->codec_id = codec;
        p->format = format;
        p->profile = profile;
        p->bits_per_raw_sample = rawBits;
    }
};

TEST(StreamSignature, PacksSubsamplingDepthProfileAndCodec) {
    struct Case {
        const char* name;
        Par par;
        // Bit 0 is the vertical and bit 2 the horizontal chroma shift, which is why 4:2:2 has only
        // the second. The depth starts at bit 4, the profile at bit 12 and the codec at bit 32.
        // The profile is stored plus one, 100 as 101, so that 0 can stand for unknown.
        std::uint64_t expected;
    } cases[] = {
        {"H.264 High 4:2:0 8-bit", Par(AV_CODEC_ID_H264, AV_PIX_FMT_YUV420P, 100),
         1u | (1u << 2) | (8u << 4) | (101ull << 12) | (27ull << 32)},
        {"HEVC Main 10 4:2:0", Par(AV_CODEC_ID_HEVC, AV_PIX_FMT_YUV420P10LE, 2),
         1u | (1u << 2) | (10u << 4) | (3ull << 12) | (173ull << 32)},
        {"4:2:2, unknown profile", Par(AV_CODEC_ID_H264, AV_PIX_FMT_YUV422P, -99),
         0u | (1u << 2) | (8u << 4) | (static_cast<std::uint64_t>(AV_CODEC_ID_H264) << 32)},
        {"no pixel format: raw sample bits", Par(AV_CODEC_ID_HEVC, AV_PIX_FMT_NONE, 1, 12),
         (12u << 4) | (2ull << 12) | (173ull << 32)},
        {"no pixel format, no bits: 8", Par(AV_CODEC_ID_HEVC, AV_PIX_FMT_NONE, 1), (8u << 4) | (2ull << 12) | (173ull << 32)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qx::streamSignature(c.par.p.get()), c.expected);
    }
}

TEST(StreamSignature, KnownSignaturesAreKeptForTheProcess) {
    // The history lasts for the whole process. Entries left by another test would break the checks
    // for false below, so it is cleared first and again at the end.
    qx::forgetHardwareDecoderHistoryForTesting();
    EXPECT_FALSE(qx::streamSignatureKnown(42));
    qx::markStreamSignatureKnown(42);
    EXPECT_TRUE(qx::streamSignatureKnown(42));
    EXPECT_FALSE(qx::streamSignatureKnown(43));
    EXPECT_FALSE(qx::hardwareDecoderLoaded());
    qx::noteHardwareDecoderLoaded();
    EXPECT_TRUE(qx::hardwareDecoderLoaded());
    qx::forgetHardwareDecoderHistoryForTesting();
    EXPECT_FALSE(qx::streamSignatureKnown(42));
}

// For an unknown stream it takes three things together to skip the race: a loaded decoder, a large
// picture and more than 8 bits. 3840x2160 at 10 bits is skipped on a loaded decoder, but an
// unloaded decoder, 8 bits or 1920x1080 each bring the race back. A known stream skips it even at
// 320x240.
TEST(StreamSignature, TheRaceIsSkippedForWarmedUpStreamsAndLargeDeepPicturesOnALoadedDecoder) {
    struct Case {
        bool known, loaded;
        int w, h, depth;
        bool race;
    } cases[] = {
        {false, false, 320, 240, 8, true},   {true, false, 320, 240, 8, false},
        {false, true, 3840, 2160, 10, false}, {false, false, 3840, 2160, 10, true},
        {false, true, 3840, 2160, 8, true},   {false, true, 1920, 1080, 10, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qx::firstFrameRaceWorthIt(c.known, c.loaded, c.w, c.h, c.depth), c.race)
            << c.known << c.loaded << " " << c.w << "x" << c.h << " " << c.depth;
}

}  // namespace
