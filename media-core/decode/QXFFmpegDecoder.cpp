#include "decode/QXFFmpegDecoder.hpp"

#include "decode/Av1FrameBudget.hpp"
#include "decode/QXDirectPicturePool.hpp"
#include "decode/RpuErrorLog.hpp"
#include "io/DoviConfigRecord.hpp"

#include "platform/Bundle.hpp"
#include "platform/Clock.hpp"
#include "platform/Env.hpp"
#include "platform/Log.hpp"

#include <dav1d/dav1d.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dovi_meta.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

using namespace platform;
using namespace qx;

namespace {

bool debugOn() { return log::debugEnabled(); }

// The AVPixelFormat a stream decodes to, as the open context or the
// parameters say (yuv420p when neither does).
int sourceFormatOf(const AVCodecContext* ctx, const AVCodecParameters* par) {
    if (ctx && ctx->sw_pix_fmt >= 0) return ctx->sw_pix_fmt;
    if (par && par->format >= 0) return par->format;
    return AV_PIX_FMT_YUV420P;
}

bool startsWithYuvj(const AVPixFmtDescriptor* d) { return d && d->name && std::strncmp(d->name, "yuvj", 4) == 0; }

// Codecs whose frame threading adds a picture of delay even at low delay:
// they decode with slice threads instead.
bool prefersSliceThreadsForLowDelay(AVCodecID id) {
    switch (id) {
        case AV_CODEC_ID_MPEG1VIDEO:
        case AV_CODEC_ID_MPEG2VIDEO:
        case AV_CODEC_ID_MPEG4:
        case AV_CODEC_ID_VC1:
        case AV_CODEC_ID_WMV3:
        case AV_CODEC_ID_WMV3IMAGE:
        case AV_CODEC_ID_VC1IMAGE: return true;
        default: return false;
    }
}

// High bit depth for the AV1 budget: unknown depth counts as high.
bool budgetHighBitDepth(const AVCodecParameters* par) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(par->format));
    int depth = 0;
    if (d && d->nb_components > 0) depth = d->comp[0].depth;
    else depth = par->bits_per_raw_sample;
    return depth == 0 || depth > 8;
}

}  // namespace

QXFFmpegDecoder::QXFFmpegDecoder() = default;

QXFFmpegDecoder::~QXFFmpegDecoder() { shutdown(); }

std::int64_t QXFFmpegDecoder::toMicros(std::int64_t ts) const {
    return av_rescale_q(ts, AVRational{static_cast<int>(tbNum_), static_cast<int>(tbDen_)}, AVRational{1, 1000000});
}

int QXFFmpegDecoder::setupWithCodecParameters(const AVCodecParameters* par, std::int64_t tbNum, std::int64_t tbDen) {
    shutdown();
    eofFlushed_ = false;
    synthNextPtsUs_ = 0;
    skipModeOn_ = false;
    av1FrameDelay_ = 0;
    av1Seq_ = Av1SequenceHeader{};
    av1SkipArmed_ = false;
    av1KeySelfChecked_ = false;
    av1DroppedFrames_.store(0);
    catchUpTargetUs_.store(-1);
    if (!par) return kQXFFmpegDecoderNoDecoder;

    // Time bases that do not fit an AVRational are treated like missing ones.
    tbNum_ = tbNum < 2 || tbNum > INT_MAX ? 1 : tbNum;
    tbDen_ = tbDen < 2 || tbDen > INT_MAX ? 1 : tbDen;
    width_ = par->width;
    height_ = par->height;
    streamColorPrimaries_ = par->color_primaries;
    streamColorTrc_ = par->color_trc;
    streamColorSpace_ = par->color_space;

    const bool av1 = par->codec_id == AV_CODEC_ID_AV1;
    // Dolby Vision profile 10 without an enhancement layer: each picture's
    // metadata is read from the picture itself on the direct path.
    if (av1) {
        const auto dovi = doviConfigRecord(par);
        if (dovi && dovi->dv_profile == 10 && dovi->el_present_flag == 0)
            pictureDoviParser_ = std::make_unique<DoviParser>(10, dovi->dv_bl_signal_compatibility_id,
                                                              dovi->dv_md_compression);
    }
    const AVCodec* codec = av1 ? avcodec_find_decoder_by_name("libdav1d") : nullptr;
    if (!codec) codec = avcodec_find_decoder(par->codec_id);
    if (!codec) return kQXFFmpegDecoderNoDecoder;
    ctx_ = avcodec_alloc_context3(codec);
    if (!ctx_) return kQXFFmpegDecoderContextAllocFailed;
    if (avcodec_parameters_to_context(ctx_, par) < 0) return kQXFFmpegDecoderParametersFailed;
    ctx_->pkt_timebase = AVRational{static_cast<int>(tbNum_), static_cast<int>(tbDen_)};

    ctx_->thread_count = singleFrameMode ? 4 : 0;
    ctx_->thread_type = singleFrameMode ? FF_THREAD_SLICE : (FF_THREAD_FRAME | FF_THREAD_SLICE);
    if (env::present("QX_SW_THREADS"))
        ctx_->thread_count = static_cast<int>(env::integer("QX_SW_THREADS", 0, 0, kMaxThreadOverride));

    bool lowDelay = true;
    int grantedDelay = 0;
    if (av1 && !singleFrameMode && !previewMode && par->width >= 1 && par->height >= 1) {
        const std::int64_t contextBytes = av1FrameContextBytes(par->width, par->height, budgetHighBitDepth(par));
        const int extra = av1ClaimExtraFrameContexts(&av1ClaimBytes_, contextBytes, av1MemoryWallBytes());
        if (extra > 0) {
            lowDelay = false;
            grantedDelay = 1 + extra;
        }
    } else if (av1) {
        av1ReturnClaim(&av1ClaimBytes_);
    }
    if (env::present("QX_SW_LOWDELAY")) lowDelay = env::integer("QX_SW_LOWDELAY", 1, INT_MIN, INT_MAX) != 0;
    if (av1) {
        if (!lowDelay && grantedDelay > 0) {
            if (av_opt_set_int(ctx_->priv_data, "max_frame_delay", grantedDelay, 0) < 0) {
                av1ReturnClaim(&av1ClaimBytes_);
                lowDelay = true;
                grantedDelay = 0;
            }
        } else {
            av1ReturnClaim(&av1ClaimBytes_);
            grantedDelay = 0;
        }
        av1FrameDelay_ = lowDelay ? 1 : (grantedDelay > 0 ? grantedDelay : -1);
        if (debugOn() && !singleFrameMode) {
            const std::int64_t perContext = av1FrameContextBytes(par->width, par->height, budgetHighBitDepth(par));
            log::debugCore(qxLogId_, "[SW] AV1 帧延迟=%d（-1=dav1d auto · 每上下文 %lldMB · 本槽认领 %lldMB · 进程已占 %lldMB / 墙 %lldMB · %dx%d %s）",
                           av1FrameDelay_, static_cast<long long>(perContext >> 20),
                           static_cast<long long>(av1ClaimBytes_ >> 20), static_cast<long long>(av1ClaimedBytes() >> 20),
                           static_cast<long long>(av1MemoryWallBytes() >> 20), par->width, par->height,
                           budgetHighBitDepth(par) ? "10bit" : "8bit");
        }
    }
    armAv1CatchUpSkip(par);
    if (av1) {
        const bool hinted = outputWidthHint >= 2 && outputHeightHint >= 2;
        if ((!hinted && planarOutputEnabled) || (hinted && pictureDoviParser_)) {
            decideRange(par, sourceFormatOf(nullptr, par));
            const int delay = lowDelay ? 1 : std::max(grantedDelay, 0);
            const bool scaled = hinted && pictureDoviParser_;
            const int rc = setupDav1d(par, delay, scaled);
            if (rc == 0) {
                avcodec_free_context(&ctx_);
                is10Bit_ = budgetHighBitDepth(par);
                if (scaled) swsSrcFmt_ = -1;
                if (debugOn())
                    log::debugCore(qxLogId_, "[SW] AV1 dav1d 直出（%s）", scaled ? "scaled" : "zero-copy");
                return 0;
            }
            if (debugOn()) log::debugCore(qxLogId_, "[SW] AV1 dav1d 直出不可用，回落 avcodec+swscale");
        }
    }
    if (pictureDoviParser_) {
        // Picture metadata exists only on the direct path: here every packet
        // may be judged for catch-up again.
        pictureDoviParser_.reset();
        armAv1CatchUpSkip(par);
    }
    if (lowDelay) {
        if (singleFrameMode || !prefersSliceThreadsForLowDelay(par->codec_id)) ctx_->flags |= AV_CODEC_FLAG_LOW_DELAY;
        else ctx_->thread_type = FF_THREAD_SLICE;
    }
    if (avcodec_open2(ctx_, codec, nullptr) < 0) return kQXFFmpegDecoderOpenFailed;
    frame_ = av_frame_alloc();
    if (!frame_) return kQXFFmpegDecoderFrameAllocFailed;

    const int srcFmt = sourceFormatOf(ctx_, par);
    decideRange(par, srcFmt);
    if (rebuildPool(width_, height_, srcFmt) != 0) return kQXFFmpegDecoderPoolFailed;
    return 0;
}

void QXFFmpegDecoder::decideRange(const AVCodecParameters* par, int avPixelFormat) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(avPixelFormat));
    const bool declared = par->color_range != AVCOL_RANGE_UNSPECIFIED;
    if (par->color_range == AVCOL_RANGE_JPEG) {
        fullRange_ = true;
        rangeAuthoritative_ = true;
    } else if (d) {
        fullRange_ = startsWithYuvj(d);
        rangeAuthoritative_ = declared || startsWithYuvj(d);
    } else {
        fullRange_ = false;
        rangeAuthoritative_ = declared;
    }
}

void QXFFmpegDecoder::applySkipMode(bool on) {
    if (!ctx_ || on == skipModeOn_) return;
    skipModeOn_ = on;
    ctx_->skip_frame = on ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
}

QXDecodedVideoOutput QXFFmpegDecoder::decodePacketOutput(const AVPacket* packet) {
    // New extradata may be a new sequence: metadata must not span it.
    if (packet && pictureDoviParser_ && av_packet_get_side_data(packet, AV_PKT_DATA_NEW_EXTRADATA, nullptr))
        resetPictureParser();
    if (dav1d_) return dav1dDecodePacketOutput(packet);
    if (!ctx_ || !frame_) return QXDecodedVideoOutput::empty();
    lastErr_ = 0;
    const std::int64_t target = catchUpTargetUs_.load();
    const std::int64_t startUs = debugOn() ? clock::uptimeMicros() : 0;
    // Only a null packet (the demuxer's end) drains. A packet without payload
    // in mid-stream is legal (Ogg marks a dropped Theora frame with one) and
    // carries no picture: it is skipped, as libavcodec itself refuses it,
    // rather than ending the stream and breaking every picture up to the next
    // key frame.
    if (packet && packet->size <= 0 && packet->side_data_elems == 0) return popPendingOutput();
    if (packet) {
        if (eofFlushed_) {
            // Data after the end-of-stream drain (a stream going on after its
            // end, as a growing file does): libavcodec refuses everything once
            // drained, so restart it rather than lose the rest of the stream.
            avcodec_flush_buffers(ctx_);
            eofFlushed_ = false;
        }
        if (target > 0 && packet->pts != AV_NOPTS_VALUE) applySkipMode(toMicros(packet->pts) + kSkipMarginUs < target);
        else applySkipMode(false);
        if (skipModeOn_ && av1SkipArmed_ && packet->data && packet->size > 0) {
            packet = av1CatchUpPacketFor(packet);
            if (!packet) return popPendingOutput();
        }
        int rc = avcodec_send_packet(ctx_, packet);
        if (rc == AVERROR(EAGAIN)) {
            // The decoder is full: take out everything it has (beyond the
            // usual hold limit) so the packet fits rather than being lost.
            receiveAll(target, false, startUs, true);
            rc = avcodec_send_packet(ctx_, packet);
        }
        if (rc == 0 || rc == AVERROR_EOF || rc == AVERROR(EAGAIN)) receiveAll(target, false, startUs);
        else lastErr_ = rc;  // the packet is lost; decoding goes on with the next
    } else if (pending_.empty()) {
        if (eofFlushed_) return QXDecodedVideoOutput::empty();
        eofFlushed_ = true;
        applySkipMode(false);
        const int rc = avcodec_send_packet(ctx_, nullptr);
        if (debugOn()) log::debugCore(qxLogId_, "[SW] drain: send(NULL)=%d", rc);
        receiveAll(target, true, startUs);
    }
    return popPendingOutput();
}

void QXFFmpegDecoder::armAv1CatchUpSkip(const AVCodecParameters* par) {
    av1SkipArmed_ = false;
    // Skipping would leave holes only a full decode fills: never for single frames.
    static const bool disabled = env::present("QX_NO_NRDROP");
    // Dolby Vision profile 10 pictures must all reach the metadata parser.
    if (par->codec_id != AV_CODEC_ID_AV1 || singleFrameMode || disabled || pictureDoviParser_) return;
    av1SkipArmed_ = true;
    // An av1C record: 4 header bytes (marker bit first), then configuration OBUs.
    if (par->extradata && par->extradata_size > 4 && (par->extradata[0] & 0x80))
        analyzeAv1TemporalUnit(par->extradata + 4, static_cast<std::size_t>(par->extradata_size - 4), &av1Seq_);
}

const AVPacket* QXFFmpegDecoder::av1CatchUpPacketFor(const AVPacket* packet) {
    const Av1PacketAnalysis a = analyzeAv1TemporalUnit(packet->data, static_cast<std::size_t>(packet->size), &av1Seq_);
    if (!av1KeySelfChecked_ && (packet->flags & AV_PKT_FLAG_KEY)) {
        av1KeySelfChecked_ = true;
        if (!a.shownKeyFrame) {
            // The analysis does not understand this stream's key frames: it
            // must not judge any other frame either.
            av1SkipArmed_ = false;
            if (debugOn()) log::debugCore(qxLogId_, "[SW] AV1 追赶尾截断停用：关键帧位对齐自检未通过");
            return packet;
        }
    }
    switch (a.action) {
        case Av1PacketAction::Keep: return packet;
        case Av1PacketAction::Drop: av1DroppedFrames_.fetch_add(a.droppedFrames); return nullptr;
        case Av1PacketAction::Cut:
            if (!av1SubPkt_) av1SubPkt_ = av_packet_alloc();
            if (!av1SubPkt_) {
                av1SkipArmed_ = false;
                return packet;
            }
            av_packet_unref(av1SubPkt_);
            if (av_packet_ref(av1SubPkt_, packet) < 0) return packet;
            av1SubPkt_->size = static_cast<int>(a.keepBytes);
            av1DroppedFrames_.fetch_add(a.droppedFrames);
            return av1SubPkt_;
    }
    return packet;
}

void QXFFmpegDecoder::receiveAll(std::int64_t target, bool drain, std::int64_t decodeStartUs, bool makeRoom) {
    int tries = 0;
    int errors = 0;
    std::int64_t stepStartUs = decodeStartUs;
    for (;;) {
        const int rc = avcodec_receive_frame(ctx_, frame_);
        if (rc == AVERROR(EAGAIN)) {
            if (!drain || ++tries > kDrainPollTries) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(kDrainPollMs));
            continue;
        }
        if (rc < 0) {
            if (rc == AVERROR_EOF) return;
            // A damaged picture: decoders that run several pictures at once
            // may still hold good ones behind it, so keep asking a while.
            lastErr_ = rc;
            if (++errors > kMaxReceiveErrors) return;
            continue;
        }
        tries = 0;
        const std::int64_t ts = frame_->best_effort_timestamp;
        const std::int64_t ptsUs = ts != AV_NOPTS_VALUE ? toMicros(ts) : synthNextPtsUs_;
        const std::int64_t durUs = frame_->duration > 0 ? toMicros(frame_->duration) : 0;
        synthNextPtsUs_ = ptsUs + (durUs > 0 ? durUs : kDefaultFrameUs);
        if (target > 0 && ptsUs + kDropMarginUs < target) {
            av_frame_unref(frame_);
            continue;
        }
        const bool interlaced = frame_->flags & AV_FRAME_FLAG_INTERLACED;
        const std::int64_t convStartUs = debugOn() ? clock::uptimeMicros() : 0;
        PixelBufferRef pb = frameToPixelBuffer(frame_);
        av_frame_unref(frame_);
        if (debugOn()) {
            const std::int64_t now = clock::uptimeMicros();
            statDecodeUs_ += convStartUs - stepStartUs;
            statConvertUs_ += now - convStartUs;
            stepStartUs = now;
            if (++statFrames_ % 60 == 0)
                log::debugCore(qxLogId_, "[SW] 剖析: 解码 %.3fms/帧  转换(swscale) %.3fms/帧  共 %d 帧",
                               statDecodeUs_ / 1000.0 / statFrames_, statConvertUs_ / 1000.0 / statFrames_, statFrames_);
        }
        if (!pb) continue;  // its error is in lastErr_
        pending_.push_back({std::move(pb), ptsUs, std::uint8_t(interlaced ? 2 : 1), true});
        if (!drain && !makeRoom && pending_.size() >= kMaxPending) return;
    }
}

QXDecodedVideoOutput QXFFmpegDecoder::popPendingOutput() {
    if (pending_.empty()) return QXDecodedVideoOutput::empty();
    QXPendingSoftwareFrame f = std::move(pending_.front());
    pending_.pop_front();
    QXDecodedVideoOutput out;
    out.pixelBuffer = std::move(f.pixelBuffer);
    out.ptsUs = f.ptsUs;
    out.scanVerdict = f.scanVerdict;
    out.scanCovered = f.scanCovered;
    return out;
}

void QXFFmpegDecoder::flush() {
    resetPictureParser();
    pictureDoviBytes_.reset();
    if (ctx_) avcodec_flush_buffers(ctx_);
    if (dav1d_) dav1d_flush(dav1d_);
    eofFlushed_ = false;
    pending_.clear();
    synthNextPtsUs_ = 0;
}

void QXFFmpegDecoder::shutdown() {
    pictureDoviParser_.reset();
    pictureDoviBytes_.reset();
    av1ReturnClaim(&av1ClaimBytes_);
    av_packet_free(&av1SubPkt_);
    closeDav1d();
    pending_.clear();
    dav1dPool_.reset();
    avcodec_parameters_free(&dav1dPar_);
    dav1dSeqChecked_ = false;
    dav1dScaledOutput_ = false;
    releaseConverter();
    av_frame_free(&frame_);
    qx::forgetRpuErrorLogContext(ctx_);
    avcodec_free_context(&ctx_);
    if (pool_) pool_->flush();
    pool_.reset();
    poolFormat_ = 0;
}

void QXFFmpegDecoder::setCatchUpTargetUs(std::int64_t targetUs) {
    const std::int64_t old = catchUpTargetUs_.exchange(targetUs);
    if (targetUs > 0 && old <= 0) {
        av1DroppedFrames_.store(0);
    } else if (targetUs <= 0 && old > 0) {
        const std::int64_t dropped = av1DroppedFrames_.exchange(0);
        if (dropped > 0 && debugOn())
            log::debugCore(qxLogId_, "[SW] AV1 追赶丢弃非参考帧 %lld 帧（本次追赶）", static_cast<long long>(dropped));
    }
}

std::string QXLocalizedDecoderName(const std::string& key) {
    std::string text = localizedString(key);
    return text == key ? std::string() : text;  // a missing text is empty, not the key
}

std::string QXFFmpegDecoder::decoderName() const { return QXLocalizedDecoderName("renderer.decoder.ffmpegSW"); }
