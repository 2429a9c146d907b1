// Sessions with the engine's real components on the headless host view: the
// hardware-path decoder, the audio decoder, the output on the null unit and
// the renderer when the host has a GPU device.
#include "CoreTestFixture.hpp"

#include "core/session/RealCoreComponents.hpp"
#include "dovi/DoviAttachmentKeys.hpp"
#include "platform/Attachments.hpp"
#include "platform/GpuLayer.hpp"

#include "TwoByteLengthSamples.hpp"

#include <brimlo/testing/DoviRpuWriter.hpp>
#include <brimlo/testing/GpuDrain.hpp>

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>

namespace coretest {
namespace {

class RealComponentsSession : public CoreTest {
protected:
    std::unique_ptr<QXPlayerCore> makeRealCore() {
        view = std::make_shared<QXHeadlessHostView>();
        auto core = qx::makePlayerCoreForTesting(view, true, qx::makeRealCoreComponents());
        core->setDelegate(delegate);
        return core;
    }
};

TEST_F(RealComponentsSession, EveryContainerOpensPlaysOrFailsCleanlyAndStops) {
    const char* files[] = {"h264_aac.mp4", "h264_aac_frag.mp4", "h264_aac.ts",   "h264_aac.flv",  "h264_ac3.m2ts",
                           "h264_ac3.mov", "h264_flac.mkv",     "hevc_aac.mp4",  "hevc_aac.ts",   "hevc10_eac3.mkv",
                           "mjpeg_pcm.avi", "mpeg2_mp2.mpg",    "mpeg4_mp3.avi", "prores_pcm.mov", "rv20_ac3.rm",
                           "theora_vorbis.ogg", "vp9_opus.webm", "av1_opus.webm", "wmv2_wmav2.asf", "h264.h264",
                           "hevc.hevc",    "av1.ivf",           "aac.aac",       "flac.flac",     "mp3.mp3",
                           "opus.opus",    "pcm.wav",           "vorbis.ogg",    "ac3.ac3"};
    auto core = makeRealCore();
    for (const char* file : files) {
        SCOPED_TRACE(file);
        delegate->events.clear();
        ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath(file)));
        const auto state = core->state();
        ASSERT_TRUE(state == S::QXPlayerStatePlaying || state == S::QXPlayerStateFailed);
        if (state == S::QXPlayerStateFailed) {
            // Streams the hardware path cannot take and no audio to fall back on.
            EXPECT_EQ(delegate->failures(), 1);
        } else {
            auto& demuxPump = qx::demuxPumpForTesting(*core);
            auto& videoPipeline = qx::videoPipelineForTesting(*core);
            ASSERT_TRUE(loop.runUntil([&] { return demuxPump.atEof() || videoPipeline.decodedFrames() > 3; },
                                      std::chrono::seconds(20)));
        }
        core->stop();
        EXPECT_EQ(core->state(), S::QXPlayerStateIdle);
        EXPECT_FALSE(qx::sharedSignalsForTesting(*core).running.load());
    }
}

TEST_F(RealComponentsSession, H264AndAacDecodePicturesAndSamples) {
    auto core = makeRealCore();
    ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath("h264_aac.mp4")));
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    auto& videoPipeline = qx::videoPipelineForTesting(*core);
    auto& audioPipeline = qx::audioPipelineForTesting(*core);
    EXPECT_TRUE(loop.runUntil([&] { return videoPipeline.decodedFrames() > 0 && audioPipeline.decodedPackets() > 0; },
                              std::chrono::seconds(20)));
    core->closeMediaSession();
    EXPECT_EQ(core->state(), S::QXPlayerStateIdle);
}

// A record whose length size (2 bytes) does not walk the packets' units (4
// bytes): the preparation rebuilds the extradata from the first packet, and
// the pictures decode.
TEST_F(RealComponentsSession, AnAvcRecordThatDoesNotFrameThePacketsIsRebuiltFromTheFirstPacket) {
    const auto path = scratch.copyOf("carve_h264_inband.mp4");
    auto bytes = brimlo::testing::readFile(path);
    static constexpr std::uint8_t kAvcC[4] = {'a', 'v', 'c', 'C'};
    const auto type = std::search(bytes.begin(), bytes.end(), kAvcC, kAvcC + 4);
    ASSERT_NE(type, bytes.end());
    *(type + 8) = static_cast<std::uint8_t>((*(type + 8) & 0xFC) | 1);  // lengthSizeMinusOne of the record
    brimlo::testing::writeFile(path, bytes);

    auto core = makeRealCore();
    ASSERT_TRUE(openAndSettle(*core, path));
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    auto& videoPipeline = qx::videoPipelineForTesting(*core);
    EXPECT_TRUE(loop.runUntil([&] { return videoPipeline.decodedFrames() > 3; }, std::chrono::seconds(20)));
    core->closeMediaSession();
}

// The other way round: the record says 4-byte lengths and every sample uses
// 2 (units rewritten in place); the record is rebuilt from the first packet's
// parameter sets with the packets' framing and the pictures decode.
TEST_F(RealComponentsSession, AnAvcRecordOfFourByteLengthsOverTwoByteSamplesIsRebuilt) {
    const auto path = scratch.copyOf("carve_h264_inband.mp4");
    auto bytes = brimlo::testing::readFile(path);
    AVFormatContext* ctx = nullptr;
    ASSERT_GE(avformat_open_input(&ctx, path.c_str(), nullptr, nullptr), 0);
    AVPacket* pkt = av_packet_alloc();
    int samples = 0;
    while (av_read_frame(ctx, pkt) >= 0) {
        ASSERT_GE(pkt->pos, 0);
        ASSERT_TRUE(rewriteToTwoByteLengths(bytes, static_cast<std::size_t>(pkt->pos), static_cast<std::size_t>(pkt->size)));
        ++samples;
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
    ASSERT_GT(samples, 10);
    brimlo::testing::writeFile(path, bytes);

    auto core = makeRealCore();
    ASSERT_TRUE(openAndSettle(*core, path));
    ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
    auto& videoPipeline = qx::videoPipelineForTesting(*core);
    EXPECT_TRUE(loop.runUntil([&] { return videoPipeline.decodedFrames() > 3; }, std::chrono::seconds(20)));
    core->closeMediaSession();
}

// Each Dolby Vision fixture opens with the real components in each container
// that carries one, its pictures decode through the wrapped decoder, and the
// media information names the profile and the decoder in use.
TEST_F(RealComponentsSession, DolbyVisionFixturesPlayAndTheMediaInformationNamesTheirProfile) {
    const std::pair<const char*, const char*> cases[] = {
        {"dovi_p81.mp4", "Dolby Vision Profile 8.1"},     {"dovi_p81.mkv", "Dolby Vision Profile 8.1"},
        {"dovi_p7_dual.mp4", "Dolby Vision Profile 7"},   {"dovi_p7_single.mp4", "Dolby Vision Profile 7"},
        {"dovi_p7_dual.mkv", "Dolby Vision Profile 7"},   {"dovi_p7_dual.ts", "Dolby Vision Profile 7"},
    };
    auto core = makeRealCore();
    for (const auto& [file, profile] : cases) {
        SCOPED_TRACE(file);
        delegate->events.clear();
        ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath(file)));
        ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
        auto& videoPipeline = qx::videoPipelineForTesting(*core);
        EXPECT_TRUE(loop.runUntil([&] { return videoPipeline.decodedFrames() > 3; }, std::chrono::seconds(20)));
        auto rows = core->mediaStatus().mediaInfo();
        EXPECT_EQ(rows[platform::localizedString("media.hdrFormat")], profile);
        EXPECT_FALSE(rows[platform::localizedString("media.decoder")].empty());
        EXPECT_EQ(delegate->failures(), 0);
        core->stop();
    }
}

// Dolby Vision titles whose pictures carry metadata play with it to the
// screen: the picture shown carries its metadata block (and its enhancement
// picture exactly when the title has that layer), and the media information
// names the profile and how the video pass rebuilds the pictures. Profile 10
// carries its metadata in the AV1 temporal units, profile 9 in H.264 NAL
// units; profile 7 also in a transport stream (the layers on two PIDs).
TEST_F(RealComponentsSession, DolbyVisionMetadataReachesThePicturesShown) {
    struct Case {
        const char* file;
        const char* profile;
        bool enhancement;
        const char* processing;
    } cases[] = {
        {"dovi_p81_rpu.mp4", "Dolby Vision Profile 8.1", false, "BL + RPU"},
        {"dovi_p7_rpu.mp4", "Dolby Vision Profile 7", true, "BL + EL + RPU"},
        {"dovi_p10.mp4", "Dolby Vision Profile 10", false, "BL + RPU"},
        {"dovi_p7_rpu.ts", "Dolby Vision Profile 7", true, "BL + EL + RPU"},
        {"dovi_p5.mp4", "Dolby Vision Profile 5", false, "BL + RPU"},
        {"dovi_p84.mp4", "Dolby Vision Profile 8.4", false, "BL + RPU"},
        {"dovi_p9.mp4", "Dolby Vision Profile 9", false, "BL + RPU"},
    };
    // A host with a layer, so the session has a renderer whose video pass
    // reports how it rebuilds the pictures.
    view = std::make_shared<QXHeadlessHostView>();
    auto layer = std::make_shared<platform::gpu::Layer>();
    layer->setEdrHeadroom(1.0, 1.0);
    view->setLayer(layer);
    auto core = qx::makePlayerCoreForTesting(view, true, qx::makeRealCoreComponents());
    if (!qx::rendererForTesting(*core)) GTEST_SKIP() << "no GPU device";
    core->setDelegate(delegate);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        delegate->events.clear();
        ASSERT_TRUE(openAndSettle(*core, brimlo::testing::fixturePath(c.file)));
        ASSERT_EQ(core->state(), S::QXPlayerStatePlaying);
        const std::string processingKey = platform::localizedString("media.doviProcessing");
        platform::PixelBufferRef shown;
        EXPECT_TRUE(loop.runUntil(
            [&] {
                shown = core->lastPresentedPicture().buffer;
                return shown && platform::attachmentBytes(shown->attachments(), qx::kDoviMetadataAttachmentKey) &&
                       core->mediaStatus().mediaInfo()[processingKey].rfind(c.processing, 0) == 0;
            },
            std::chrono::seconds(20)))
            << "processing: " << core->mediaStatus().mediaInfo()[processingKey];
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->attachments().get(qx::kDoviEnhancementAttachmentKey).has_value(), c.enhancement);
        auto rows = core->mediaStatus().mediaInfo();
        EXPECT_EQ(rows[platform::localizedString("media.hdrFormat")], c.profile);
        EXPECT_EQ(delegate->failures(), 0);
        core->stop();
    }
    core.reset();
    brimlo::testing::drainSharedDevice();
}

// A fixture's stream parameters and its first video packet with an RPU
// unit added after its own.
struct FirstPacketWithRpu {
    const AVCodecParameters* par = nullptr;
    AVRational timeBase{0, 1};
    AVPacket* packet = nullptr;
    AVFormatContext* ctx = nullptr;
    FirstPacketWithRpu(const std::string& file, const brimlo::testing::dovi::Rpu& rpu) {
        namespace dv = brimlo::testing::dovi;
        if (avformat_open_input(&ctx, brimlo::testing::fixturePath(file).string().c_str(), nullptr, nullptr) < 0 ||
            avformat_find_stream_info(ctx, nullptr) < 0)
            return;
        const int index = av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (index < 0) return;
        AVPacket* read = av_packet_alloc();
        while (av_read_frame(ctx, read) >= 0 && read->stream_index != index) av_packet_unref(read);
        const dv::Bytes unit = dv::lengthPrefixed({dv::hevcNal(dv::body(rpu))});
        packet = av_packet_alloc();
        if (read->size > 0 && av_new_packet(packet, read->size + int(unit.size())) == 0) {
            std::copy(read->data, read->data + read->size, packet->data);
            std::copy(unit.begin(), unit.end(), packet->data + read->size);
            av_packet_copy_props(packet, read);
            par = ctx->streams[index]->codecpar;
            timeBase = ctx->streams[index]->time_base;
        }
        av_packet_free(&read);
    }
    ~FirstPacketWithRpu() {
        av_packet_free(&packet);
        avformat_close_input(&ctx);
    }
};

// The first-frame race's decoder of a Dolby Vision stream shows a picture
// only with every layer it needs: a profile 8.1 picture leaves with its
// metadata as the session's does, while a profile 7 picture whose metadata
// asks for an enhancement picture that is not there is dropped instead of
// shown in the base layer's colours (the session's decoder shows it, marked).
TEST(RealComponentsTest, TheRaceDecoderOfADolbyVisionStreamShowsOnlyWhatItsLayersComplete) {
    namespace dv = brimlo::testing::dovi;
    dv::Rpu needsEnhancement = dv::profile81();
    needsEnhancement.disableResidual = false;
    needsEnhancement.nlq.fill({512, 1u << 23, 1u << 12, 0});
    struct Case {
        const char* file;
        dv::Rpu rpu;
        bool race;  // a decoder for the race, else for the session
        bool picture, metadata, missingEnhancement;
    } cases[] = {
        {"dovi_p81.mp4", dv::profile81(), true, true, true, false},
        {"dovi_p81.mp4", dv::profile81(), false, true, true, false},
        {"dovi_p7_single.mp4", needsEnhancement, true, false, false, false},
        {"dovi_p7_single.mp4", needsEnhancement, false, true, false, true},
    };
    const auto components = qx::makeRealCoreComponents();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.file << (c.race ? " race" : " session"));
        FirstPacketWithRpu first(c.file, c.rpu);
        ASSERT_TRUE(first.par && first.packet);
        auto decoder = c.race ? components->makeSpeculativeVideoDecoder() : components->makeSoftwareVideoDecoder();
        ASSERT_NE(decoder, nullptr);
        decoder->setSingleFrameMode(c.race);
        ASSERT_EQ(decoder->setup(first.par, first.timeBase.num, first.timeBase.den), 0);
        platform::PixelBufferRef picture = decoder->decodePacket(first.packet).buffer;
        for (int i = 0; i < 8 && !picture; ++i) picture = decoder->decodePacket(nullptr).buffer;
        EXPECT_FALSE(decoder->consumeDecoderChange());
        decoder->shutdown();
        ASSERT_EQ(picture != nullptr, c.picture);
        if (!picture) continue;
        const auto& a = picture->attachments();
        EXPECT_EQ(platform::attachmentBytes(a, qx::kDoviMetadataAttachmentKey) != nullptr, c.metadata);
        EXPECT_EQ(platform::attachmentBool(a, qx::kDoviMissingEnhancementAttachmentKey).value_or(false),
                  c.missingEnhancement);
    }
}

TEST(RealComponentsTest, BothDecoderPathsAreThere) {
    auto software = qx::makeRealCoreComponents()->makeSoftwareVideoDecoder();
    ASSERT_NE(software, nullptr);
    EXPECT_FALSE(software->isHardwareDecoding());
    auto hardware = qx::makeRealCoreComponents()->makeHardwareVideoDecoder();
    ASSERT_NE(hardware, nullptr);
}

}  // namespace
}  // namespace coretest
