/*
 * Turns PNG files and video frames into packed 8-bit RGB images and measures how far apart two of
 * them are. A test can decode a whole video, then ask which frame a screenshot resembles most.
 * Both decoders produce rows without padding, which lets the comparison run over the pixel bytes
 * directly. Decoding failures come back as an empty result, not as an exception.
 */
#include "brimlo/testing/ReferenceFrames.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}
#include <png.h>

#include <cstdlib>

namespace brimlo::testing {

namespace {

// Expects an image whose header one of the begin calls has read. The format is set first because
// PNG_IMAGE_SIZE depends on it; a row stride of 0 means tightly packed rows.
std::optional<RgbImage> finishPNG(png_image& image) {
    image.format = PNG_FORMAT_RGB;
    RgbImage out{static_cast<int>(image.width), static_cast<int>(image.height), {}};
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) return std::nullopt;
    return out;
}

}  // namespace

std::optional<RgbImage> decodePNG(const std::vector<std::uint8_t>& bytes) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
    return finishPNG(image);
}

std::optional<RgbImage> readPNG(const std::filesystem::path& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return std::nullopt;
    return finishPNG(image);
}

// Holds every frame in memory at once, 6,220,800 bytes each at 1920x1080, so it suits short clips.
// An empty result can mean an unreadable file, no video stream or no usable decoder.
std::vector<RgbImage> decodeEveryFrame(const std::string& path) {
    std::vector<RgbImage> frames;
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return frames;
    avformat_find_stream_info(fmt, nullptr);
    const int index = av_find_best_stream(fmt, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    const AVCodec* codec = index >= 0 ? avcodec_find_decoder(fmt->streams[index]->codecpar->codec_id) : nullptr;
    AVCodecContext* ctx = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!ctx || avcodec_parameters_to_context(ctx, fmt->streams[index]->codecpar) < 0 ||
        avcodec_open2(ctx, codec, nullptr) < 0) {
        // Also reached with a null context, when there is no video stream or decoder;
        // avcodec_free_context accepts that.
        avcodec_free_context(&ctx);
        avformat_close_input(&fmt);
        return frames;
    }
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // One packet may yield no frame or several, so frames are taken until the decoder has none
    // ready.
    auto drain = [&] {
        while (avcodec_receive_frame(ctx, frame) >= 0) {
            RgbImage rgb{frame->width, frame->height,
                         std::vector<std::uint8_t>(static_cast<std::size_t>(frame->width) * frame->height * 3)};
            // Made anew for each frame, so a change of size or pixel format within the stream
            // needs no special handling.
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
    // A null packet puts the decoder into draining mode; without it the frames it holds back for
    // reordering would be missing at the end.
    avcodec_send_packet(ctx, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
    return frames;
}

// The mean absolute difference per colour byte, from 0 for equal images up to 255. Bytes 10, 20,
// 30 against 13, 20, 24 give (3 + 0 + 6) / 3 = 3. Images of different size are infinitely far
// apart.
double meanDifference(const RgbImage& a, const RgbImage& b) {
    if (a.width != b.width || a.height != b.height) return std::numeric_limits<double>::infinity();
    double sum = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i) sum += std::abs(int(a.pixels[i]) - int(b.pixels[i]));
    return sum / static_cast<double>(a.pixels.size());
}

FrameMatch closestFrame(const RgbImage& shot, const std::vector<RgbImage>& frames) {
    FrameMatch m;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const double d = meanDifference(shot, frames[i]);
        if (d < m.best) {
            // The former best becomes the runner-up. Distances 5, 2, 3 end with best 2 at index 1
            // and second 3; on a tie the earlier frame stays best.
            m.second = m.best;
            m.best = d;
            m.index = i;
        } else if (d < m.second) {
            m.second = d;
        }
    }
    return m;
}

}  // namespace brimlo::testing
