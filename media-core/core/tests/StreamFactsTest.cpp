/*
 * Checks decisions taken from a stream's parameters and from transport input: how the bitstream is
 * framed, which colour values replace unspecified ones, how rates and times are clamped, and when
 * software decoding is required. Each test feeds one table or list of values straight into the
 * functions and shares no state with the others, so their order does not matter. The decoder
 * choice comes last, in a second unnamed namespace after FFmpeg's header, since its cases fill
 * real AVCodecParameters where the earlier ones pass plain numbers.
 */
#include "core/policies/BitstreamLayoutFromCodec.hpp"
#include "core/policies/TransportClamps.hpp"
#include "core/session/StreamColorValues.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

TEST(BitstreamLayout, FramingFromCodecAndConfiguration) {
    struct Case {
        int codec;
        std::vector<std::uint8_t> extra;
        // The length size is the low two bits of one configuration byte plus one. For avcC that is
        // byte 4, 0xfd & 3 = 1, giving 2; for hvcC it is byte 21, 0x0d & 3 = 1, also giving 2. The
        // 12-byte hvcC has no byte 21 and falls back to 4, yet keeps kind 1. H.264 with no
        // configuration or with a leading start code is kind 2.
        int kind, nalLengthSize, sc;
        bool hevc;
    } cases[] = {
        {27, {1, 0x64, 0, 0x1f, 0xfd, 0xe1, 0}, 1, 2, 3, false},  // avcC with 2-byte lengths
        {27, {}, 2, 4, 3, false},
        {27, {0, 0, 1, 0x67}, 2, 4, 3, false},
        {27, {0, 0, 0, 1, 0x67}, 2, 4, 3, false},
        {27, {2, 0, 0, 0, 0, 0, 0}, 0, 4, 3, false},
        {173, std::vector<std::uint8_t>(12, 1), 1, 4, 4, true},     // hvcC shorter than 23 bytes
        {173, [] { std::vector<std::uint8_t> v(23, 0); v[0] = 1; v[21] = 0x0d; return v; }(), 1, 2, 4, true},
        {225, {}, 3, 4, 0, false},
        {2, {}, 2, 4, 1, false},
        {12, {}, 2, 4, 2, false},
        {167, {}, 0, 4, 0, false},
    };
    for (const auto& c : cases) {
        // For an empty vector data() may be null, so the size has to be checked before any byte is
        // read.
        const auto l = qx::bitstreamLayoutFor(c.codec, c.extra.data(), c.extra.size());
        EXPECT_EQ(l.kind, c.kind) << c.codec;
        EXPECT_EQ(l.nalLengthSize, c.nalLengthSize) << c.codec;
        EXPECT_EQ(l.sc, c.sc) << c.codec;
        EXPECT_EQ(l.hevc, c.hevc) << c.codec;
    }
}

TEST(StreamColorValues, CompletesUnspecifiedValues) {
    struct Case {
        // The four numbers are primaries, trc, space and range; unspecified is 2 in the first
        // three and 0 in the range. For 480 lines primaries and space become 6 while trc stays 2.
        // One specified value is replaced too: the RGB matrix 0 turns into 1.
        qx::StreamColorCompletion in;
        qx::StreamColorValues out;
    } cases[] = {
        {{{2, 2, 2, 0}, 480}, {6, 2, 6, 0}},          // SD NTSC
        {{{2, 2, 2, 0}, 576}, {5, 2, 6, 0}},          // SD PAL
        {{{2, 2, 2, 0}, 1080}, {2, 2, 2, 0}},         // HD stays unspecified
        {{{1, 1, 0, 1}, 1080}, {1, 1, 1, 1}},         // RGB matrix on HD
        {{{2, 2, 2, 0}, 1080, true}, {2, 2, 1, 0}},   // RGB pixel format
        {{{2, 2, 2, 0}, 2160, false, true, 8, 1}, {9, 16, 9, 0}},
        {{{2, 2, 2, 0}, 2160, false, true, 8, 4}, {9, 18, 9, 0}},
        {{{2, 2, 2, 0}, 2160, false, true, 6, 1}, {9, 16, 9, 1}},
        {{{2, 2, 2, 0}, 2160, false, true, 4, 2}, {1, 1, 1, 1}},
        {{{2, 2, 2, 0}, 2160, false, true, 5, 0}, {2, 2, 2, 0}},
    };
    for (const auto& c : cases) {
        const auto out = qx::completeStreamColorValues(c.in);
        EXPECT_EQ(out.primaries, c.out.primaries);
        EXPECT_EQ(out.trc, c.out.trc);
        EXPECT_EQ(out.space, c.out.space);
        EXPECT_EQ(out.range, c.out.range);
    }
}

TEST(TransportClamps, NonFiniteValuesNeverPassTheClamps) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Finite rates are pulled to the nearest bound, 0.25 or 5. Infinity is not treated as a very
    // large rate: like NaN it gives an empty result.
    EXPECT_EQ(qx::clampPlaybackRate(10), 5.0);
    EXPECT_EQ(qx::clampPlaybackRate(0.1), 0.25);
    EXPECT_FALSE(qx::clampPlaybackRate(nan));
    EXPECT_FALSE(qx::clampPlaybackRate(inf));
    EXPECT_FALSE(qx::clampPlaybackRate(-inf));
    EXPECT_EQ(qx::clampSeekSeconds(12, 10), 10.0);
    EXPECT_EQ(qx::clampSeekSeconds(-1, 10), 0.0);
    // With a NaN duration there is no upper bound to clamp to, so the position falls back to 0
    // instead of passing through.
    EXPECT_EQ(qx::clampSeekSeconds(3, nan), 0.0);
    EXPECT_FALSE(qx::clampSeekSeconds(nan, 10));
    EXPECT_FALSE(qx::clampSeekSeconds(inf, 10));
    // Unlike a seek, a start position has no empty result: negative and non-finite values become
    // 0.
    EXPECT_EQ(qx::sanitizeStartSeconds(-3), 0.0);
    EXPECT_EQ(qx::sanitizeStartSeconds(nan), 0.0);
    EXPECT_EQ(qx::sanitizeStartSeconds(inf), 0.0);
    EXPECT_EQ(qx::sanitizeStartSeconds(2.5), 2.5);
}

}  // namespace

#include "core/policies/DecoderChoice.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

TEST(DecoderChoice, SoftwareForRgbAnd444H264OrWhenForced) {
    struct Case {
        int codec, format, profile;
        std::vector<std::uint8_t> extra;
        // Matrix 0 alone requires software, even for 4:2:0 pixels. When the profile is unknown
        // (-99), H.264 takes it from byte 1 of avcC: 244 requires software, 100 does not.
        int matrix;
        bool forced, software;
    } cases[] = {
        {AV_CODEC_ID_H264, AV_PIX_FMT_YUV420P, 100, {}, 1, false, false},
        {AV_CODEC_ID_H264, AV_PIX_FMT_YUV420P, 100, {}, 1, true, true},
        {AV_CODEC_ID_H264, AV_PIX_FMT_YUV444P, 244, {}, 1, false, true},
        {AV_CODEC_ID_H264, AV_PIX_FMT_YUV444P, 44, {}, 1, false, true},
        {AV_CODEC_ID_H264, -1, -99, {1, 244, 0, 30, 0xff}, 1, false, true},  // profile from avcC
        {AV_CODEC_ID_H264, -1, -99, {1, 100, 0, 30, 0xff}, 1, false, false},
        {AV_CODEC_ID_HEVC, AV_PIX_FMT_GBRP10, 1, {}, 1, false, true},         // RGB pixels
        {AV_CODEC_ID_HEVC, AV_PIX_FMT_YUV420P10, 1, {}, 0, false, true},      // RGB matrix
        {AV_CODEC_ID_HEVC, AV_PIX_FMT_YUV420P10, 2, {}, 9, false, false},
    };
    for (const auto& c : cases) {
        AVCodecParameters* par = avcodec_parameters_alloc();
        par->codec_id = static_cast<AVCodecID>(c.codec);
        par->format = c.format;
        par->profile = c.profile;
        if (!c.extra.empty()) {
            // Must come from FFmpeg's allocator, because avcodec_parameters_free releases it
            // together with par. FFmpeg expects zeroed padding behind the data, and extradata_size
            // must not count it.
            par->extradata = static_cast<std::uint8_t*>(av_mallocz(c.extra.size() + AV_INPUT_BUFFER_PADDING_SIZE));
            std::copy(c.extra.begin(), c.extra.end(), par->extradata);
            par->extradata_size = static_cast<int>(c.extra.size());
        }
        EXPECT_EQ(qx::softwareDecodingRequired(par, c.matrix, c.forced), c.software) << c.codec << " " << c.profile;
        avcodec_parameters_free(&par);
    }
}

}  // namespace
