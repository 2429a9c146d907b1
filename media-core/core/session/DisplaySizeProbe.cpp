// The display-size probe: a private libavformat open (no engine I/O, no
// repairs) with a 3 s deadline and the caller's cancellation token, for a
// preview that sizes its view before playback. Any thread; touches no core.
#include "BrimloPlayerZovudArod/QXPlayerCore.hpp"

#include "demux/DisplayMatrix.hpp"
#include "platform/Clock.hpp"

#include <cstring>
#include <memory>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/display.h>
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

struct InputCloser {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};

}  // namespace

QXSize QXPlayerCore::probeDisplaySizeForURL(const platform::Url& url, const QXProbeCancellationToken* token) {
    if (token && token->isCancelled()) return {};
    if (!url.isFileURL()) return {};
    ProbeInterrupt interrupt{platform::clock::uptimeMicros() + kProbeDeadlineUs, token};
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) return {};
    raw->interrupt_callback.callback = probeInterrupt;
    raw->interrupt_callback.opaque = &interrupt;
    raw->probesize = kProbeSizeBytes;
    raw->max_analyze_duration = kProbeAnalyzeUs;
    // On failure avformat_open_input frees the context itself.
    if (avformat_open_input(&raw, url.path().c_str(), nullptr, nullptr) < 0) return {};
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
