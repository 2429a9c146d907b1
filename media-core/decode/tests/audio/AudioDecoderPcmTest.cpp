// The decoder over raw PCM made in memory: downmixes to the output layout,
// the integrity digest of each integer format, draining, setup failures and
// which decoders are asked to downmix themselves.
#include "AudioTestMedia.hpp"
#include "decode/AudioDownmixPolicy.hpp"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/md5.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

using audiotest::packetOf;
using audiotest::pcmParameters;

constexpr double kPi = 3.14159265358979323846;

// Interleaved float PCM: channel c carries a sine of amplitude amp[c].
std::vector<float> sines(int frames, const std::vector<float>& amp) {
    const int ch = static_cast<int>(amp.size());
    std::vector<float> v(static_cast<std::size_t>(frames) * ch);
    for (int f = 0; f < frames; ++f)
        for (int c = 0; c < ch; ++c) v[f * ch + c] = amp[c] * static_cast<float>(std::sin(2 * kPi * 500 * f / 48000.0));
    return v;
}

std::vector<float> decodeAll(QXAudioDecoder& dec, const std::vector<float>& in, int inChannels, int packetFrames) {
    std::vector<float> out;
    for (std::size_t f = 0; f < in.size() / inChannels; f += packetFrames) {
        const std::size_t n = std::min<std::size_t>(packetFrames, in.size() / inChannels - f);
        auto pkt = packetOf(in.data() + f * inChannels, n * inChannels * sizeof(float));
        EXPECT_GE(dec.decodePacket(pkt.get(), out), 0);
    }
    while (dec.decodePacket(nullptr, out) == 1) {
    }
    return out;
}

struct DownmixCase {
    const char* name;
    std::uint64_t inMask;
    std::uint64_t outMask;
    std::vector<float> amp;  // per input channel
    std::vector<bool> outSilent;  // per output channel: expected silent
};
void PrintTo(const DownmixCase& c, std::ostream* os) { *os << c.name; }

class AudioDecoderDownmix : public ::testing::TestWithParam<DownmixCase> {};

TEST_P(AudioDecoderDownmix, MixesIntoTheOutputLayoutWithoutClipping) {
    const DownmixCase& c = GetParam();
    auto par = pcmParameters(AV_CODEC_ID_PCM_F32LE, 48000, c.inMask);
    QXAudioDecoder dec;
    ASSERT_EQ(dec.setupWithCodecParameters(par.get(), c.outMask), 0);
    EXPECT_FALSE(dec.decoderDownmixes());  // PCM has no downmix of its own: the converter mixes
    const int inCh = static_cast<int>(c.amp.size());
    const int outCh = dec.outputChannels();
    ASSERT_EQ(outCh, static_cast<int>(c.outSilent.size()));
    const auto out = decodeAll(dec, sines(48000, c.amp), inCh, 1024);
    ASSERT_EQ(out.size(), 48000u * outCh);  // same rate: every frame comes out
    float peak = 0;
    for (float s : out) peak = std::max(peak, std::fabs(s));
    EXPECT_LE(peak, 1.0f + 1e-6f);
    for (int ch = 0; ch < outCh; ++ch) {
        const double level = audiotest::rms(out, outCh, ch, 0, 48000);
        if (c.outSilent[ch]) EXPECT_LT(level, 1e-6) << "channel " << ch;
        else EXPECT_GT(level, 0.05) << "channel " << ch;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, AudioDecoderDownmix,
    ::testing::Values(
        // Full scale on every channel of 5.1 and 7.1 stays within full scale in stereo.
        DownmixCase{"FiveOneFullScaleToStereo", AV_CH_LAYOUT_5POINT1_BACK, 3, {1, 1, 1, 1, 1, 1}, {false, false}},
        DownmixCase{"SevenOneFullScaleToStereo", AV_CH_LAYOUT_7POINT1, 3, {1, 1, 1, 1, 1, 1, 1, 1}, {false, false}},
        // Front left alone stays on the left.
        DownmixCase{"FiveOneLeftOnlyToStereo", AV_CH_LAYOUT_5POINT1_BACK, 3, {0.5f, 0, 0, 0, 0, 0}, {false, true}},
        // Side 5.1 lands on the output's back pair.
        DownmixCase{"SideFiveOneToBackFiveOne", AV_CH_LAYOUT_5POINT1, 63, {0, 0, 0, 0, 0.5f, 0.5f},
                    {true, true, true, true, false, false}},
        // Stereo into 7.1: the pair, six silent channels (32 bytes per frame).
        DownmixCase{"StereoToSevenOne", 3, 1599, {0.5f, 0.5f},
                    {false, false, true, true, true, true, true, true}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AudioDecoderPcm, MaskZeroOrRefusedMeansStereo) {
    auto par = pcmParameters(AV_CODEC_ID_PCM_F32LE, 48000, 3);
    QXAudioDecoder dec;
    ASSERT_EQ(dec.setupWithCodecParameters(par.get()), 0);
    EXPECT_EQ(dec.outputChannels(), 2);
    EXPECT_EQ(dec.codecIdValue(), AV_CODEC_ID_PCM_F32LE);
    EXPECT_EQ(dec.inputSampleRate(), 48000);
    ASSERT_EQ(dec.setupWithCodecParameters(par.get(), 63), 0);
    EXPECT_EQ(dec.outputChannels(), 6);
}

TEST(AudioDecoderPcm, ResamplesToFortyEightKilohertzAndDrainsTheTail) {
    auto par = pcmParameters(AV_CODEC_ID_PCM_F32LE, 44100, 3);
    QXAudioDecoder dec;
    ASSERT_EQ(dec.setupWithCodecParameters(par.get(), 3), 0);
    std::vector<float> in(44100 * 2, 0.25f);
    std::vector<float> out;
    for (int f = 0; f < 44100; f += 4410) {
        auto pkt = packetOf(in.data() + f * 2, 4410 * 2 * sizeof(float));
        ASSERT_GE(dec.decodePacket(pkt.get(), out), 0);
    }
    const std::size_t beforeDrain = out.size();
    EXPECT_EQ(dec.decodePacket(nullptr, out), 1);  // the resampler's tail
    EXPECT_GT(out.size(), beforeDrain);
    EXPECT_EQ(dec.decodePacket(nullptr, out), 0);  // then nothing more
    EXPECT_NEAR(static_cast<double>(out.size() / 2), 48000.0, 2.0);
    // No padded tail in the middle: the level holds steady away from the ends.
    for (std::size_t f = 100; f < out.size() / 2 - 100; ++f) ASSERT_NEAR(out[f * 2], 0.25f, 0.01f) << f;
}

TEST(AudioDecoderPcm, LargePacketComesOutWholeAndContinuous) {
    // Packets far larger than the conversion buffer, resampled: the
    // converter hands its output out in several pieces, which must join
    // without a gap or a padded tail between them.
    auto par = pcmParameters(AV_CODEC_ID_PCM_F32LE, 96000, 3);
    QXAudioDecoder dec;
    ASSERT_EQ(dec.setupWithCodecParameters(par.get(), 3), 0);
    std::vector<float> in(96000 * 2);
    for (int f = 0; f < 96000; ++f) in[f * 2] = in[f * 2 + 1] = 0.5f * static_cast<float>(std::sin(2 * kPi * 300 * f / 96000.0));
    std::vector<float> out;
    for (int half = 0; half < 2; ++half) {
        auto pkt = packetOf(in.data() + half * 96000, 96000 * sizeof(float));
        const std::size_t before = out.size() / 2;
        EXPECT_EQ(dec.decodePacket(pkt.get(), out), 1);
        EXPECT_GT(out.size() / 2 - before, static_cast<std::size_t>(QXAudioDecoder::kConvertBufferFrames));
    }
    while (dec.decodePacket(nullptr, out) == 1) {
    }
    ASSERT_NEAR(static_cast<double>(out.size() / 2), 48000.0, 64.0);
    // Find the converter's delay once, then the whole middle follows the sine.
    int best = 0;
    double bestErr = 1e9;
    for (int d = -64; d <= 64; ++d) {
        double err = 0;
        for (int f = 1000; f < 1100; ++f) err += std::fabs(out[f * 2] - 0.5 * std::sin(2 * kPi * 300 * (f - d) / 48000.0));
        if (err < bestErr) bestErr = err, best = d;
    }
    for (std::size_t f = 200; f < out.size() / 2 - 200; ++f)
        ASSERT_NEAR(out[f * 2], 0.5 * std::sin(2 * kPi * 300 * (double(f) - best) / 48000.0), 0.01) << f;
}

TEST(AudioDecoderPcm, AfterASeekTheResamplerRunsAsBefore) {
    // Decode, seek (flush), decode the same PCM again: the second pass must
    // come out exactly like the first, as from a fresh converter.
    auto par = pcmParameters(AV_CODEC_ID_PCM_F32LE, 44100, 3);
    QXAudioDecoder dec;
    ASSERT_EQ(dec.setupWithCodecParameters(par.get(), 3), 0);
    std::vector<float> in(44100 * 2);
    for (int f = 0; f < 44100; ++f) in[f * 2] = in[f * 2 + 1] = 0.5f * static_cast<float>(std::sin(2 * kPi * 300 * f / 44100.0));
    auto pass = [&] {
        std::vector<float> out;
        for (int f = 0; f < 44100; f += 1470) {
            auto pkt = packetOf(in.data() + f * 2, 1470 * 2 * sizeof(float));
            EXPECT_GE(dec.decodePacket(pkt.get(), out), 0);
        }
        return out;
    };
    const auto first = pass();
    dec.flush();
    const auto second = pass();
    ASSERT_EQ(first.size(), second.size());
    for (std::size_t i = 0; i < first.size(); ++i) ASSERT_NEAR(first[i], second[i], 1e-6) << i / 2;
}

TEST(AudioDecoderPcm, SetupFailuresNameTheirStep) {
    QXAudioDecoder dec;
    auto none = pcmParameters(AV_CODEC_ID_NONE, 48000, 3);
    EXPECT_EQ(dec.setupWithCodecParameters(none.get(), 3), QXAudioDecoder::kSetupNoDecoder);
    auto notBuilt = pcmParameters(AV_CODEC_ID_PCM_S16LE_PLANAR, 48000, 3);
    EXPECT_EQ(dec.setupWithCodecParameters(notBuilt.get(), 3), QXAudioDecoder::kSetupNoDecoder);
    EXPECT_EQ(dec.setupWithCodecParameters(nullptr, 3), QXAudioDecoder::kSetupNoDecoder);
    auto noChannels = pcmParameters(AV_CODEC_ID_PCM_F32LE, 48000, 0);
    EXPECT_LT(dec.setupWithCodecParameters(noChannels.get(), 3), 0);
    // A failed decoder decodes nothing and does not crash.
    std::vector<float> out;
    auto pkt = packetOf("abcd", 4);
    EXPECT_EQ(dec.decodePacket(pkt.get(), out), 0);
    EXPECT_TRUE(out.empty());
    dec.shutdown();
    EXPECT_EQ(dec.decodePacket(nullptr, out), 0);
}

// The digest of each integer format, against MD5 of the packed bytes made here.
struct Md5Case {
    const char* name;
    AVCodecID codec;
    int bytesIn;     // bytes per stored sample
    int bytesOut;    // bytes per packed sample; 0: the digest must stop
};
void PrintTo(const Md5Case& c, std::ostream* os) { *os << c.name; }

class AudioDecoderMd5 : public ::testing::TestWithParam<Md5Case> {};

TEST_P(AudioDecoderMd5, PacksSamplesLikeStreamInfo) {
    const Md5Case& c = GetParam();
    auto par = pcmParameters(c.codec, 48000, 3);
    if (c.codec == AV_CODEC_ID_PCM_S24LE) par->bits_per_coded_sample = 24;
    QXAudioDecoder dec;
    dec.setNativeMd5Enabled(true);
    ASSERT_EQ(dec.setupWithCodecParameters(par.get(), 3), 0);
    EXPECT_TRUE(dec.nativeMd5Active());
    // Stored bytes: little-endian ramp with negative values.
    const int frames = 1000;
    std::vector<std::uint8_t> stored, packed;
    for (int i = 0; i < frames * 2; ++i) {
        const std::int32_t v = (i * 7919) % 60000 - 30000;
        for (int b = 0; b < c.bytesIn; ++b) stored.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * b)));
        for (int b = 0; b < c.bytesOut; ++b) packed.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> (8 * b)));
    }
    std::vector<float> out;
    auto pkt = packetOf(stored.data(), stored.size());
    ASSERT_EQ(dec.decodePacket(pkt.get(), out), 1);
    std::uint8_t digest[16];
    std::uint64_t samples = 0;
    if (c.bytesOut == 0) {
        EXPECT_FALSE(dec.nativeMd5Active());
        EXPECT_FALSE(dec.nativeMd5Digest(digest, &samples));
        return;
    }
    ASSERT_TRUE(dec.nativeMd5Digest(digest, &samples));
    EXPECT_EQ(samples, static_cast<std::uint64_t>(frames));
    std::uint8_t want[16];
    av_md5_sum(want, packed.data(), packed.size());
    EXPECT_EQ(std::memcmp(digest, want, 16), 0);
    EXPECT_FALSE(dec.nativeMd5Digest(nullptr, nullptr));
    dec.stopNativeMd5();
    EXPECT_FALSE(dec.nativeMd5Active());
}

INSTANTIATE_TEST_SUITE_P(Formats, AudioDecoderMd5,
                         ::testing::Values(Md5Case{"S16", AV_CODEC_ID_PCM_S16LE, 2, 2},
                                           Md5Case{"S24InS32", AV_CODEC_ID_PCM_S24LE, 3, 3},
                                           Md5Case{"U8Stops", AV_CODEC_ID_PCM_U8, 1, 0},
                                           Md5Case{"FloatStops", AV_CODEC_ID_PCM_F32LE, 4, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AudioDecoderPcm, DigestOffUnlessEnabled) {
    auto par = pcmParameters(AV_CODEC_ID_PCM_S16LE, 48000, 3);
    QXAudioDecoder dec;
    ASSERT_EQ(dec.setupWithCodecParameters(par.get(), 3), 0);
    EXPECT_FALSE(dec.nativeMd5Active());
}

struct PolicyCase {
    AVCodecID codec;
    int streamChannels;
    std::uint64_t outMask;
    std::uint64_t want;
};

TEST(AudioDownmixPolicy, AsksOnlyDecodersWithTheirOwnDownmix) {
    const PolicyCase cases[] = {
        {AV_CODEC_ID_DTS, 6, 3, AV_CH_LAYOUT_STEREO},
        {AV_CODEC_ID_TRUEHD, 6, 3, AV_CH_LAYOUT_STEREO},
        {AV_CODEC_ID_MLP, 6, 3, AV_CH_LAYOUT_STEREO},
        {AV_CODEC_ID_TRUEHD, 8, 63, AV_CH_LAYOUT_5POINT1},
        {AV_CODEC_ID_DTS, 8, 0x60F, AV_CH_LAYOUT_5POINT1},
        {AV_CODEC_ID_AC3, 6, 3, AV_CH_LAYOUT_STEREO},
        {AV_CODEC_ID_EAC3, 8, 3, AV_CH_LAYOUT_STEREO},
        {AV_CODEC_ID_EAC3, 8, 63, 0},  // the converter mixes
        {AV_CODEC_ID_AAC, 6, 3, 0},
        {AV_CODEC_ID_DTS, 2, 3, 0},      // nothing to mix down
        {AV_CODEC_ID_DTS, 6, 1599, 0},   // more output channels than the stream
    };
    for (const auto& c : cases) {
        const int outCh = c.outMask == 3 ? 2 : c.outMask == 1599 ? 8 : 6;
        EXPECT_EQ(qx::decoderDownmixMask(c.codec, c.streamChannels, c.outMask, outCh), c.want)
            << avcodec_get_name(c.codec) << " " << c.streamChannels << " -> " << c.outMask;
    }
    EXPECT_TRUE(qx::decoderHasDrcOption(AV_CODEC_ID_AC3));
    EXPECT_FALSE(qx::decoderHasDrcOption(AV_CODEC_ID_AAC));
}

}  // namespace
