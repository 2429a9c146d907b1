#include "LibavDecompressionSession.hpp"

#include "platform/Log.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mem.h>
}

#include <algorithm>
#include <cstring>
#include <thread>

namespace platform {
namespace {

// Samples remembered while their pictures are in flight: far above any
// decoder's reorder depth plus its frame threads; older entries belong to
// samples whose pictures the decoder dropped.
constexpr std::size_t kMaxSubmittedSamples = 256;
// Pictures waiting for a callback; a decoder that produces more than this
// many pictures ahead of its callers is dropping its oldest.
constexpr std::size_t kMaxReadyPictures = 64;
constexpr int kMaxThreads = 16;
// Slice threads beyond four gain little on one picture.
constexpr int kMaxSliceThreads = 4;
constexpr AVRational kMicros = {1, 1000000};

const AVCodec* decoderFor(CMVideoCodecType type) {
    switch (type) {
        case kCMVideoCodecType_H264: return avcodec_find_decoder(AV_CODEC_ID_H264);
        case kCMVideoCodecType_HEVC: return avcodec_find_decoder(AV_CODEC_ID_HEVC);
        case kCMVideoCodecType_AV1: {
            // The native AV1 decoder needs a hardware accelerator; dav1d decodes in software.
            if (const AVCodec* c = avcodec_find_decoder_by_name("libdav1d")) return c;
            return nullptr;
        }
        case kCMVideoCodecType_VP9: return avcodec_find_decoder(AV_CODEC_ID_VP9);
        case kCMVideoCodecType_VP8: return avcodec_find_decoder(AV_CODEC_ID_VP8);
        case kCMVideoCodecType_MPEG2Video: return avcodec_find_decoder(AV_CODEC_ID_MPEG2VIDEO);
        case kCMVideoCodecType_MPEG4Video: return avcodec_find_decoder(AV_CODEC_ID_MPEG4);
        case kCMVideoCodecType_VC1: return avcodec_find_decoder(AV_CODEC_ID_VC1);
        case kCMVideoCodecType_AppleProRes422:
        case kCMVideoCodecType_AppleProRes422HQ:
        case kCMVideoCodecType_AppleProRes422LT:
        case kCMVideoCodecType_AppleProRes422Proxy:
        case kCMVideoCodecType_AppleProRes4444:
        case kCMVideoCodecType_AppleProRes4444XQ: return avcodec_find_decoder(AV_CODEC_ID_PRORES);
        default: return nullptr;
    }
}

// The decoder configuration of a description: its codec's configuration atom
// (for MPEG-4 part 2, the decoder-specific info inside 'esds').
std::optional<std::vector<std::uint8_t>> decoderConfig(const FormatDescription& fd) {
    switch (fd.codecType()) {
        case kCMVideoCodecType_H264:
            if (auto a = fd.atom("avcC")) return *a;
            return std::vector<std::uint8_t>{};
        case kCMVideoCodecType_HEVC:
            if (auto a = fd.atom("hvcC")) return *a;
            return std::vector<std::uint8_t>{};
        case kCMVideoCodecType_AV1:
            if (auto a = fd.atom("av1C")) return *a;
            return std::vector<std::uint8_t>{};
        case kCMVideoCodecType_MPEG4Video:
            if (auto a = fd.atom("esds")) return decoderSpecificInfoFromEsds(*a);
            return std::vector<std::uint8_t>{};
        default: return std::vector<std::uint8_t>{};
    }
}

bool startsWithStartCode(const std::vector<std::uint8_t>& b) {
    return (b.size() > 3 && b[0] == 0 && b[1] == 0 && b[2] == 1) ||
           (b.size() > 4 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1);
}

// The decoders log a damaged configuration record and carry on; we refuse it
// up front so the caller can fall back at set-up time.
bool configLooksValid(CMVideoCodecType type, const std::vector<std::uint8_t>& c) {
    if (c.empty() || startsWithStartCode(c)) return true;
    if (type == kCMVideoCodecType_H264) return c.size() >= 7 && c[0] == 1;
    if (type == kCMVideoCodecType_HEVC) return c.size() >= 23 && c[0] == 1;
    return true;
}

std::int64_t toMicros(const MediaTime& t) {
    std::int64_t us = t.microseconds();
    return us == INT64_MIN ? AV_NOPTS_VALUE : us;
}

MediaTime fromMicros(std::int64_t us) { return us == AV_NOPTS_VALUE ? MediaTime::invalid() : MediaTime::make(us, 1000000); }

}  // namespace

LibavDecompressionSession::LibavDecompressionSession(FormatDescriptionRef fd, std::vector<OSType> formats, int width,
                                                     int height, DecompressionOutputCallback cb)
    : format_(std::move(fd)), callback_(std::move(cb)), converter_(std::move(formats), width, height) {}

OSStatus LibavDecompressionSession::create(FormatDescriptionRef fd, const DecoderSpecification* settings,
                                           const PixelBufferAttributes* attrs, DecompressionOutputCallback callback,
                                           std::shared_ptr<DecompressionSession>* out) {
    if (!out) return kVTParameterErr;
    out->reset();
    if (!fd || !callback) return kVTParameterErr;
    const AVCodec* codec = decoderFor(fd->codecType());
    if (!codec) return kVTCouldNotFindVideoDecoderErr;
    auto config = decoderConfig(*fd);
    if (!config || !configLooksValid(fd->codecType(), *config)) return kVTVideoDecoderUnsupportedDataFormatErr;

    std::vector<OSType> formats;
    int outW = 0, outH = 0;
    if (attrs) {
        for (OSType f : attrs->pixelFormats)
            if (PixelBuffer::avPixelFormatForFormat(f) >= 0 && pixelFormatDescription(f)) formats.push_back(f);
        if (!attrs->pixelFormats.empty() && formats.empty()) return kVTPixelTransferNotSupportedErr;
        if (attrs->width > 0 && attrs->height > 0) {
            if (attrs->width > kMaxSurfaceDimension || attrs->height > kMaxSurfaceDimension) return kVTParameterErr;
            outW = attrs->width;
            outH = attrs->height;
        }
    }
    std::unique_ptr<LibavDecompressionSession> s(
        new (std::nothrow) LibavDecompressionSession(fd, std::move(formats), outW, outH, std::move(callback)));
    if (!s) return kVTAllocationFailedErr;
    s->pkt_ = av_packet_alloc();
    s->frame_ = av_frame_alloc();
    if (!s->pkt_ || !s->frame_) return kVTAllocationFailedErr;
    s->codec_ = codec;
    s->config_ = std::move(*config);
    s->singlePictures_ = settings && settings->singlePictures;
    const int threads = settings && settings->threadCount > 0 ? settings->threadCount
                                                              : static_cast<int>(std::thread::hardware_concurrency());
    s->threads_ = std::clamp(threads, 1, s->singlePictures_ ? kMaxSliceThreads : kMaxThreads);
    if (const OSStatus st = s->openContext(); st != noErr) return st;
    *out = std::move(s);
    return noErr;
}

OSStatus LibavDecompressionSession::openContext() {
    avcodec_free_context(&ctx_);
    referencesBroken_ = false;
    ctx_ = avcodec_alloc_context3(codec_);
    if (!ctx_) return kVTAllocationFailedErr;
    if (!config_.empty()) {
        ctx_->extradata = static_cast<std::uint8_t*>(av_mallocz(config_.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!ctx_->extradata) return kVTAllocationFailedErr;
        std::memcpy(ctx_->extradata, config_.data(), config_.size());
        ctx_->extradata_size = static_cast<int>(config_.size());
    }
    ctx_->width = format_->dimensions().width;
    ctx_->height = format_->dimensions().height;
    ctx_->pkt_timebase = kMicros;
    ctx_->flags |= AV_CODEC_FLAG_COPY_OPAQUE;
    ctx_->thread_count = threads_;
    ctx_->thread_type = singlePictures_ ? FF_THREAD_SLICE : FF_THREAD_FRAME;
    if (singlePictures_ && codec_->id == AV_CODEC_ID_HEVC && (codec_->capabilities & AV_CODEC_CAP_DR1)) {
        // An open-GOP key frame (CRA) lists references decoded before it: the
        // decoder makes a full-size grey picture for each (4 are common, about
        // 100 MiB at 4K 10-bit), though the key frame reads none of them.
        ctx_->opaque = this;
        ctx_->get_buffer2 = &LibavDecompressionSession::getBuffer;
    }
    if (avcodec_open2(ctx_, codec_, nullptr) < 0) return kVTVideoDecoderUnsupportedDataFormatErr;
    return noErr;
}

LibavDecompressionSession::~LibavDecompressionSession() { invalidate(); }

int LibavDecompressionSession::getBuffer(AVCodecContext* ctx, AVFrame* frame, int flags) {
    auto* self = static_cast<LibavDecompressionSession*>(ctx->opaque);
    if (!self || !self->sharingStandIns_ || !(flags & AV_GET_BUFFER_FLAG_REF) || self->referencePictures_++ == 0)
        return avcodec_default_get_buffer2(ctx, frame, flags);
    AVFrame* shared = self->standIn_;
    if (shared && shared->buf[0] &&
        (shared->width != frame->width || shared->height != frame->height || shared->format != frame->format))
        av_frame_unref(shared);
    if (!shared || !shared->buf[0]) {
        const int ret = avcodec_default_get_buffer2(ctx, frame, flags);
        if (ret < 0 || !shared || frame->extended_data != frame->data) return ret;
        if (av_frame_ref(shared, frame) < 0) av_frame_unref(shared);
        return ret;
    }
    for (int i = 0; i < AV_NUM_DATA_POINTERS; ++i) {
        frame->data[i] = shared->data[i];
        frame->linesize[i] = shared->linesize[i];
        if (shared->buf[i] && !(frame->buf[i] = av_buffer_ref(shared->buf[i]))) {
            for (int j = 0; j <= i; ++j) av_buffer_unref(&frame->buf[j]);
            return AVERROR(ENOMEM);
        }
    }
    frame->extended_data = frame->data;
    return 0;
}

void LibavDecompressionSession::invalidate() {
    invalid_ = true;
    av_frame_free(&standIn_);
    avcodec_free_context(&ctx_);
    av_packet_free(&pkt_);
    av_frame_free(&frame_);
    ready_.clear();
    submitted_.clear();
}

OSStatus LibavDecompressionSession::decodeFrame(const SampleBufferRef& sample, VTDecodeFrameFlags flags,
                                                void* refCon, VTDecodeInfoFlags* infoFlagsOut) {
    if (infoFlagsOut) *infoFlagsOut = 0;
    if (invalid_) return kVTInvalidSessionErr;
    if (!sample || !sample->dataBuffer() || sample->dataBuffer()->dataLength() == 0 ||
        sample->dataBuffer()->dataLength() > static_cast<std::size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE))
        return kVTParameterErr;

    const bool output = !(flags & kVTDecodeFrame_DoNotOutputFrame);
    const std::uint64_t seq = nextSeq_++;
    av_packet_unref(pkt_);
    // Not reference counted: libavcodec copies the bytes, so a block buffer
    // that only references the caller's memory is safe.
    pkt_->data = const_cast<std::uint8_t*>(sample->dataBuffer()->data());
    pkt_->size = static_cast<int>(sample->dataBuffer()->dataLength());
    pkt_->pts = toMicros(sample->presentationTimeStamp());
    pkt_->dts = toMicros(sample->decodeTimeStamp());
    pkt_->duration = std::max<std::int64_t>(0, toMicros(sample->duration()) == AV_NOPTS_VALUE ? 0 : toMicros(sample->duration()));
    pkt_->opaque = reinterpret_cast<void*>(static_cast<std::uintptr_t>(seq));
    submitted_[seq] = Submitted{refCon, output, sample->presentationTimeStamp(), sample->duration()};
    while (submitted_.size() > kMaxSubmittedSamples) submitted_.erase(submitted_.begin());

    sharingStandIns_ = singlePictures_ && startOfRun_ && ctx_->get_buffer2 == &LibavDecompressionSession::getBuffer;
    referencePictures_ = 0;
    if (sharingStandIns_ && !standIn_) standIn_ = av_frame_alloc();
    int ret = avcodec_send_packet(ctx_, pkt_);
    if (ret == AVERROR(EAGAIN)) {
        receivePictures(false);
        referencePictures_ = 0;
        ret = avcodec_send_packet(ctx_, pkt_);
    }
    // The pictures that share it hold it now.
    sharingStandIns_ = false;
    if (standIn_) av_frame_unref(standIn_);
    pkt_->data = nullptr;
    pkt_->size = 0;
    if (ret < 0) {
        submitted_.erase(seq);
        return ret == AVERROR(ENOMEM) ? kVTAllocationFailedErr : kVTVideoDecoderBadDataErr;
    }
    receivePictures(false);
    // A single picture comes out of the first packet after a flush (the key
    // frame a thumbnail starts from): the decoder is drained rather than fed
    // the pictures after it for reordering, and starts afresh.
    if (singlePictures_ && startOfRun_ && output) {
        if (ready_.empty() && avcodec_send_packet(ctx_, nullptr) >= 0) {
            receivePictures(true);
            restartAfterSinglePicture();
        } else {
            startOfRun_ = false;
        }
    }

    if (!output) {
        callback_(refCon, noErr, kVTDecodeInfo_FrameDropped, nullptr, sample->presentationTimeStamp(),
                  sample->duration());
        return noErr;
    }
    if (!ready_.empty()) {
        Ready r = std::move(ready_.front());
        ready_.pop_front();
        emit(std::move(r));
    } else {
        callback_(refCon, noErr, kVTDecodeInfo_FrameDropped, nullptr, sample->presentationTimeStamp(),
                  sample->duration());
    }
    return noErr;
}

void LibavDecompressionSession::restartAfterSinglePicture() {
    // A decoder keeps every picture it ever held in its pool until it
    // closes: at 4K a key frame with references to stand in for holds about
    // 160 MiB. Waiting for the next single picture, it holds none.
    if (ready_.empty()) {
        avcodec_flush_buffers(ctx_);
        return;
    }
    if (openContext() != noErr) {
        platform::log::printf("[VTStandIn] the decoder does not open again after a single picture");
        invalid_ = true;
    }
}

void LibavDecompressionSession::receivePictures(bool draining) {
    for (;;) {
        int ret = avcodec_receive_frame(ctx_, frame_);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return;
        if (ret < 0) {
            // A picture failed to decode: report it in its place.
            referencesBroken_ = true;
            ready_.push_back(Ready{nullptr, kVTVideoDecoderBadDataErr, nullptr, MediaTime::invalid(), MediaTime::invalid()});
            if (!draining) return;
            continue;
        }
        // As a hardware decoder does, the session conceals nothing: a picture
        // with damage, or one after it that is not a key frame (its references
        // are no longer what was coded), fails instead of showing.
        const bool keyPicture = (frame_->flags & AV_FRAME_FLAG_KEY) != 0;
        if (keyPicture) referencesBroken_ = false;
        if (frame_->decode_error_flags != 0 || (frame_->flags & AV_FRAME_FLAG_CORRUPT)) referencesBroken_ = true;
        if (referencesBroken_) {
            const auto failed = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(frame_->opaque));
            void* refCon = nullptr;
            bool wanted = true;
            if (auto it = submitted_.find(failed); it != submitted_.end()) {
                refCon = it->second.refCon;
                wanted = it->second.output;
                submitted_.erase(it);
            }
            av_frame_unref(frame_);
            if (wanted)
                ready_.push_back(Ready{refCon, kVTVideoDecoderBadDataErr, nullptr, MediaTime::invalid(), MediaTime::invalid()});
            continue;
        }
        const auto seq = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(frame_->opaque));
        Submitted info;
        if (auto it = submitted_.find(seq); it != submitted_.end()) {
            info = it->second;
            submitted_.erase(it);
        }
        if (!info.output) {
            av_frame_unref(frame_);
            continue;
        }
        std::int64_t ptsUs = frame_->pts != AV_NOPTS_VALUE ? frame_->pts : frame_->best_effort_timestamp;
        Ready r{info.refCon, noErr, nullptr, fromMicros(ptsUs), info.duration};
        if (!r.pts.isValid()) r.pts = info.pts;
        const bool deinterlace = fieldMode_ == kVTDecompressionProperty_FieldMode_DeinterlaceFields &&
                                 deinterlaceMode_ == kVTDecompressionProperty_DeinterlaceMode_VerticalFilter;
        CVReturn st = converter_.convert(frame_, &r.image, deinterlace);
        av_frame_unref(frame_);
        if (st != kCVReturnSuccess) {
            r.status = st == kCVReturnAllocationFailed || st == kCVReturnPoolAllocationFailed ? kVTAllocationFailedErr
                                                                                               : kVTPixelTransferNotSupportedErr;
            r.image.reset();
        }
        ready_.push_back(std::move(r));
        if (ready_.size() > kMaxReadyPictures) {
            log::debug("[VTStandIn] dropping a picture nobody asked for (%zu waiting)", ready_.size());
            ready_.pop_front();
        }
    }
}

void LibavDecompressionSession::emit(Ready r) {
    callback_(r.refCon, r.status, 0, std::move(r.image), r.pts, r.duration);
}

OSStatus LibavDecompressionSession::finishDelayedFrames() {
    if (invalid_) return kVTInvalidSessionErr;
    if (avcodec_send_packet(ctx_, nullptr) >= 0) receivePictures(true);
    while (!ready_.empty()) {
        Ready r = std::move(ready_.front());
        ready_.pop_front();
        emit(std::move(r));
    }
    // Back to accepting samples (from the next key frame on).
    avcodec_flush_buffers(ctx_);
    submitted_.clear();
    startOfRun_ = true;
    referencesBroken_ = false;
    return noErr;
}

OSStatus LibavDecompressionSession::discardDelayedFrames() {
    if (invalid_) return kVTInvalidSessionErr;
    avcodec_flush_buffers(ctx_);
    ready_.clear();
    submitted_.clear();
    startOfRun_ = true;
    referencesBroken_ = false;
    return noErr;
}

OSStatus LibavDecompressionSession::waitForAsynchronousFrames() {
    return invalid_ ? kVTInvalidSessionErr : noErr;
}

bool LibavDecompressionSession::canAcceptFormatDescription(const FormatDescriptionRef& fd) const {
    if (invalid_ || !fd || fd->codecType() != format_->codecType()) return false;
    return decoderConfig(*fd) == decoderConfig(*format_);
}

OSStatus LibavDecompressionSession::setProperty(const std::string& key, const SessionPropertyValue& value) {
    if (invalid_) return kVTInvalidSessionErr;
    auto* s = std::get_if<std::string>(&value);
    if (key == kVTDecompressionPropertyKey_FieldMode && s) {
        fieldMode_ = *s;
        return noErr;
    }
    if (key == kVTDecompressionPropertyKey_DeinterlaceMode && s) {
        deinterlaceMode_ = *s;
        return noErr;
    }
    return kVTPropertyNotSupportedErr;
}

OSStatus LibavDecompressionSession::copyProperty(const std::string& key, SessionPropertyValue* out) const {
    if (invalid_) return kVTInvalidSessionErr;
    if (!out) return kVTParameterErr;
    if (key == kVTDecompressionPropertyKey_UsingHardwareAcceleratedVideoDecoder) {
        // libavcodec decodes on the processor: the caller's hardware-only
        // paths (warm-up marks, the first-frame race) must not run for it,
        // and the media information names it apart from the hardware decoder.
        *out = false;
        return noErr;
    }
    if (key == kDecompressionPropertyKey_PresentationOrderOutput) {
        *out = true;  // libavcodec reorders
        return noErr;
    }
    if (key == kVTDecompressionPropertyKey_FieldMode && !fieldMode_.empty()) {
        *out = fieldMode_;
        return noErr;
    }
    if (key == kVTDecompressionPropertyKey_DeinterlaceMode && !deinterlaceMode_.empty()) {
        *out = deinterlaceMode_;
        return noErr;
    }
    return kVTPropertyNotSupportedErr;
}

}  // namespace platform
