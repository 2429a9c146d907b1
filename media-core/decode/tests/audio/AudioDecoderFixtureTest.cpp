// Every audio codec of the corpus decodes to its end as 48 kHz float PCM in the
// output's layout: about 2 s of a 0.3 amplitude sine pair (440 Hz left, 660 Hz
// right), within each codec's padding.
#include "AudioTestMedia.hpp"
#include "brimlo/testing/Fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>

namespace {

struct CodecCase {
    const char* fixture;
    int paddingFrames;  // how far the frame count may stray from 2 s
};
// GoogleTest finds this overload by argument-dependent lookup and prints the fixture name instead
// of the raw bytes of the struct.
void PrintTo(const CodecCase& c, std::ostream* os) { *os << c.fixture; }

class AudioDecoderFixture : public ::testing::TestWithParam<CodecCase> {};

TEST_P(AudioDecoderFixture, DecodesToTheEndAtFortyEightKilohertz) {
    QXAudioDecoder dec;
    // Mask 3 is front left plus front right, so the PCM is interleaved stereo and frames are half
    // the sample count.
    const auto r = audiotest::decodeFile(brimlo::testing::fixturePath(GetParam().fixture).string(), 3, dec);
    ASSERT_EQ(r.setup, 0);
    ASSERT_EQ(r.channels, 2);
    EXPECT_EQ(r.refusedPackets, 0);
    const long frames = static_cast<long>(r.pcm.size() / 2);
    EXPECT_NEAR(frames, 96000, GetParam().paddingFrames);
    // The middle second carries the source's level on both channels.
    const double expected = 0.3 / std::sqrt(2.0);
    // A sine of amplitude 0.3 has an RMS of 0.3 / sqrt(2), about 0.212. Frames 24000 to 72000 run
    // from 0.5 s to 1.5 s, clear of codec delay and padding at either end.
    EXPECT_NEAR(audiotest::rms(r.pcm, 2, 0, 24000, 72000), expected, 0.03);
    EXPECT_NEAR(audiotest::rms(r.pcm, 2, 1, 24000, 72000), expected, 0.03);
    EXPECT_LE(*std::max_element(r.pcm.begin(), r.pcm.end()), 1.0f);
}

// The lossless entries allow no stray frame at all. The lossy ones allow a frame or two of their
// codec, such as 2 * 1024 for AAC, 1536 for AC-3 and 1152 for MP3.
INSTANTIATE_TEST_SUITE_P(Corpus, AudioDecoderFixture,
                         ::testing::Values(CodecCase{"aac.aac", 2048}, CodecCase{"ac3.ac3", 1536},
                                           CodecCase{"eac3.eac3", 1536}, CodecCase{"flac.flac", 0},
                                           CodecCase{"opus.opus", 960}, CodecCase{"vorbis.ogg", 1024},
                                           CodecCase{"mp3.mp3", 1152}, CodecCase{"pcm.wav", 0},
                                           CodecCase{"h264_flac.mkv", 0}, CodecCase{"h264_ac3.mov", 1536}));

TEST(AudioDecoderFixture, FlacDigestMatchesStreamInfo) {
    QXAudioDecoder dec;
    // Switched on before decodeFile sets the decoder up, so that the digest covers the stream from
    // its first sample.
    dec.setNativeMd5Enabled(true);
    const auto r = audiotest::decodeFile(brimlo::testing::fixturePath("flac.flac").string(), 3, dec);
    ASSERT_EQ(r.setup, 0);
    ASSERT_GE(r.extradata.size(), 34u);  // STREAMINFO
    const std::uint8_t* si = r.extradata.data();
    // STREAMINFO keeps the sample total in 36 bits: the low four of byte 13, then bytes 14 to 17.
    // With a zero nibble and bytes 00 01 77 00 that is 0x17700 = 96000 per channel. The MD5
    // follows in bytes 18 to 33, hence the minimum of 34 above.
    const std::uint64_t total = (std::uint64_t(si[13] & 0x0F) << 32) | (std::uint64_t(si[14]) << 24) |
                                (std::uint64_t(si[15]) << 16) | (std::uint64_t(si[16]) << 8) | si[17];
    ASSERT_TRUE(dec.nativeMd5Active());
    std::uint8_t digest[16];
    std::uint64_t samples = 0;
    ASSERT_TRUE(dec.nativeMd5Digest(digest, &samples));
    EXPECT_EQ(samples, total);
    EXPECT_EQ(std::memcmp(digest, si + 18, 16), 0);
    // Asking again gives the same digest: reading it does not end it.
    std::uint8_t again[16];
    ASSERT_TRUE(dec.nativeMd5Digest(again, nullptr));
    EXPECT_EQ(std::memcmp(digest, again, 16), 0);
    // A seek stops it.
    dec.flush();
    // After a jump the samples no longer form the whole stream, so a digest over them could not be
    // held against the one in STREAMINFO.
    EXPECT_FALSE(dec.nativeMd5Digest(again, nullptr));
}

TEST(AudioDecoderFixture, AacToFiveOneAndSevenOneKeepsTheStereoPair) {
    // 63 is 0x3F, the six channels of 5.1 with a back pair. 1599 is 0x63F, which adds the side
    // pair for eight.
    for (const std::uint64_t mask : {std::uint64_t(63), std::uint64_t(1599)}) {
        QXAudioDecoder dec;
        const auto r = audiotest::decodeFile(brimlo::testing::fixturePath("aac.aac").string(), mask, dec);
        ASSERT_EQ(r.setup, 0);
        const int ch = mask == 63 ? 6 : 8;
        ASSERT_EQ(r.channels, ch);
        ASSERT_EQ(r.pcm.size() % ch, 0u);
        const std::size_t frames = r.pcm.size() / ch;
        EXPECT_GT(audiotest::rms(r.pcm, ch, 0, 24000, frames / 2), 0.15);
        EXPECT_GT(audiotest::rms(r.pcm, ch, 1, 24000, frames / 2), 0.15);
        // The stereo source must not be spread into the added channels: they stay silent rather
        // than merely quiet.
        for (int c = 2; c < ch; ++c) EXPECT_LT(audiotest::rms(r.pcm, ch, c, 24000, frames / 2), 1e-6) << c;
    }
}

TEST(AudioDecoderFixture, RateChangeInTheMiddleRebuildsTheConverter) {
    // ADTS headers carry the sampling rate: relabelling the first half as
    // 44100 Hz makes the decoder switch rates in the middle of the stream.
    AVFormatContext* fmt = nullptr;
    ASSERT_EQ(avformat_open_input(&fmt, brimlo::testing::fixturePath("aac.aac").c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(fmt, nullptr), 0);
    QXAudioDecoder dec;
    // Setup still sees the file's own rate, as the packets are relabelled only in the loop further
    // down.
    ASSERT_EQ(dec.setupWithCodecParameters(fmt->streams[0]->codecpar, 3), 0);
    std::vector<AVPacket*> packets;
    for (;;) {
        AVPacket* p = av_packet_alloc();
        if (av_read_frame(fmt, p) < 0) {
            av_packet_free(&p);
            break;
        }
        packets.push_back(p);
    }
    // The packets hold their own references to their data, so they outlive the demuxer and are
    // freed one by one after the drain.
    avformat_close_input(&fmt);
    std::vector<float> out;
    std::size_t atSwitch = 0;
    const std::size_t half = packets.size() / 2;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        AVPacket* p = packets[i];
        // The payload may be shared, so it has to be made writable before the header is patched.
        ASSERT_EQ(av_packet_make_writable(p), 0);
        ASSERT_GE(p->size, 7);
        ASSERT_EQ(p->data[0], 0xFF);  // ADTS sync word
        // Bits 2 to 5 of this byte are the ADTS sampling index, where 3 means 48000 and 4 means
        // 44100. The mask clears them and keeps the profile and channel bits: 0x4C becomes 0x40,
        // then 0x50.
        if (i < half) p->data[2] = static_cast<std::uint8_t>((p->data[2] & ~0x3C) | (4 << 2));  // 44100 Hz
        // Taken before the first unpatched packet is decoded, so whatever the decoder or converter
        // still holds back is not counted. The tolerance below leaves room for it.
        if (i == half) atSwitch = out.size() / 2;
        EXPECT_GE(dec.decodePacket(p, out), 0);
    }
    // Passing no packet drains the decoder: 1 means that more came out, so the loop ends on the
    // first other answer.
    while (dec.decodePacket(nullptr, out) == 1) {
    }
    for (auto* p : packets) av_packet_free(&p);
    // The first half plays 48000/44100 longer; the level holds on both sides.
    const double firstHalf = double(half) * 1024.0 * 48000.0 / 44100.0;
    EXPECT_NEAR(double(atSwitch), firstHalf, 2048.0);
    EXPECT_NEAR(double(out.size() / 2), firstHalf + double(packets.size() - half) * 1024.0, 3072.0);
    const double expected = 0.3 / std::sqrt(2.0);
    // Both windows keep 2000 frames away from the join, where the converter is replaced.
    // Relabelling changes the pitch but not the amplitude, so one expected level serves both
    // halves.
    EXPECT_NEAR(audiotest::rms(out, 2, 0, 4000, atSwitch - 2000), expected, 0.03);
    EXPECT_NEAR(audiotest::rms(out, 2, 0, atSwitch + 2000, out.size() / 2 - 4000), expected, 0.03);
}

TEST(AudioDecoderFixture, UnknownRateAtSetupIsTakenAsFortyEightKilohertz) {
    AVFormatContext* fmt = nullptr;
    ASSERT_EQ(avformat_open_input(&fmt, brimlo::testing::fixturePath("aac.aac").c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(fmt, nullptr), 0);
    audiotest::ParPtr par(avcodec_parameters_alloc());
    ASSERT_GE(avcodec_parameters_copy(par.get(), fmt->streams[0]->codecpar), 0);
    // Done on a copy, which leaves the demuxer's own parameters as they were.
    par->sample_rate = 0;
    QXAudioDecoder dec;
    ASSERT_EQ(dec.setupWithCodecParameters(par.get(), 3), 0);
    EXPECT_EQ(dec.setupSampleRate(), 48000.0);
    // The frames say 44100 Hz: the converter is rebuilt for them.
    std::vector<float> out;
    int packets = 0;
    audiotest::PacketPtr pkt(av_packet_alloc());
    while (av_read_frame(fmt, pkt.get()) >= 0) {
        ASSERT_EQ(av_packet_make_writable(pkt.get()), 0);
        pkt->data[2] = static_cast<std::uint8_t>((pkt->data[2] & ~0x3C) | (4 << 2));
        dec.decodePacket(pkt.get(), out);
        ++packets;
        av_packet_unref(pkt.get());
    }
    avformat_close_input(&fmt);
    while (dec.decodePacket(nullptr, out) == 1) {
    }
    // The rate in use now comes from the decoded frames, not from the 48000 assumed at setup.
    EXPECT_EQ(dec.inputSampleRate(), 44100);
    EXPECT_NEAR(double(out.size() / 2), packets * 1024.0 * 48000.0 / 44100.0, 2048.0);
}

class AudioDecoderDamaged : public ::testing::TestWithParam<const char*> {};

TEST_P(AudioDecoderDamaged, DamagedAndTruncatedPacketsNeverBreakTheOutput) {
    // Every packet damaged in its body, every third one cut short: the decoder
    // refuses or conceals, and the PCM stays whole frames.
    AVFormatContext* fmt = nullptr;
    ASSERT_EQ(avformat_open_input(&fmt, brimlo::testing::fixturePath(GetParam()).c_str(), nullptr, nullptr), 0);
    ASSERT_GE(avformat_find_stream_info(fmt, nullptr), 0);
    const int si = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    ASSERT_GE(si, 0);
    QXAudioDecoder dec;
    // The digest runs as well, so its path also meets the damaged frames.
    dec.setNativeMd5Enabled(true);
    ASSERT_EQ(dec.setupWithCodecParameters(fmt->streams[si]->codecpar, 63), 0);
    std::vector<float> out;
    int n = 0;
    audiotest::PacketPtr pkt(av_packet_alloc());
    while (av_read_frame(fmt, pkt.get()) >= 0) {
        if (pkt->stream_index == si && av_packet_make_writable(pkt.get()) == 0) {
            // Damage starts a third of the way in, which leaves the front of the packet intact for
            // the decoder to accept. A 300-byte packet is hit at 100, 107, 114 and so on; when it
            // is also cut to 150 bytes, the hits below 150 remain.
            for (int i = pkt->size / 3; i < pkt->size; i += 7) pkt->data[i] ^= 0x5A;
            if (++n % 3 == 0) pkt->size = pkt->size / 2;
            // The result is ignored on purpose, since refusing a packet is as acceptable here as
            // concealing the damage.
            dec.decodePacket(pkt.get(), out);
        }
        av_packet_unref(pkt.get());
    }
    avformat_close_input(&fmt);
    while (dec.decodePacket(nullptr, out) == 1) {
    }
    // Mask 63 gives six channels, so a remainder would mean a torn frame. Empty output passes this
    // check and the next.
    EXPECT_EQ(out.size() % 6, 0u);
    EXPECT_LE(out.size() / 6, 200000u);  // never more than the stream could hold
}

INSTANTIATE_TEST_SUITE_P(Corpus, AudioDecoderDamaged,
                         ::testing::Values("aac.aac", "ac3.ac3", "eac3.eac3", "flac.flac", "opus.opus", "vorbis.ogg",
                                           "mp3.mp3", "pcm.wav"));

}  // namespace
