// The backward random-access scan over a transport stream held in memory:
// the input is opened with the MPEG-TS demuxer through a memory I/O context,
// and its first video stream (any stream when there is none) is scanned
// backwards from a few targets with small limits, with and without an
// estimate of the keyframe interval. Bounded by the input size and the limits.
#include "FuzzEntries.hpp"

#include "thumbnails/TsRapScan.hpp"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cstring>

namespace brimlo::fuzz {

namespace {

struct Memory {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;
};

int readMemory(void* opaque, std::uint8_t* buf, int size) {
    auto* m = static_cast<Memory*>(opaque);
    if (m->pos >= m->size) return AVERROR_EOF;
    const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(size), m->size - m->pos);
    std::memcpy(buf, m->data + m->pos, n);
    m->pos += n;
    return static_cast<int>(n);
}

std::int64_t seekMemory(void* opaque, std::int64_t offset, int whence) {
    auto* m = static_cast<Memory*>(opaque);
    if (whence == AVSEEK_SIZE) return static_cast<std::int64_t>(m->size);
    std::int64_t base = 0;
    switch (whence & ~AVSEEK_FORCE) {
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = static_cast<std::int64_t>(m->pos); break;
    case SEEK_END: base = static_cast<std::int64_t>(m->size); break;
    default: return AVERROR(EINVAL);
    }
    const std::int64_t target = base + offset;
    if (target < 0 || target > static_cast<std::int64_t>(m->size)) return AVERROR(EINVAL);
    m->pos = static_cast<std::size_t>(target);
    return target;
}

}  // namespace

void tsRapScan(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 20) return;
    av_log_set_level(AV_LOG_QUIET);
    Memory memory{data, size};
    constexpr int kIoBuffer = 32768;
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIoBuffer));
    if (!buffer) return;
    AVIOContext* io = avio_alloc_context(buffer, kIoBuffer, 0, &memory, readMemory, nullptr, seekMemory);
    if (!io) {
        av_free(buffer);
        return;
    }
    AVFormatContext* ctx = avformat_alloc_context();
    if (ctx) {
        ctx->pb = io;
        ctx->flags |= AVFMT_FLAG_CUSTOM_IO;
        const AVInputFormat* ts = av_find_input_format("mpegts");
        if (avformat_open_input(&ctx, nullptr, ts, nullptr) >= 0) {  // frees ctx on failure
            // The streams as the program tables announce them (the thumbnail
            // worker opens without a stream analysis too).
            if (ctx->nb_streams > 0) {
                int stream = 0;
                for (unsigned i = 0; i < ctx->nb_streams; ++i)
                    if (ctx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
                        stream = static_cast<int>(i);
                        break;
                    }
                const AVStream* st = ctx->streams[stream];
                const std::int64_t start =
                    st->start_time == AV_NOPTS_VALUE ? 0 : av_rescale_q(st->start_time, st->time_base, AVRational{1, 1'000'000});
                qx::QXTsRapLimits limits{4'000'000, 262'144, 256};
                for (const std::int64_t after : {0LL, 500'000LL, 3'000'000LL}) {
                    std::int64_t estimate = after == 500'000 ? 1'000'000 : 0;
                    const qx::QXTsRapScanResult r =
                        qx::qxTsRapScanBackward(ctx, stream, start + after, start, limits, &estimate, nullptr, nullptr);
                    if (r.keyPos >= 0 && !r.keyPacket) __builtin_trap();  // a key always comes with its packet
                }
            }
            avformat_close_input(&ctx);
        }
    }
    av_freep(&io->buffer);
    avio_context_free(&io);
}

}  // namespace brimlo::fuzz
