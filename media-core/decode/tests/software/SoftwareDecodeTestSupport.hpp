// Helpers of the software decoder tests: run a track through a decoder, hash
// pictures, and build raw-video streams of any pixel format by hand.
#pragma once

#include "../VideoDecodeTestSupport.hpp"

#include "decode/QXFFmpegDecoder.hpp"

#include "platform/PixelFormat.hpp"

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

#include <cstdlib>
#include <functional>
#include <optional>

namespace swtest {

using namespace decodetest;

struct Picture {
    platform::PixelBufferRef pb;
    std::int64_t ptsUs = 0;
};

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    // The name is kept as a pointer, so it must outlive the object; a string literal does. The
    // environment belongs to the whole process, so other threads see the change too.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // Copied before setenv, which may invalidate the pointer from getenv. An empty optional
        // means the variable was unset, which is different from set to an empty string, and the
        // destructor restores either state.
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value, 1);
    }
    ~ScopedEnv() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }
    // A copy would restore the old value a second time, possibly in the middle of another scope.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Every picture of the given packets, then the drain.
inline std::vector<Picture> decodeAll(QXFFmpegDecoder& d, const std::vector<const AVPacket*>& packets) {
    std::vector<Picture> out;
    for (const AVPacket* p : packets) {
        QXDecodedVideoOutput o = d.decodePacketOutput(p);
        // No picture is not treated as an error: a decoder may hold pictures back for reordering,
        // and those come out in the drain below.
        if (o.pixelBuffer) out.push_back({o.pixelBuffer, o.ptsUs});
    }
    for (;;) {
        // A null packet asks for one remaining picture per call; the first empty answer ends the
        // drain.
        QXDecodedVideoOutput o = d.decodePacketOutput(nullptr);
        if (!o.pixelBuffer) break;
        out.push_back({o.pixelBuffer, o.ptsUs});
    }
    return out;
}

// The pointers are borrowed, so the track must outlive the result.
inline std::vector<const AVPacket*> packetsOf(const Track& t) {
    std::vector<const AVPacket*> v;
    for (const auto& p : t.packets) v.push_back(p.get());
    return v;
}

inline bool isTenBit(platform::OSType f) {
    return f == platform::kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange ||
           f == platform::kCVPixelFormatType_420YpCbCr10BiPlanarFullRange;
}

// Luma samples at their bit depth.
inline std::uint64_t hashPlane(const std::uint8_t* base, std::size_t stride, int width, int height, int bytes,
                               int shift) {
    // Only the visible width of a row is hashed, so buffers with different row padding but the
    // same samples give equal hashes.
    std::uint64_t h = 1469598103934665603ULL;
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = base + y * stride;
        for (int x = 0; x < width; ++x) {
            unsigned v = bytes == 1 ? row[x] : (unsigned(row[2 * x]) | (unsigned(row[2 * x + 1]) << 8));
            // The shift drops the unused low bits of P010 words: 25600 >> 6 is 400, the value a
            // planar 10-bit frame stores directly.
            h = (h ^ (v >> shift)) * 1099511628211ULL;
        }
    }
    return h;
}

inline std::uint64_t lumaHash(platform::PixelBuffer& pb) {
    pb.lockBaseAddress(platform::kCVPixelBufferLock_ReadOnly);
    // The depth picks both sample size and shift, which makes this hash comparable with those of
    // referencePictures, where planar samples are hashed unshifted.
    const bool ten = isTenBit(pb.pixelFormatType());
    const std::uint64_t h =
        hashPlane(pb.baseAddressOfPlane(0), pb.bytesPerRowOfPlane(0), pb.width(), pb.height(), ten ? 2 : 1, ten ? 6 : 0);
    pb.unlockBaseAddress(platform::kCVPixelBufferLock_ReadOnly);
    return h;
}

// What plain libavcodec decodes, in output order: pts in microseconds and luma hash.
inline std::vector<std::pair<std::int64_t, std::uint64_t>> referencePictures(const Track& t) {
    std::vector<std::pair<std::int64_t, std::uint64_t>> out;
    // AV1 is looked up by name because the default lookup may return a different AV1 decoder,
    // depending on how FFmpeg was built.
    const AVCodec* codec = t.params->codec_id == AV_CODEC_ID_AV1 ? avcodec_find_decoder_by_name("libdav1d")
                                                                 : avcodec_find_decoder(t.params->codec_id);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(ctx, t.params.get());
    ctx->pkt_timebase = t.timeBase;
    avcodec_open2(ctx, codec, nullptr);
    AVFrame* f = av_frame_alloc();
    auto drainFrames = [&] {
        // One packet can give no frame or several, so frames are taken until the decoder reports
        // that it needs input or has ended.
        while (avcodec_receive_frame(ctx, f) == 0) {
            const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(f->format));
            const int bytes = d->comp[0].depth > 8 ? 2 : 1;
            out.emplace_back(av_rescale_q(f->best_effort_timestamp, t.timeBase, AVRational{1, 1000000}),
                             hashPlane(f->data[0], f->linesize[0], f->width, f->height, bytes, 0));
            av_frame_unref(f);
        }
    };
    for (const auto& p : t.packets) {
        avcodec_send_packet(ctx, p.get());
        drainFrames();
    }
    // The null packet puts the decoder into draining, which releases the frames it delayed for
    // reordering.
    avcodec_send_packet(ctx, nullptr);
    drainFrames();
    av_frame_free(&f);
    avcodec_free_context(&ctx);
    return out;
}

// A raw-video stream: parameters and one packet per picture, each filled by fill(plane, x, y, frameIndex).
struct RawStream {
    Params params;
    std::vector<Packet> packets;
};

inline RawStream makeRawStream(AVPixelFormat fmt, int width, int height, int frames,
                               const std::function<unsigned(int plane, int x, int y, int frame)>& fill) {
    RawStream s;
    s.params = makeParams(AV_CODEC_ID_RAWVIDEO, width, height);
    s.params->format = fmt;
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(fmt);
    // Alignment 1 packs the rows without padding. The av_image_fill_arrays call below must use the
    // same value, or the plane pointers would not fit this size.
    const int size = av_image_get_buffer_size(fmt, width, height, 1);
    for (int i = 0; i < frames; ++i) {
        Packet p(av_packet_alloc());
        av_new_packet(p.get(), size);
        std::uint8_t* data[4] = {};
        int linesize[4] = {};
        av_image_fill_arrays(data, linesize, p->data, fmt, width, height, 1);
        const int bytes = d->comp[0].depth > 8 ? 2 : 1;
        for (int plane = 0; plane < 4 && data[plane]; ++plane) {
            // RGB planes and an alpha plane keep the full height; only real chroma is subsampled.
            const bool chroma = (plane == 1 || plane == 2) && !(d->flags & AV_PIX_FMT_FLAG_RGB);
            // Rounds up: a height of 17 with 4:2:0 chroma gives 9 rows.
            const int ph = chroma ? AV_CEIL_RSHIFT(height, d->log2_chroma_h) : height;
            // Counts stored samples, so in packed or interleaved planes x passed to fill is not a
            // pixel: 64 pixels of BGR24 make 192 samples, and NV12 chroma alternates its two
            // components.
            const int samples = linesize[plane] / bytes;
            for (int y = 0; y < ph; ++y)
                for (int x = 0; x < samples; ++x) {
                    const unsigned v = fill(plane, x, y, i);
                    std::uint8_t* at = data[plane] + y * linesize[plane] + x * bytes;
                    if (bytes == 1) *at = std::uint8_t(v);
                    else {
                        // Low byte first, so formats deeper than 8 bits must be the little-endian
                        // variants.
                        at[0] = std::uint8_t(v);
                        at[1] = std::uint8_t(v >> 8);
                    }
                }
        }
        // Timestamps are frame indexes; the time base given at decoder set-up turns them into
        // time.
        p->pts = p->dts = i;
        p->flags |= AV_PKT_FLAG_KEY;
        s.packets.push_back(std::move(p));
    }
    return s;
}

}  // namespace swtest
