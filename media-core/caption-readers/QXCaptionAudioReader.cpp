// QXCaptionAudioReader: the public calls and the open of the private input.
#include "caption-readers/QXCaptionAudioReaderState.hpp"

#include "caption-readers/QXCaptionIoThrottle.hpp"
#include "decode/AudioDownmixPolicy.hpp"
#include "platform/Log.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

#include <cerrno>
#include <cmath>
#include <limits>

// Passes the public calls on to a private State and opens the file, its audio stream and the
// decoder. Opening and reading hold the state's mutex for the whole call, clear the last error,
// install the caller's pause callback for that call and make sure the input is open before any
// window is read. The small getters and setters work on atomics without that mutex, and abort()
// goes straight to the gate.
QXCaptionAudioReader::QXCaptionAudioReader(std::string path, std::int32_t audioStreamIndex)
    : d_(std::make_unique<State>(std::move(path), audioStreamIndex)) {}

// Defaulted here, where State is a complete type, because unique_ptr needs that to destroy it.
QXCaptionAudioReader::~QXCaptionAudioReader() = default;

// Stores only the atomic. The time arithmetic of a read uses the separate originUs, so this store
// alone does not shift a window being read.
void QXCaptionAudioReader::setTimelineOriginUs(std::int64_t originUs) { d_->timelineOriginUs.store(originUs); }
std::int64_t QXCaptionAudioReader::timelineOriginUs() const { return d_->timelineOriginUs.load(); }
std::optional<platform::Error> QXCaptionAudioReader::lastError() const { return d_->lastError.get(); }
bool QXCaptionAudioReader::remoteVolume() const { return d_->remote.load(); }
std::int64_t QXCaptionAudioReader::fileSize() const { return d_->fileSize.load(); }
// The input's byte count is an atomic any thread may read.
std::int64_t QXCaptionAudioReader::bytesRead() const NO_THREAD_SAFETY_ANALYSIS { return d_->input.bytesRead(); }
std::uint32_t QXCaptionAudioReader::qxLogId() const { return d_->logId.load(); }
void QXCaptionAudioReader::setQxLogId(std::uint32_t logId) { d_->logId.store(logId); }
// Must not take the mutex: a read holds it until it returns, so a locked abort would arrive too
// late. The read loop polls the gate instead.
void QXCaptionAudioReader::abort() { d_->gate.abort(); }

bool QXCaptionAudioReader::openWithShouldPause(ShouldPause shouldPause) {
    platform::MutexLock lock(d_->mtx);
    d_->lastError.clear();
    // Declared after the lock, so it is destroyed first and the callback is gone before another
    // call can enter.
    qx::QXCaptionPauseGate::Scope pause(d_->gate, std::move(shouldPause));
    qx::QXCaptionIoThrottle throttle;
    return d_->ensureOpenLocked();
}

std::optional<std::vector<std::int16_t>> QXCaptionAudioReader::readMonoPCMFromSeconds(double start, double duration,
                                                                                      ShouldPause shouldPause) {
    platform::MutexLock lock(d_->mtx);
    d_->lastError.clear();
    // Finiteness is tested first because NaN passes every comparison that follows. Refusing here
    // also keeps bad arguments from opening the file.
    if (!std::isfinite(start) || start < 0 || !std::isfinite(duration) || duration <= 0 ||
        duration > kMaxWindowSeconds || start + duration > State::kMaxWindowEndSeconds) {
        d_->recordError(AVERROR(EINVAL));
        return std::nullopt;
    }
    qx::QXCaptionPauseGate::Scope pause(d_->gate, std::move(shouldPause));
    qx::QXCaptionIoThrottle throttle;
    if (!d_->ensureOpenLocked()) return std::nullopt;
    return d_->readWindowLocked(start, duration);
}

// Returns 0 or a negative error code. A failure leaves what was already allocated in the members,
// for teardown() to release.
int QXCaptionAudioReader::State::openLocked() {
    int r = input.openFile(path);
    if (r < 0) return r;
    // Stored before the format is opened, so both values are available even when that fails.
    remote.store(input.remote());
    fileSize.store(input.fileSize());

    r = input.openFormat(path);
    if (r < 0) {
        platform::log::debugCore(logId.load(), "[Captions] 音频读取器 open 失败 ret=%d", r);
        return r;
    }
    AVFormatContext* ctx = input.context();
    // Set before avformat_find_stream_info, which reads these limits.
    ctx->probesize = kProbeBytes;
    ctx->max_analyze_duration = kAnalyzeMicros;
    r = gate.interrupted() ? AVERROR_EXIT : avformat_find_stream_info(ctx, nullptr);
    // A read error takes precedence over the probe's own result, which may hide it. End of file
    // and invalid data are tolerated below, since the streams found so far may suffice.
    if (const int io = input.pendingIoError()) return io;
    if (r < 0 && r != AVERROR_EOF && r != AVERROR_INVALIDDATA) return r;

    int si = -1;
    // The range is checked before streams[] is indexed. A negative, out-of-range or non-audio
    // index falls back to the best audio stream.
    if (wantStream >= 0 && static_cast<unsigned>(wantStream) < ctx->nb_streams &&
        ctx->streams[wantStream]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
        si = wantStream;
    else
        si = av_find_best_stream(ctx, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (si < 0) {
        platform::log::debugCore(logId.load(), "[Captions] 无音频流");
        return si;
    }
    const AVCodecParameters* par = ctx->streams[si]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    // The captions job shows the person the text of this code: "decoder not
    // found" says what is wrong, where the out-of-memory code would not.
    if (!codec) return AVERROR_DECODER_NOT_FOUND;
    dec = avcodec_alloc_context3(codec);
    if (!dec) return AVERROR(ENOMEM);
    r = avcodec_parameters_to_context(dec, par);
    if (r < 0) return r;
    AVDictionary* options = nullptr;
    // Speech must keep its level: no dynamic range compression.
    if (qx::decoderHasDrcOption(par->codec_id)) av_dict_set(&options, "drc_scale", "0", 0);
    r = avcodec_open2(dec, codec, &options);
    // avcodec_open2 leaves unused options in the dictionary, so it is freed before the result is
    // checked.
    av_dict_free(&options);
    if (r < 0) return r;
    r = selectStreamLocked(ctx, si);
    if (r < 0) return r;

    frame = av_frame_alloc();
    pkt = av_packet_alloc();
    if (!frame || !pkt) return AVERROR(ENOMEM);
    stream = si;
    platform::log::debugCore(logId.load(), "[Captions] 音频读取器就绪：流#%d %s %dch %dHz origin=%.3fs", si,
                             codec->name, dec->ch_layout.nb_channels, dec->sample_rate,
                             static_cast<double>(originUs) / 1e6);
    return 0;
}

// The FFmpeg free calls accept null and null the pointers, so this works after a partial open and
// when repeated.
void QXCaptionAudioReader::State::teardown() {
    resampler.drop();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&dec);
    input.close();
    stream = -1;
    tb = AVRational{1, 1};
}
