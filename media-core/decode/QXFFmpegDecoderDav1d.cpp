// QXFFmpegDecoder: the direct AV1 path. dav1d decodes into the picture pool's
// surfaces, whose buffers are handed out as they are (or scaled through the
// converter when a size hint asks for it), each with its own Dolby Vision
// profile 10 metadata when the stream carries it.
#include "decode/QXFFmpegDecoder.hpp"

#include "decode/QXDirectPicturePool.hpp"
#include "dovi/DoviAttachmentKeys.hpp"
#include "dovi/DoviGpuBlock.hpp"

#include "platform/Clock.hpp"
#include "platform/Env.hpp"
#include "platform/Log.hpp"
#include "platform/PlanarPixelFormats.hpp"

#include <dav1d/dav1d.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <array>
#include <cerrno>
#include <cstring>

using namespace platform;
using namespace qx;

namespace {

// Feeds AV1 packets to dav1d and queues its pictures as pixel buffers. setupDav1d opens the
// context and checks the sequence header if the extradata has one; otherwise dav1dCheckFirstPacket
// does so when a packet brings it, and may move the stream to libavcodec. dav1dDecodePacketOutput
// then wraps and sends each packet, and dav1dReceiveWithCatchUp takes pictures out, drops those
// too early for the catch-up target, reads their metadata and wraps or scales them into pending_.
// The metadata parser carries state from picture to picture, so it must see pictures in output
// order and is reset whenever data is lost.
bool debugOn() { return log::debugEnabled(); }

constexpr std::uint8_t kT35CountryDovi = 0xB5;

// The layouts the pool wraps: 4:2:0 of 8 or 10 bits.
bool zeroCopySuitable(const Dav1dSequenceHeader& seq) {
    // hbd counts steps of two bits above 8: 0 is 8-bit, 1 is 10-bit and 2 is 12-bit. Monochrome is
    // refused as well as 4:2:2 and 4:4:4.
    return seq.layout == DAV1D_PIXEL_LAYOUT_I420 && (seq.hbd == 0 || seq.hbd == 1);
}

const char* layoutName(Dav1dPixelLayout layout) {
    switch (layout) {
        case DAV1D_PIXEL_LAYOUT_I400: return "4:0:0";
        case DAV1D_PIXEL_LAYOUT_I420: return "4:2:0";
        case DAV1D_PIXEL_LAYOUT_I422: return "4:2:2";
        case DAV1D_PIXEL_LAYOUT_I444: return "4:4:4";
    }
    return "?";
}

// dav1d calls this when it no longer needs the packet's bytes; reference is the buffer reference
// taken in dav1dWrapPacket, and dropping it may free the packet's memory.
void freePacketReference(const std::uint8_t*, void* reference) {
    auto* ref = static_cast<AVBufferRef*>(reference);
    av_buffer_unref(&ref);
}

// Every T.35 entry of a picture: dav1d before 1.1 gives at most one, later
// versions a list.
template <class Picture, class Visit>
void forEachT35(const Picture* picture, Visit&& visit) {
    // The test relies on Picture being a template parameter: the branch not taken is then
    // discarded, so it may name a field that the installed dav1d does not have.
    if constexpr (requires { picture->n_itut_t35; }) {
        for (std::size_t i = 0; picture->itut_t35 && i < picture->n_itut_t35; ++i) visit(picture->itut_t35[i]);
    } else {
        if (picture->itut_t35) visit(*picture->itut_t35);
    }
}

// Maps a layout and bit depth to the planar FFmpeg format of the same memory layout. For example,
// 4:2:0 (layout 1) at 10 bits (depth index 1) gives kFormats[1][1], AV_PIX_FMT_YUV420P10LE.
int avFormatForPicture(const Dav1dPictureParameters& p) {
    const int depth = p.bpc == 8 ? 0 : p.bpc == 10 ? 1 : p.bpc == 12 ? 2 : -1;
    if (depth < 0) return AV_PIX_FMT_NONE;
    // The rows follow the numeric order of Dav1dPixelLayout, from I400 at 0 to I444 at 3, since
    // the layout value is used directly as the index.
    static constexpr AVPixelFormat kFormats[4][3] = {
        {AV_PIX_FMT_GRAY8, AV_PIX_FMT_GRAY10LE, AV_PIX_FMT_GRAY12LE},
        {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P10LE, AV_PIX_FMT_YUV420P12LE},
        {AV_PIX_FMT_YUV422P, AV_PIX_FMT_YUV422P10LE, AV_PIX_FMT_YUV422P12LE},
        {AV_PIX_FMT_YUV444P, AV_PIX_FMT_YUV444P10LE, AV_PIX_FMT_YUV444P12LE},
    };
    const int layout = static_cast<int>(p.layout);
    if (layout < 0 || layout > 3) return AV_PIX_FMT_NONE;
    return kFormats[layout][depth];
}

}  // namespace

// Forgets what earlier pictures left in the parser. Called when a packet or picture is lost, since
// later metadata must not be read against state from before the gap.
void QXFFmpegDecoder::resetPictureParser() {
    if (pictureDoviParser_) pictureDoviParser_->reset();
}

// dav1d_ is assigned after a successful open, so on both failures it is left as it was. An
// unsuitable sequence returns before the range is touched; a failed open comes after it and keeps
// a range taken from the sequence header.
int QXFFmpegDecoder::setupDav1d(const AVCodecParameters* par, int maxFrameDelay, bool scaledOutput) {
    if (!scaledOutput) qxRegisterPlanarPixelFormats();
    dav1dSeqChecked_ = false;
    // An MP4-style AV1 configuration record has 4 bytes of its own before the OBUs, so the parser
    // starts behind them. If no header is found there, dav1dSeqChecked_ stays false and the
    // packets are examined instead.
    if (par->extradata && par->extradata_size > 4) {
        Dav1dSequenceHeader seq;
        if (dav1d_parse_sequence_header(&seq, par->extradata + 4, static_cast<std::size_t>(par->extradata_size - 4)) ==
            0) {
            // With scaled output the layout does not matter here, because the pictures go through
            // the converter.
            if (!scaledOutput && !zeroCopySuitable(seq)) {
                if (debugOn())
                    log::debugCore(qxLogId_, "[SW] AV1 dav1d 直出不适用：%s %d-bit（序列头）", layoutName(seq.layout),
                                   8 + 2 * seq.hbd);
                return kQXDav1dUnsuitableSequence;
            }
            dav1dSeqChecked_ = true;
            if (!rangeAuthoritative_) {
                rangeAuthoritative_ = true;
                fullRange_ = seq.color_range != 0;
            }
        }
    }
    Dav1dSettings s;
    dav1d_default_settings(&s);
    // 0 lets dav1d choose the thread count from the machine; a single-frame decode is held to 4.
    // The environment variable below overrides both.
    s.n_threads = singleFrameMode ? 4 : 0;
    if (env::present("QX_SW_THREADS")) s.n_threads = static_cast<int>(env::integer("QX_SW_THREADS", 0, 0, kMaxThreadOverride));
    // 0 leaves the delay to dav1d, which derives it from the thread count; 1 asks for each picture
    // without waiting for further frames. Negative values are treated as 0.
    s.max_frame_delay = maxFrameDelay < 0 ? 0 : maxFrameDelay;
    s.apply_grain = 1;
    s.operating_point = 0;
    s.all_layers = 0;
    s.frame_size_limit = kMaxDav1dFrameSamples;
    s.strict_std_compliance = 0;
    std::unique_ptr<QXDirectPicturePool> pool;
    if (!scaledOutput) {
        pool = std::make_unique<QXDirectPicturePool>(fullRange_);
        // dav1d keeps this raw pointer and calls the pool through it, so the pool must outlive the
        // context. Moving the unique_ptr into dav1dPool_ below does not change the address. In
        // scaled mode dav1d's own allocator stays in place.
        s.allocator.cookie = pool.get();
        s.allocator.alloc_picture_callback = &QXDirectPicturePool::directPictureAlloc;
        s.allocator.release_picture_callback = &QXDirectPicturePool::directPictureRelease;
    }
    Dav1dContext* context = nullptr;
    if (dav1d_open(&context, &s) < 0 || !context) return kQXDav1dOpenFailed;
    dav1d_ = context;
    dav1dPool_ = std::move(pool);
    dav1dScaledOutput_ = scaledOutput;
    dav1dMaxFrameDelay_ = s.max_frame_delay;
    // No sequence header yet: the parameters are copied because the caller's may be gone by the
    // time a packet reveals an unsuitable layout. If the copy fails, dav1dPar_ is null and that
    // fall-back reports failure.
    if (!dav1dSeqChecked_) {
        dav1dPar_ = avcodec_parameters_alloc();
        if (dav1dPar_ && avcodec_parameters_copy(dav1dPar_, par) < 0) avcodec_parameters_free(&dav1dPar_);
    }
    return 0;
}

// dav1d_close also sets dav1d_ to null, which is how the other methods know the path is closed.
// The pool object itself is not destroyed here, so its statistics can still be read afterwards.
void QXFFmpegDecoder::closeDav1d() {
    if (!dav1d_) return;
    // Pictures dav1d still holds come back to the pool before it goes.
    dav1d_close(&dav1d_);
    if (dav1dPool_ && debugOn()) {
        const QXDirectPoolStats st = dav1dPool_->stats();
        const QXDirectPoolCensus c = dav1dPool_->census();
        log::debugCore(qxLogId_, "[SW] dav1d 直出池：建 %zu 复用 %zu 峰值 %zu 存活 %zu · superres scratch 建 %zu 复用 %zu",
                       static_cast<std::size_t>(st.slotsCreated), static_cast<std::size_t>(st.slotsReused),
                       static_cast<std::size_t>(st.peakSlots), c.slots, static_cast<std::size_t>(st.scratchCreated),
                       static_cast<std::size_t>(st.scratchReused));
    }
}

// Returns false just when the stream had to move to libavcodec and that failed. After a successful
// move it returns true with the direct path closed, so the caller must test dav1d_ again before
// using it.
bool QXFFmpegDecoder::dav1dCheckFirstPacket(const AVPacket* packet) {
    if (!packet || dav1dSeqChecked_ || !packet->data || packet->size <= 0) return true;
    Dav1dSequenceHeader seq;
    // A packet without a readable sequence header leaves the check open for the next packet.
    if (dav1d_parse_sequence_header(&seq, packet->data, static_cast<std::size_t>(packet->size)) != 0) return true;
    dav1dSeqChecked_ = true;
    if (!dav1dScaledOutput_ && !zeroCopySuitable(seq)) {
        if (debugOn())
            log::debugCore(qxLogId_, "[SW] AV1 dav1d 直出不适用：%s %d-bit（首包），改用 avcodec", layoutName(seq.layout),
                           8 + 2 * seq.hbd);
        // Taken out of the member first, so the parameters stay valid while set-up runs, whatever
        // set-up does with dav1dPar_. They are freed here afterwards.
        AVCodecParameters* par = dav1dPar_;
        dav1dPar_ = nullptr;
        if (!par) return false;
        const bool planar = planarOutputEnabled;
        const std::int64_t target = catchUpTargetUs_.load();
        // Keeps the new set-up from choosing the direct path again. The property belongs to the
        // user, so it is put back right after; the catch-up target is likewise carried across.
        planarOutputEnabled = false;
        const int rc = setupWithCodecParameters(par, tbNum_, tbDen_);
        planarOutputEnabled = planar;
        setCatchUpTargetUs(target);
        avcodec_parameters_free(&par);
        return rc == 0;
    }
    if (!rangeAuthoritative_) {
        rangeAuthoritative_ = true;
        fullRange_ = seq.color_range != 0;
        // The pool was created with the range assumed at set-up. It is corrected before this
        // packet is sent, so before dav1d asks for surfaces for its pictures.
        if (dav1dPool_) dav1dPool_->setFullRange(fullRange_);
        if (debugOn()) log::debugCore(qxLogId_, "[SW] AV1 范围取自序列头: %s", fullRange_ ? "full" : "limited");
    }
    return true;
}

// A reference-counted packet is shared with dav1d without a copy; one without a buffer is copied,
// because dav1d may read the bytes after the caller has reused them. After success the caller owns
// data and must send it or unref it.
int QXFFmpegDecoder::dav1dWrapPacket(const AVPacket* packet, Dav1dData* data) {
    const auto size = static_cast<std::size_t>(packet->size);
    if (packet->buf) {
        AVBufferRef* ref = av_buffer_ref(packet->buf);
        if (!ref) return AVERROR(ENOMEM);
        const int rc = dav1d_data_wrap(data, packet->data, size, &freePacketReference, ref);
        if (rc < 0) {
            // When wrapping fails dav1d has not taken the reference over, so it is dropped here.
            av_buffer_unref(&ref);
            return rc;
        }
    } else {
        std::uint8_t* bytes = dav1d_data_create(data, size);
        if (!bytes) return AVERROR(ENOMEM);
        std::memcpy(bytes, packet->data, size);
    }
    // Still in stream time base units. dav1d hands these back in picture.m, where
    // dav1dReceiveWithCatchUp converts them and handles a missing timestamp.
    data->m.timestamp = packet->pts;
    data->m.duration = packet->duration;
    return 0;
}

// A null packet means the end of the stream: pictures already queued go out first, and the decoder
// is drained once the queue is empty. Errors are left in lastErr_ while queued pictures are still
// returned.
QXDecodedVideoOutput QXFFmpegDecoder::dav1dDecodePacketOutput(const AVPacket* packet) {
    lastErr_ = 0;
    // Read once, since another thread may change it: the packet and the pictures taken out during
    // this call are judged against the same target.
    const std::int64_t target = catchUpTargetUs_.load();
    const std::int64_t startUs = debugOn() ? clock::uptimeMicros() : 0;
    if (packet) {
        if (!dav1dCheckFirstPacket(packet)) {
            lastErr_ = AVERROR(EINVAL);
            return QXDecodedVideoOutput::empty();
        }
        // The first packet moved the stream to libavcodec: it is decoded there.
        if (!dav1d_) return decodePacketOutput(packet);
        if (!packet->data || packet->size <= 0) return popPendingOutput();
        eofFlushed_ = false;  // data after the end of the stream: a growing file goes on
        // With a target of 1,000,000 us, a packet at 900,000 is a candidate for skipping (980,000
        // is below the target), while one at 920,000 is sent whole. The packet that comes back may
        // be shortened, or null when nothing of it needs decoding.
        if (target > 0 && packet->pts != AV_NOPTS_VALUE && toMicros(packet->pts) + kSkipMarginUs < target &&
            av1SkipArmed_) {
            packet = av1CatchUpPacketFor(packet);
            if (!packet) return popPendingOutput();
        }
        Dav1dData data{};
        if (const int rc = dav1dWrapPacket(packet, &data); rc < 0) {
            lastErr_ = rc;
            resetPictureParser();
            return popPendingOutput();
        }
        int rc = 0;
        // EAGAIN means dav1d is full and has left the data with us. Taking one picture out makes
        // room, then the same data is offered again; an accepted packet leaves data.sz at 0 and
        // ends the loop.
        for (int tries = 0; tries < kMaxDav1dSendTries && data.sz > 0; ++tries) {
            rc = dav1d_send_data(dav1d_, &data);
            if (rc != DAV1D_ERR(EAGAIN)) break;
            dav1dReceiveWithCatchUp(target, false, startUs);
        }
        // Data that was not accepted is still owned here. Unref releases the packet reference, and
        // the parser is reset because the pictures of this packet will be missing.
        if (data.sz > 0) {
            dav1d_data_unref(&data);
            resetPictureParser();
        }
        if (rc == 0 || rc == DAV1D_ERR(EAGAIN)) {
            dav1dReceiveWithCatchUp(target, false, startUs);
        } else {
            lastErr_ = rc;
            resetPictureParser();
        }
    } else if (pending_.empty()) {
        // Once drained, further null packets return empty until a packet with data clears the
        // flag.
        if (eofFlushed_) return QXDecodedVideoOutput::empty();
        eofFlushed_ = true;
        dav1dReceiveWithCatchUp(target, true, startUs);
    }
    return popPendingOutput();
}

// Outside the drain it deals with at most one picture per call, even if that one is dropped.
// Asking dav1d again and again without new data is how it is drained, which would make it finish
// delayed frames instead of keeping them in flight. With drain set, the loop runs until dav1d
// reports EAGAIN or an error.
void QXFFmpegDecoder::dav1dReceiveWithCatchUp(std::int64_t target, bool drain, std::int64_t decodeStartUs) {
    std::int64_t stepStartUs = decodeStartUs;
    for (;;) {
        Dav1dPicture picture{};
        const int rc = dav1d_get_picture(dav1d_, &picture);
        if (rc == DAV1D_ERR(EAGAIN)) return;
        if (rc < 0) {
            lastErr_ = rc;
            resetPictureParser();
            return;
        }
        // A picture without a timestamp follows the one before it: after a picture at 120,000 us
        // without a duration, the next is placed at 160,000. Dropped pictures advance this clock
        // too.
        const std::int64_t ptsUs = picture.m.timestamp != AV_NOPTS_VALUE ? toMicros(picture.m.timestamp) : synthNextPtsUs_;
        const std::int64_t durUs = picture.m.duration > 0 ? toMicros(picture.m.duration) : kDefaultFrameUs;
        synthNextPtsUs_ = ptsUs + durUs;
        // With a target of 1,000,000 us a picture at 950,000 is dropped and one at 960,000 is
        // kept. A target of 0 or less switches dropping off.
        const bool discard = target > 0 && ptsUs + kDropMarginUs < target;
        AttachmentBytes metadata;
        // Every picture passes the parser, shown or not: its state follows the stream.
        if (pictureDoviParser_) metadata = dav1dDoviMetadataForPicture(&picture, discard);
        if (discard) {
            dav1d_picture_unref(&picture);
            if (!drain) return;
            continue;
        }
        const std::int64_t wrapStartUs = debugOn() ? clock::uptimeMicros() : 0;
        PixelBufferRef pb = dav1dScaledOutput_ ? dav1dScalePicture(&picture) : dav1dWrapPicture(&picture);
        if (pb && pictureDoviParser_) {
            Attachments& a = pb->attachments();
            // A slot's buffer can carry the block of an earlier picture, so it is removed before a
            // new one is set. The marker is set even when this picture has no block.
            a.remove(kDoviMetadataAttachmentKey);
            a.set(kDoviPictureMetadataAttachmentKey, true, AttachmentMode::ShouldNotPropagate);
            if (metadata) a.set(kDoviMetadataAttachmentKey, metadata, AttachmentMode::ShouldNotPropagate);
        }
        // Must come after the wrap or scale step, which reads the picture's planes, allocator data
        // and sequence header.
        dav1d_picture_unref(&picture);
        if (debugOn()) {
            const std::int64_t now = clock::uptimeMicros();
            // Time since the last step counts as decoding, the rest as wrapping. A picture dropped
            // during a drain does not move stepStartUs, so its time is added to the next one kept.
            statDecodeUs_ += wrapStartUs - stepStartUs;
            statConvertUs_ += now - wrapStartUs;
            stepStartUs = now;
            if (++statFrames_ % 60 == 0) {
                log::debugCore(qxLogId_, "[SW] 剖析: 解码 %.3fms/帧  包装 %.3fms/帧  共 %d 帧",
                               statDecodeUs_ / 1000.0 / statFrames_, statConvertUs_ / 1000.0 / statFrames_, statFrames_);
                if (dav1dPool_) {
                    const QXDirectPoolStats st = dav1dPool_->stats();
                    const QXDirectPoolCensus c = dav1dPool_->census();
                    log::debugCore(qxLogId_,
                                   "[SW] dav1d 直出池：建 %zu 复用 %zu 峰值 %zu · 槽 %zu 解码器持 %zu 外部引用 %zu GPU %zu "
                                   "空闲 %zu 过期 %zu",
                                   static_cast<std::size_t>(st.slotsCreated), static_cast<std::size_t>(st.slotsReused),
                                   static_cast<std::size_t>(st.peakSlots), c.slots, c.heldByDecoder, c.retained,
                                   c.inGpuUse, c.idle, c.stale);
                }
            }
        }
        // A picture that could not be wrapped or scaled is left out, with lastErr_ set, and the
        // loop goes on as usual.
        if (pb) pending_.push_back({std::move(pb), ptsUs, 1, true});
        if (!drain) return;
    }
}

// allocator_data identifies the pool slot that dav1d decoded into. Without a metadata parser a
// repeated picture shares the buffer already given out, since its colour tags come from the same
// stream; with one it is copied.
PixelBufferRef QXFFmpegDecoder::dav1dWrapPicture(const Dav1dPicture* picture) {
    PixelBufferRef slotBuffer;
    bool repeated = false;
    if (!dav1dPool_ || !dav1dPool_->handOut(picture->allocator_data, &slotBuffer, &repeated)) {
        lastErr_ = AVERROR(EINVAL);
        return nullptr;
    }
    PixelBufferRef out = slotBuffer;
    if (pictureDoviParser_ && repeated) {
        // A picture shown again gets its own buffer: its metadata attachments
        // must not change a buffer already given away.
        out.reset();
        const auto& source = slotBuffer->ioSurface();
        auto surface = createPlanarSurface(slotBuffer->width(), slotBuffer->height(),
                                           source->bytesPerElementOfPlane(0) == 2, slotBuffer->pixelFormatType());
        // The copy takes the whole allocation in one piece, which relies on both surfaces having
        // the same plane offsets and strides; unequal sizes rule that out. If this or a later step
        // fails, out stays empty and the picture is reported as ENOMEM below.
        if (surface && surface->allocSize() == source->allocSize() &&
            source->lock(kIOSurfaceLockReadOnly) == kIOReturnSuccess) {
            surface->lock(0);
            std::memcpy(surface->baseAddress(), source->baseAddress(), source->allocSize());
            surface->unlock(0);
            source->unlock(kIOSurfaceLockReadOnly);
            if (PixelBuffer::createWithIOSurface(surface, nullptr, &out) != kCVReturnSuccess) out.reset();
        }
    }
    if (!out) {
        lastErr_ = AVERROR(ENOMEM);
        return nullptr;
    }
    const Dav1dSequenceHeader* seq = picture->seq_hdr;
    // 2 is "unspecified" for all three values, so without a sequence header attachColor has just
    // the stream's own declaration to go by.
    attachColor(seq ? static_cast<int>(seq->pri) : 2, seq ? static_cast<int>(seq->trc) : 2,
                seq ? static_cast<int>(seq->mtrx) : 2, *out);
    return out;
}

// Presents the picture as an AVFrame so that frameToPixelBuffer can apply the size hint, rebuild
// on changes and settle the range just as for libavcodec's frames.
PixelBufferRef QXFFmpegDecoder::dav1dScalePicture(const Dav1dPicture* picture) {
    const int format = avFormatForPicture(picture->p);
    if (format == AV_PIX_FMT_NONE) {
        lastErr_ = AVERROR(EINVAL);
        return nullptr;
    }
    AVFrame* view = av_frame_alloc();
    if (!view) {
        lastErr_ = AVERROR(ENOMEM);
        return nullptr;
    }
    // A view of dav1d's planes: no buffers, nothing copied.
    const bool gray = picture->p.layout == DAV1D_PIXEL_LAYOUT_I400;
    view->data[0] = static_cast<std::uint8_t*>(picture->data[0]);
    view->linesize[0] = static_cast<int>(picture->stride[0]);
    // Monochrome pictures have no chroma planes, so those pointers stay null. Otherwise dav1d
    // gives one stride for both chroma planes.
    if (!gray) {
        view->data[1] = static_cast<std::uint8_t*>(picture->data[1]);
        view->data[2] = static_cast<std::uint8_t*>(picture->data[2]);
        view->linesize[1] = view->linesize[2] = static_cast<int>(picture->stride[1]);
    }
    view->width = picture->p.w;
    view->height = picture->p.h;
    view->format = format;
    const Dav1dSequenceHeader* seq = picture->seq_hdr;
    view->color_range = seq ? (seq->color_range ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG) : AVCOL_RANGE_UNSPECIFIED;
    view->color_primaries = static_cast<AVColorPrimaries>(seq ? static_cast<int>(seq->pri) : 2);
    view->color_trc = static_cast<AVColorTransferCharacteristic>(seq ? static_cast<int>(seq->trc) : 2);
    view->colorspace = static_cast<AVColorSpace>(seq ? static_cast<int>(seq->mtrx) : 2);
    PixelBufferRef pb = frameToPixelBuffer(view);
    // Frees just the frame structure: it holds no buffer references, so the planes stay with dav1d
    // until the caller unrefs the picture.
    av_frame_free(&view);
    return pb;
}

// Runs the parser even for a picture about to be dropped, and then returns null, as no buffer will
// carry the result. If several entries match, the last one decides.
AttachmentBytes QXFFmpegDecoder::dav1dDoviMetadataForPicture(const Dav1dPicture* picture, bool discard) {
    DoviReshape reshape;
    forEachT35(picture, [&](const Dav1dITUTT35& entry) {
        if (entry.country_code != kT35CountryDovi || entry.payload_size <= 1 || !entry.payload) return;
        // dav1d delivers the country code apart from the payload, so payload byte 0 lines up with
        // prefix byte 1. Entries of other providers are passed over without disturbing the parser.
        if (entry.payload[0] != kDoviT35Prefix[1] || entry.payload[1] != kDoviT35Prefix[2]) return;
        // The full prefix comparison reads 6 payload bytes, so at least 6 are needed; the parser
        // gets what follows them.
        if (entry.payload_size > 5) {
            if (std::memcmp(entry.payload, kDoviT35Prefix + 1, 6) != 0) return;
            if (pictureDoviParser_->parseAV1EMDF(entry.payload + 6, entry.payload_size - 6, reshape) != kDoviParsed) {
                // After a failed parse nothing partial may survive: the parser's state and the
                // half-filled reshape are both cleared, so this picture goes without metadata.
                pictureDoviParser_->reset();
                reshape = DoviReshape{};
            }
            return;
        }
        // Our provider's code with no room for its payload.
        pictureDoviParser_->reset();
        reshape = DoviReshape{};
    });
    if (discard || !reshape.valid) return nullptr;
    std::array<float, dovi_gpu::FloatCount> block;
    doviToGpuFloats(reshape, block.data());
    // A new vector for each picture: buffers handed out earlier may still share the previous
    // block, which must not change under them.
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(sizeof block);
    std::memcpy(bytes->data(), block.data(), sizeof block);
    pictureDoviBytes_ = std::move(bytes);
    return pictureDoviBytes_;
}
