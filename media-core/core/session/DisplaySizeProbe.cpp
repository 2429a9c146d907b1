// The display-size probe: a private libavformat open (no engine I/O, no
// repairs) with a 3 s deadline and the caller's cancellation token, for a
// preview that sizes its view before playback. It reads exactly the regular
// file it was given: the file is opened without blocking (a FIFO or device
// path would hold the open past any deadline) and checked to be a regular
// file, and every nested open a demuxer asks for is refused. Any thread;
// touches no core.
#include "BrimloPlayerZovudArod/QXPlayerCore.hpp"

#include "demux/DisplayMatrix.hpp"
#include "io/PrivateInput.hpp"
#include "platform/Clock.hpp"
#include "platform/UniqueFd.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/mem.h>
}

namespace {

constexpr std::int64_t kProbeDeadlineUs = 3'000'000;
constexpr std::int64_t kProbeSizeBytes = 4 * 1024 * 1024;
constexpr std::int64_t kProbeAnalyzeUs = 500'000;
constexpr std::size_t kDisplayMatrixBytes = 36;

struct ProbeInterrupt {
    std::int64_t deadlineUs;
    const QXProbeCancellationToken* token;
};

int probeInterrupt(void* opaque) {
    const auto* p = static_cast<const ProbeInterrupt*>(opaque);
    if (platform::clock::uptimeMicros() > p->deadlineUs) return 1;
    return p->token && p->token->isCancelled() ? 1 : 0;
}

constexpr int kProbeIoBufferBytes = 32 * 1024;

// The probe's file, read through a descriptor it checked.
int readFile(void* opaque, std::uint8_t* buffer, int length) {
    const int fd = *static_cast<const int*>(opaque);
    for (;;) {
        const ssize_t n = ::read(fd, buffer, static_cast<std::size_t>(length));
        if (n > 0) return static_cast<int>(n);
        if (n == 0) return AVERROR_EOF;
        if (errno != EINTR) return AVERROR(errno);
    }
}

std::int64_t seekFile(void* opaque, std::int64_t offset, int whence) {
    const int fd = *static_cast<const int*>(opaque);
    if (whence == AVSEEK_SIZE) {
        struct stat st {};
        return ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : AVERROR(errno);
    }
    const off_t at = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : static_cast<std::int64_t>(at);
}

struct IoCloser {
    void operator()(AVIOContext* pb) const {
        if (pb) av_freep(&pb->buffer);
        avio_context_free(&pb);
    }
};

struct InputCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};

}  // namespace

QXSize QXPlayerCore::probeDisplaySizeForURL(const platform::Url& url, const QXProbeCancellationToken* token) {
    if (token && token->isCancelled()) return {};
    if (!url.isFileURL()) return {};
    ProbeInterrupt interrupt{platform::clock::uptimeMicros() + kProbeDeadlineUs, token};
    // Without O_NONBLOCK opening a FIFO waits for a writer; only a regular
    // file goes on (for one O_NONBLOCK changes nothing).
    platform::UniqueFd fd(::open(url.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return {};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    int fdValue = fd.get();
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kProbeIoBufferBytes));
    if (!buffer) return {};
    std::unique_ptr<AVIOContext, IoCloser> io(
        avio_alloc_context(buffer, kProbeIoBufferBytes, 0, &fdValue, readFile, nullptr, seekFile));
    if (!io) {
        av_free(buffer);
        return {};
    }
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) return {};
    raw->pb = io.get();
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    raw->io_open = qx::refuseNestedOpen;
    raw->interrupt_callback.callback = probeInterrupt;
    raw->interrupt_callback.opaque = &interrupt;
    raw->probesize = kProbeSizeBytes;
    raw->max_analyze_duration = kProbeAnalyzeUs;
    // On failure avformat_open_input frees the context itself (never the custom I/O).
    if (avformat_open_input(&raw, url.path().c_str(), nullptr, nullptr) < 0) return {};
    // Declared after the I/O context: the format context closes first.
    std::unique_ptr<AVFormatContext, InputCloser> ctx(raw);
    if (avformat_find_stream_info(ctx.get(), nullptr) < 0) return {};
    if (token && token->isCancelled()) return {};
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        const AVStream* st = ctx->streams[i];
        const AVCodecParameters* par = st->codecpar;
        if (par->codec_type != AVMEDIA_TYPE_VIDEO || (st->disposition & AV_DISPOSITION_ATTACHED_PIC)) continue;
        if (par->width <= 0 || par->height <= 0) continue;
        const AVRational sar = st->sample_aspect_ratio.num >= 1 ? st->sample_aspect_ratio : par->sample_aspect_ratio;
        const double factor = sar.num >= 1 && sar.den >= 1 ? static_cast<double>(sar.num) / sar.den : 1.0;
        const double w = par->width * factor, h = par->height;
        const AVPacketSideData* sd =
            av_packet_side_data_get(par->coded_side_data, par->nb_coded_side_data, AV_PKT_DATA_DISPLAYMATRIX);
        if (sd && sd->size >= kDisplayMatrixBytes) {
            std::int32_t matrix[9];
            std::memcpy(matrix, sd->data, sizeof matrix);
            std::uint8_t cls[2] = {0, 0};
            if (qx::classifyDisplayMatrix(matrix, cls) && cls[0] % 2 == 1)
                return {h, w};
        }
        return {w, h};
    }
    return {};
}
