// Thumbnails of Dolby Vision titles whose pictures carry metadata. The hover
// picture of a profile 8.1 clip and of a profile 10 (AV1) clip (metadata read
// by the thumbnailer itself) and of a two-track profile 7 clip (enhancement
// packets paired by the thumbnailer's own joiner, picture and layer rebuilt
// together) is the
// player's own picture at that time: demuxed and decoded the way a session
// does it, rebuilt with the metadata and enhancement picture it carries. It
// is not the base layer alone. A block that asks for an enhancement picture
// the frame does not carry gives no picture.
#include "thumbnails/QXTimelineThumbnailer.hpp"
#include "thumbnails/ThumbWorker.hpp"
#include "thumbnails/ThumbnailDolbyVision.hpp"

#include "decode/QXDoviWrapping.hpp"
#include "decode/QXFFmpegDecoder.hpp"
#include "demux/Demuxer.hpp"
#include "dovi/DoviAttachmentKeys.hpp"
#include "dovi/DoviGpuLayout.hpp"

#include "brimlo/testing/Fixtures.hpp"
#include "platform/PixelFormat.hpp"
#include "platform/RunLoop.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>

namespace {

using namespace std::chrono_literals;

struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// The picture a session shows at `ptsUs`: the engine's demuxer (which pairs
// the layers of a two-track title) and the session's wrap of a software
// decoder.
platform::PixelBufferRef playersPicture(const std::string& path, std::int64_t ptsUs, qxthumb::ThumbInput& input) {
    qx::Demuxer demuxer;
    if (demuxer.open(path, true) != 0) return nullptr;
    const AVStream* st = demuxer.formatContext()->streams[demuxer.videoIndex()];
    input.codedWidth = st->codecpar->width;
    input.codedHeight = st->codecpar->height;
    std::unique_ptr<QXVideoDecoding> decoder = QXWrapDoviDecoder(std::make_unique<QXFFmpegDecoder>(), st->codecpar,
                                                                 st->time_base.num, st->time_base.den, nullptr);
    if (!decoder || decoder->setupWithCodecParameters(st->codecpar, st->time_base.num, st->time_base.den) != 0)
        return nullptr;
    std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
    for (int i = 0; i < 1000; ++i) {
        const bool more = demuxer.readPacket(pkt.get()) == 1;
        if (more && pkt->stream_index != demuxer.videoIndex()) {
            av_packet_unref(pkt.get());
            continue;
        }
        QXDecodedVideoOutput out = decoder->decodePacketOutput(more ? pkt.get() : nullptr);
        av_packet_unref(pkt.get());
        if (out.pixelBuffer && std::llabs(out.ptsUs - ptsUs) < 1000) {
            decoder->shutdown();
            return out.pixelBuffer;
        }
        if (!more && !out.pixelBuffer) break;
    }
    decoder->shutdown();
    return nullptr;
}

// Mean absolute difference per 8-bit channel of two pictures of one size.
double meanDifference(const QXTimelinePreviewImage& a, const QXTimelinePreviewImage& b) {
    double sum = 0;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
            for (int c = 0; c < 3; ++c)
                sum += std::abs(static_cast<int>((*a.pixels)[y * a.stride + x * 4 + c]) -
                                static_cast<int>((*b.pixels)[y * b.stride + x * 4 + c]));
    return sum / (3.0 * a.width * a.height);
}

// Spread of the picture's levels: a picture flooded by one colour has none.
double levelSpread(const QXTimelinePreviewImage& p) {
    double sum = 0, squares = 0;
    const double n = 3.0 * p.width * p.height;
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width * 4; ++x) {
            if (x % 4 == 3) continue;
            const double v = (*p.pixels)[y * p.stride + x];
            sum += v;
            squares += v * v;
        }
    return std::sqrt(std::max(squares / n - (sum / n) * (sum / n), 0.0));
}

const float* blockOf(const platform::PixelBuffer& frame) {
    const platform::AttachmentBytes bytes = platform::attachmentBytes(frame.attachments(), qx::kDoviMetadataAttachmentKey);
    return bytes && bytes->size() == sizeof(float) * qx::dovi_gpu::FloatCount
               ? reinterpret_cast<const float*>(bytes->data())
               : nullptr;
}

platform::PixelBufferRef enhancementOf(const platform::PixelBuffer& frame) {
    const auto el = frame.attachments().get(qx::kDoviEnhancementAttachmentKey);
    const auto* layer = el ? std::get_if<platform::PixelBufferRef>(&*el) : nullptr;
    return layer ? *layer : nullptr;
}

}  // namespace

TEST(ThumbnailDolbyVisionTest, HoverPicturesAreThePlayersPicturesRebuiltWithTheirMetadata) {
    platform::RunLoop loop;
    struct Case {
        const char* clip;
        bool layered;
    } cases[] = {{"dovi_p81_rpu.mp4", false}, {"dovi_p7_rpu.mp4", true}, {"dovi_p10.mp4", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clip);
        const std::string path = brimlo::testing::fixturePath(c.clip).string();
        QXThumbnailerSource source;
        source.path = path;
        source.durationUs = 2'000'000;
        auto t = std::make_shared<QXTimelineThumbnailer>(source, nullptr, nullptr, [] {});
        t->requestPreviewAt(1.5);  // the key frame at 1 s, frame 25
        bool exact = false;
        std::shared_ptr<const QXTimelinePreviewImage> picture;
        ASSERT_TRUE(loop.runUntil([&] { return (picture = t->previewImageAt(1.5, &exact)) != nullptr; }, 20s));
        t->shutdown();

        qxthumb::ThumbInput input;
        const platform::PixelBufferRef frame = playersPicture(path, 1'000'000, input);
        ASSERT_TRUE(frame);
        const float* block = blockOf(*frame);
        ASSERT_TRUE(block);
        EXPECT_EQ(block[qx::dovi_gpu::NeedsEnhancement] > 0.5f, c.layered);
        const platform::PixelBufferRef el = enhancementOf(*frame);
        EXPECT_EQ(el != nullptr, c.layered);
        qxthumb::DoviGpuObjects gpu;
        ASSERT_TRUE(qxthumb::prepareDoviKernel(gpu, 0));
        std::string why;
        const auto rebuilt = qxthumb::convertDolbyVision(gpu, frame, block, el, input, 0, &why);
        ASSERT_TRUE(rebuilt) << why;
        input.color = qx::colorDescriptionFromStream(AVCOL_PRI_BT2020, AVCOL_TRC_SMPTE2084, AVCOL_SPC_BT2020_NCL,
                                                     AVCOL_RANGE_MPEG, 0.0f);
        const auto baseOnly = qxthumb::renderThumbnail(*frame, input, &why);
        ASSERT_TRUE(baseOnly) << why;

        ASSERT_EQ(picture->width, rebuilt->width);
        ASSERT_EQ(picture->height, rebuilt->height);
        // The base layer alone is several levels off on average (tens where
        // the metadata darkens or the residual adds); a picture flooded by
        // one colour has no spread left.
        EXPECT_LT(meanDifference(*picture, *rebuilt), 1.0);
        EXPECT_GT(meanDifference(*picture, *baseOnly), 4.0);
        EXPECT_GT(levelSpread(*picture), 30.0);
    }
    EXPECT_TRUE(loop.runUntil([] { return qxthumb::liveWorkerCount() == 0; }, 5s));
}

TEST(ThumbnailDolbyVisionTest, ABlockAskingForAnAbsentEnhancementPictureGivesNoPicture) {
    platform::PixelBufferRef frame;
    ASSERT_EQ(platform::PixelBuffer::create(32, 32, platform::kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange, nullptr,
                                            &frame),
              0);
    std::vector<float> block(qx::dovi_gpu::FloatCount, 0.0f);
    block[qx::dovi_gpu::Valid] = 1.0f;
    block[qx::dovi_gpu::NeedsEnhancement] = 1.0f;
    qxthumb::DoviGpuObjects gpu;
    ASSERT_TRUE(qxthumb::prepareDoviKernel(gpu, 0));
    qxthumb::ThumbInput input;
    std::string why;
    EXPECT_FALSE(qxthumb::convertDolbyVision(gpu, frame, block.data(), nullptr, input, 0, &why));
    EXPECT_EQ(why, "the enhancement picture is missing");
    block[qx::dovi_gpu::NeedsEnhancement] = 0.0f;
    EXPECT_TRUE(qxthumb::convertDolbyVision(gpu, frame, block.data(), nullptr, input, 0, &why)) << why;
}
