// QXCaptionAudioReader: reading one window. Each window seeks afresh one
// second early, decodes the chosen stream and places every continuous stretch
// by the time of its first frame, so damage, gaps and jumps cost only the
// stretch they cover.
#include "caption-readers/QXCaptionAudioReaderState.hpp"

#include "caption-readers/QXCaptionAudioWindow.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>

struct QXCaptionAudioReader::State::WindowRead {
    WindowRead(double start, double duration) : window(start, duration) {}
    qx::QXCaptionAudioWindow window;
    double preroll = 0;    // P: where the decoding starts
    double tolerance = 0;  // T: larger differences between frames are jumps
    bool done = false;     // a frame or packet beyond the window was met
    int invalidFrames = 0;
    int untimedFrames = 0;
    double untimedSeconds = 0;  // U
};

namespace {

// Whether a decoder's error says its input was damaged. Decoders answer
// damage with AVERROR_INVALIDDATA, but not all of them: the AC-3 decoder lets
// its header parser's own codes out when a packet carries damaged bytes after
// a valid frame. Everything but the API's flow codes, exhausted memory and an
// abort is taken as damage, so a damaged stretch costs that stretch only.
bool isDataError(int code) {
    return code < 0 && code != AVERROR(EAGAIN) && code != AVERROR_EOF && code != AVERROR(ENOMEM) &&
           code != AVERROR(EINVAL) && code != AVERROR_EXIT;
}

}  // namespace

double QXCaptionAudioReader::State::secondsOf(std::int64_t ts) const {
    return (static_cast<double>(av_rescale_q(ts, tb, AV_TIME_BASE_Q)) - static_cast<double>(originUs)) / 1e6;
}

std::optional<std::vector<std::int16_t>> QXCaptionAudioReader::State::readWindowLocked(double start, double duration) {
    AVFormatContext* ctx = input.context();
    WindowRead read(start, duration);
    qx::QXCaptionAudioWindow& w = read.window;
    read.preroll = std::max(start - kPrerollSeconds, 0.0);

    std::int64_t seekUs = 0;
    if (__builtin_add_overflow(static_cast<std::int64_t>(read.preroll * 1e6), originUs, &seekUs)) {
        recordError(AVERROR(EINVAL));
        return std::nullopt;
    }
    int r = av_seek_frame(ctx, stream, av_rescale_q(seekUs, AV_TIME_BASE_Q, tb), AVSEEK_FLAG_BACKWARD);
    if (r < 0)
        r = avformat_seek_file(ctx, -1, std::numeric_limits<std::int64_t>::min(), seekUs,
                               std::numeric_limits<std::int64_t>::max(), 0);
    if (r < 0) {
        recordError(r);
        return std::nullopt;
    }
    input.clearIoError();
    avcodec_flush_buffers(dec);
    resampler.drop();
    read.tolerance = std::max(av_q2d(tb) + 0.000001, 0.002);

    const auto lose = [&](double d, double e) REQUIRES(mtx) {
        w.accountLoss(d, e);
        resampler.drop();
    };

    bool atEof = false;
    int invalidReads = 0;
    while (!read.done) {
        if (gate.interrupted()) return std::nullopt;
        r = av_read_frame(ctx, pkt);
        if (const int io = input.pendingIoError()) {
            av_packet_unref(pkt);
            recordError(io);
            return std::nullopt;
        }
        const bool drain = r == AVERROR_EOF;
        if (r == AVERROR_INVALIDDATA) {
            if (++invalidReads > kMaxInvalidReads) {
                recordError(AVERROR_INVALIDDATA);
                return std::nullopt;
            }
            w.touched = true;
            w.discontinuity = true;
            w.expected = -1;
            w.nextOutput = -1;
            resampler.drop();
            continue;
        }
        if (r < 0 && !drain) {
            recordError(r);
            return std::nullopt;
        }
        invalidReads = 0;
        if (!drain && pkt->stream_index != stream) {
            av_packet_unref(pkt);
            continue;
        }

        double t = std::numeric_limits<double>::quiet_NaN(), e = 0;
        if (!drain) {
            const std::int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
            if (ts != AV_NOPTS_VALUE) t = secondsOf(ts);
            else if (w.expected >= 0) t = w.expected;
            if (pkt->duration > 0) e = static_cast<double>(pkt->duration) * av_q2d(tb);
            if (pkt->flags & AV_PKT_FLAG_CORRUPT) {
                av_packet_unref(pkt);
                if (t > w.end() + kEndSlackSeconds) break;
                lose(t, e);
                continue;
            }
        }

        atEof = drain;
        r = avcodec_send_packet(dec, drain ? nullptr : pkt);
        if (r == AVERROR(EAGAIN)) {
            const int got = receiveLocked(read);
            if (got < 0) {
                av_packet_unref(pkt);
                recordError(got);
                return std::nullopt;
            }
            if (read.done) {
                av_packet_unref(pkt);
                break;
            }
            r = avcodec_send_packet(dec, drain ? nullptr : pkt);
        }
        av_packet_unref(pkt);
        if (!drain && isDataError(r)) {
            lose(t, e);
        } else if (r < 0 && !(drain && r == AVERROR_EOF)) {
            recordError(r);
            return std::nullopt;
        }
        const int got = receiveLocked(read);
        if (got < 0) {
            recordError(got);
            return std::nullopt;
        }
        if (drain) break;
    }

    // What the converter still holds follows the last placed sample.
    if (w.nextOutput >= 0 && resampler.active()) {
        const int n = resampler.flush();
        if (n < 0) {
            recordError(n);
            return std::nullopt;
        }
        w.place(resampler.samples(), n, w.indexOf(w.nextOutput));
    }

    if (gate.aborted()) return std::nullopt;
    if (w.unresolvedLoss()) {
        recordError(AVERROR_INVALIDDATA);
        return std::nullopt;
    }
    if (w.wrote()) return w.take(atEof);
    if (!w.touched) return std::vector<std::int16_t>{};  // the window lies outside the audio
    recordError(AVERROR_INVALIDDATA);
    return std::nullopt;
}

int QXCaptionAudioReader::State::receiveLocked(WindowRead& read) {
    if (gate.interrupted()) return AVERROR_EXIT;
    qx::QXCaptionAudioWindow& w = read.window;
    for (;;) {
        const int r = avcodec_receive_frame(dec, frame);
        if (isDataError(r)) {
            w.touched = true;
            w.discontinuity = true;
            w.expected = -1;
            w.nextOutput = -1;
            resampler.drop();
            if (++read.invalidFrames >= kMaxInvalidFrames) return AVERROR_INVALIDDATA;
            continue;
        }
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
        if (r < 0) return r;
        read.invalidFrames = 0;
        const int taken = takeFrameLocked(read);
        av_frame_unref(frame);
        if (taken < 0) return taken;
        if (read.done) return 0;
        if (gate.interrupted()) return AVERROR_EXIT;
    }
}

// Places one decoded frame (or accounts it as lost); sets `done` once frames
// lie beyond the window.
int QXCaptionAudioReader::State::takeFrameLocked(WindowRead& read) {
    qx::QXCaptionAudioWindow& w = read.window;
    const double b = frame->sample_rate >= 1 ? static_cast<double>(frame->nb_samples) / frame->sample_rate : 0;
    double d;
    if (frame->best_effort_timestamp != AV_NOPTS_VALUE) {
        d = secondsOf(frame->best_effort_timestamp);
        w.discontinuity = false;
        read.untimedSeconds = 0;
        read.untimedFrames = 0;
    } else if (w.discontinuity) {
        // After a loss of unknown length an untimed frame has no place.
        read.untimedSeconds += std::max(b, 0.0);
        ++read.untimedFrames;
        if (read.untimedSeconds >= w.duration() || read.untimedFrames > kMaxUntimedFrames)
            return AVERROR_INVALIDDATA;
        return 0;
    } else {
        d = w.expected >= 0 ? w.expected : read.preroll;
    }
    if (d > w.end() + kEndSlackSeconds) {
        read.done = true;
        return 0;
    }
    if ((frame->flags & AV_FRAME_FLAG_CORRUPT) || frame->decode_error_flags) {
        w.accountLoss(d, b);
        resampler.drop();
        return 0;
    }
    const bool continues = w.expected >= 0 && std::fabs(d - w.expected) <= read.tolerance;
    if (w.expected >= 0 && !continues) {
        // A jump: what the converter holds belongs to the stretch before it.
        resampler.drop();
        w.nextOutput = -1;
    }
    w.expected = d + b;
    int r = resampler.prepare(frame);
    if (r < 0) return r;
    const double heldBack = static_cast<double>(resampler.delaySamples()) / qx::QXCaptionAudioWindow::kRate;
    // A frame that continues the last one continues its output exactly where
    // the converter left off. Containers with coarse clocks (millisecond
    // ticks in Matroska, FLV, ASF) round every frame's time, and placing each
    // by its own rounded time would tear the stream by a few samples at every
    // frame; the first frame of a stretch fixes where the stretch sits.
    const double first = continues && w.nextOutput >= 0 ? w.nextOutput : d - heldBack;
    r = resampler.convert(frame);
    if (r < 0) return r;
    if (r > 0) {
        w.place(resampler.samples(), r, w.indexOf(first));
        w.nextOutput = first + static_cast<double>(r) / qx::QXCaptionAudioWindow::kRate;
    }
    return 0;
}
