// Screenshots of the presented picture, decoded by the real decoders: the PNG
// has the picture's native size, shows the frame on screen (found among the
// fixture's frames decoded independently), and stands upright for a clip
// with a display rotation.
#include "CoreTestFixture.hpp"

#include "BrimloPlayerZovudArod/QXScreenshotFile.hpp"
#include "BrimloPlayerZovudArod/QXScreenshotPNG.hpp"
#include "RealDecodingComponents.hpp"
#include "platform/PixelFormat.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}
#include <png.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>

namespace coretest {
namespace {

struct Rgb {
    int width = 0, height = 0;
    std::vector<std::uint8_t> pixels;  // RGB rows
};

std::optional<Rgb> decodePNG(const std::vector<std::uint8_t>& bytes) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
    image.format = PNG_FORMAT_RGB;
    Rgb out;
    out.width = static_cast<int>(image.width);
    out.height = static_cast<int>(image.height);
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) return std::nullopt;
    return out;
}

// The picture turned a quarter turn counter-clockwise.
Rgb turnedCounterClockwise(const Rgb& in) {
    Rgb out{in.height, in.width, std::vector<std::uint8_t>(in.pixels.size())};
    for (int y = 0; y < in.height; ++y)
        for (int x = 0; x < in.width; ++x)
            for (int c = 0; c < 3; ++c)
                out.pixels[(static_cast<std::size_t>(in.width - 1 - x) * out.width + y) * 3 + c] =
                    in.pixels[(static_cast<std::size_t>(y) * in.width + x) * 3 + c];
    return out;
}

// Every frame of a clip's video, decoded and converted by libavcodec and
// libswscale alone, in presentation order.
std::vector<Rgb> decodeEveryFrame(const std::string& path) {
    std::vector<Rgb> frames;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return frames;
    avformat_find_stream_info(fmt, nullptr);
    const int index = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const AVCodec* codec = index >= 0 ? avcodec_find_decoder(fmt->streams[index]->codecpar->codec_id) : nullptr;
    AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!ctx || avcodec_parameters_to_context(ctx, fmt->streams[index]->codecpar) < 0 ||
        avcodec_open2(ctx, codec, nullptr) < 0) {
        avcodec_free_context(&ctx);
        avformat_close_input(&fmt);
        return frames;
    }
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto drain = [&] {
        while (avcodec_receive_frame(ctx, frame) >= 0) {
            Rgb rgb{frame->width, frame->height, std::vector<std::uint8_t>(static_cast<std::size_t>(frame->width) * frame->height * 3)};
            SwsContext* sws = sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                             frame->width, frame->height, AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr,
                                             nullptr, nullptr);
            std::uint8_t* dst[4] = {rgb.pixels.data()};
            const int strides[4] = {frame->width * 3};
            sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, strides);
            sws_freeContext(sws);
            frames.push_back(std::move(rgb));
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(fmt, packet) >= 0) {
        if (packet->stream_index == index) avcodec_send_packet(ctx, packet);
        av_packet_unref(packet);
        drain();
    }
    avcodec_send_packet(ctx, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
    return frames;
}

double meanDifference(const Rgb& a, const Rgb& b) {
    if (a.width != b.width || a.height != b.height) return std::numeric_limits<double>::infinity();
    double sum = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i) sum += std::abs(int(a.pixels[i]) - int(b.pixels[i]));
    return sum / static_cast<double>(a.pixels.size());
}

// The frame of `frames` closest to `shot`, and how far the runner-up is.
struct Match {
    std::size_t index = 0;
    double best = std::numeric_limits<double>::infinity(), second = std::numeric_limits<double>::infinity();
};
Match closestFrame(const Rgb& shot, const std::vector<Rgb>& frames) {
    Match m;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const double d = meanDifference(shot, frames[i]);
        if (d < m.best) {
            m.second = m.best;
            m.best = d;
            m.index = i;
        } else if (d < m.second) {
            m.second = d;
        }
    }
    return m;
}

class ScreenshotTest : public CoreTest {
protected:
    std::unique_ptr<QXPlayerCore> makeRealCore() {
        view = std::make_shared<QXHeadlessHostView>();
        auto core = qx::makePlayerCoreForTesting(view, true, std::make_shared<qx::RealDecodingComponents>());
        core->setDelegate(delegate);
        return core;
    }

    // Opens the clip, pauses on its first picture, seeks precisely to `atSeconds` and takes the screenshot.
    struct Shot {
        Rgb image;
        std::int64_t ptsUs = -1;
        QXPlayerCore::PresentedPicture picture;
    };
    std::optional<Shot> shoot(QXPlayerCore& core, const std::string& fixture, double atSeconds) {
        if (!openAndSettle(core, brimlo::testing::fixturePath(fixture))) return std::nullopt;
        if (core.state() != S::QXPlayerStatePlaying) return std::nullopt;
        auto& inner = qx::innerForTesting(core);
        if (!loop.runUntil([&] { return !inner.decodeSignals().firstFramePending.load(); }, std::chrono::seconds(20)))
            return std::nullopt;
        core.pause();
        core.seekTo(atSeconds);
        if (!loop.runUntil([&] { return core.seekSettled() && inner.lastPresentedFrame().buffer; },
                           std::chrono::seconds(20)))
            return std::nullopt;
        Shot shot;
        shot.picture = core.lastPresentedPicture();
        shot.ptsUs = inner.lastPresentedFrame().ptsUs;
        std::string error;
        const auto png = QXScreenshotPNG(shot.picture, &error);
        EXPECT_TRUE(png) << error;
        if (!png) return std::nullopt;
        auto image = decodePNG(*png);
        EXPECT_TRUE(image) << "the bytes are a PNG";
        if (!image) return std::nullopt;
        shot.image = std::move(*image);
        return shot;
    }
};

TEST_F(ScreenshotTest, NoPictureYetGivesNoScreenshotWithAReason) {
    auto core = makeRealCore();
    const QXPlayerCore::PresentedPicture none = core->lastPresentedPicture();
    EXPECT_EQ(none.buffer, nullptr);
    std::string error;
    EXPECT_FALSE(QXScreenshotPNG(none, &error));
    EXPECT_EQ(error, "no picture has been shown yet");
}

TEST_F(ScreenshotTest, TheScreenshotIsThePresentedFrameAtItsNativeSize) {
    const std::vector<Rgb> frames = decodeEveryFrame(brimlo::testing::fixturePath("h264_aac.mp4").string());
    ASSERT_EQ(frames.size(), 50u);
    auto core = makeRealCore();
    const auto shot = shoot(*core, "h264_aac.mp4", 1.0);
    ASSERT_TRUE(shot);
    EXPECT_EQ(shot->image.width, 320);
    EXPECT_EQ(shot->image.height, 240);
    EXPECT_EQ(shot->picture.quarterTurns, 0);
    EXPECT_FALSE(shot->picture.mirrored);
    // The frame on screen, told apart from its neighbours by the drawn frame number
    // and the moving pattern (the sRGB encoding leaves a small even difference).
    const Match m = closestFrame(shot->image, frames);
    EXPECT_EQ(static_cast<std::int64_t>(m.index), (shot->ptsUs + 20000) / 40000) << "pts " << shot->ptsUs;
    EXPECT_LT(m.best, 12.0);
    EXPECT_LT(m.best * 1.2, m.second);
    core->stop();
    // A stop forgets the picture.
    EXPECT_EQ(core->lastPresentedPicture().buffer, nullptr);
}

TEST_F(ScreenshotTest, ARotatedClipGivesAnUprightScreenshot) {
    std::vector<Rgb> frames = decodeEveryFrame(brimlo::testing::fixturePath("h264_rot90.mp4").string());
    ASSERT_EQ(frames.size(), 50u);
    std::vector<Rgb> turned;
    for (const Rgb& f : frames) turned.push_back(turnedCounterClockwise(f));
    auto core = makeRealCore();
    const auto shot = shoot(*core, "h264_rot90.mp4", 0.4);
    ASSERT_TRUE(shot);
    EXPECT_EQ(shot->picture.quarterTurns, 1);
    EXPECT_FALSE(shot->picture.mirrored);
    // Turned the way the display matrix says: 240 wide, 320 high, the frame number's box at the bottom left.
    ASSERT_EQ(shot->image.width, 240);
    ASSERT_EQ(shot->image.height, 320);
    const Match m = closestFrame(shot->image, turned);
    EXPECT_EQ(static_cast<std::int64_t>(m.index), (shot->ptsUs + 20000) / 40000) << "pts " << shot->ptsUs;
    EXPECT_LT(m.best, 12.0);
    core->stop();
}

// Scripted runs write screenshots to fixed names in shared folders: what
// stands at the path is replaced by a new file, never written through.
TEST(ScreenshotFileReplace, ALinkAtThePathIsReplacedNotFollowed) {
    brimlo::testing::ScratchDir dir;
    platform::PixelBufferRef buffer;
    ASSERT_EQ(platform::PixelBuffer::create(2, 1, platform::kCVPixelFormatType_32BGRA, nullptr, &buffer), 0);
    buffer->lockBaseAddress(0);
    const std::uint8_t pixels[8] = {0, 0, 255, 255, 255, 0, 0, 255};  // red, blue (BGRA)
    std::memcpy(buffer->baseAddress(), pixels, sizeof pixels);
    buffer->unlockBaseAddress(0);
    const QXPlayerCore::PresentedPicture picture{buffer, 0, false};

    const auto victim = dir.path() / "victim.txt";
    std::ofstream(victim) << "keep";
    const auto shotPath = dir.path() / "qx_shot.png";
    std::filesystem::create_symlink(victim, shotPath);

    const QXScreenshotFileResult result = QXWriteScreenshotFile(picture, shotPath.string(), false);
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(result.path, shotPath.string());
    EXPECT_FALSE(std::filesystem::is_symlink(shotPath));
    std::ifstream kept(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), std::istreambuf_iterator<char>()), "keep");
    std::ifstream in(shotPath, std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto image = decodePNG(bytes);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->pixels, (std::vector<std::uint8_t>{255, 0, 0, 0, 0, 255}));
    // A directory at the path is left alone and reported.
    std::filesystem::remove(shotPath);
    std::filesystem::create_directory(shotPath);
    EXPECT_FALSE(QXWriteScreenshotFile(picture, shotPath.string(), false).ok);
    EXPECT_TRUE(std::filesystem::is_directory(shotPath));
}

}  // namespace
}  // namespace coretest
