/*
 * Turns demuxed packets into pictures through a VideoToolbox-style decompression session. Set-up
 * builds a format description, then the session, and tells the reorder buffer whether it must
 * sort. Each packet is normalised to length-prefixed units, given its times, and decoded either
 * synchronously, with its picture passing through the reorder buffer, or, far before a catch-up
 * target, asynchronously without output. The session's callback leaves results in fields guarded
 * by cbMu_: a single slot for synchronous decoding, a list while draining. Work in flight must be
 * waited for before that slot, the session or the buffer is reset.
 */
#include "decode/QXVideoDecoder.hpp"

#include "decode/VideoFormatDescription.hpp"

#include "platform/Bundle.hpp"
#include "platform/Clock.hpp"
#include "platform/Env.hpp"
#include "platform/Log.hpp"
#include "platform/ThreadSafety.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mathematics.h>
#include <libavutil/rational.h>
}

#include <algorithm>
#include <chrono>
#include <climits>

using namespace platform;
namespace vps = qx::vps;
namespace vtformat = qx::vtformat;

namespace {

constexpr AVRational kMicros = {1, 1000000};
// Only the first lines of each kind per decoder go to the debug log.
constexpr int kMaxCallbackLogs = 5;
constexpr int kMaxAttachmentLogs = 3;
constexpr int kMaxDecodeErrorLogs = 3;
constexpr int kMaxCallbackErrorLogs = 3;
// A drop is logged on the 1st, 65th, 129th ... occasion.
constexpr std::int64_t kDropLogEvery = 64;

// The first session of the process loads the hardware driver and is slow;
// creations that start before it succeeded wait for each other here. It
// guards no data, only orders those creations; createSession takes it only
// while the driver is not loaded, through a deferred std::unique_lock the
// analysis does not follow.
platform::Mutex& sessionCreationMutex() {
    static platform::Mutex m;
    return m;
}
// Set by the first successful session creation and left set, so later creations skip the mutex.
std::atomic<bool> gDriverLoaded{false};

bool debugOn() { return log::debugEnabled(); }

double millisSince(std::int64_t startUs) { return (clock::uptimeMicros() - startUs) / 1000.0; }

vps::Bytes bytesOf(const std::uint8_t* p, int size) {
    if (!p || size <= 0) return {};
    return vps::Bytes(p, static_cast<std::size_t>(size));
}

// Invalid or non-numeric times become AV_NOPTS_VALUE, which the callers test for. A value of 3003
// at timescale 90000 becomes 33367 microseconds.
std::int64_t mediaTimeMicros(const MediaTime& t) {
    if (!t.isNumeric() || t.timescale < 1) return AV_NOPTS_VALUE;
    return av_rescale_q(t.value, AVRational{1, t.timescale}, kMicros);
}

}  // namespace

bool QXVideoToolboxDriverLoaded() { return gDriverLoaded.load(std::memory_order_acquire); }

QXVideoDecoder::QXVideoDecoder() = default;

QXVideoDecoder::~QXVideoDecoder() { shutdown(); }

// ---------------------------------------------------------------------------
// Set-up

int QXVideoDecoder::setupWithCodecParameters(const AVCodecParameters* par, std::int64_t num, std::int64_t den) {
    // Tearing down first lets one decoder be set up again for another stream; it also empties
    // formatDesc_, which buildFormatDescription() tests to decide on its fallbacks.
    shutdown();
    if (!par) return kQXVideoDecoderUnsupportedCodec;
    // The time base as a reduced fraction of ints, so rescaling never overflows.
    int n = 1, d = 1;
    // Zero or negative parts are raised to 1, so 0/90000 is taken as 1/90000, and 2/180000 reduces
    // to the same. With both parts below 2 the base stays 1/1.
    if (num >= 2 || den >= 2) av_reduce(&n, &d, std::max<std::int64_t>(num, 1), std::max<std::int64_t>(den, 1), INT_MAX);
    tbNum_ = n;
    tbDen_ = d;
    width_ = par->width;
    height_ = par->height;

    const auto codec = vtformat::codecTypeForParameters(par);
    if (!codec) return kQXVideoDecoderUnsupportedCodec;
    codecType_ = *codec;
    deinterlacePropertiesAttempted_ = false;
    codedParameterSetsScratch_.clear();
    codedSPSFingerprint_ = 0;
    codedHEVCConfig_ = 0;
    codedConfigTainted_ = false;
    // AV_FIELD_UNKNOWN and AV_FIELD_PROGRESSIVE both sort at or below this limit, so an undeclared
    // field order does not count as interlaced.
    codedInterlacedSeen_ = par->field_order > AV_FIELD_PROGRESSIVE;
    bitstreamNALLengthSize_ = 4;
    // Four bytes is the default length prefix; a record that yields a size of 0 leaves it in
    // place.
    const vps::Bytes extradata = bytesOf(par->extradata, par->extradata_size);
    if (isH264() || isHEVC())
        if (const int ls = vps::recordLengthSize(extradata, isHEVC())) bitstreamNALLengthSize_ = ls;
    hevcMaxTid_ = 0;
    hevcTidPackets_ = 0;

    reorder_.configure(par->video_delay, qxLogId_);
    streamReorders_ = par->video_delay > 0;
    sessionOrdersOutput_ = false;

    // The order matters: the session is created from formatDesc_, so the colour tags must be in it
    // by then, and a supplemental decoder has to be registered before a session can pick it.
    if (!buildFormatDescription(par)) return kQXVideoDecoderNoFormatDescription;
    applyColorExtensionsWithParameters(par);
    registerSupplementalVideoDecoderIfAvailable(codecType_);

    if (!createSession(par)) return kQXVideoDecoderSessionCreationFailed;

    if (codedInterlacedSeen_ || par->field_order > AV_FIELD_PROGRESSIVE)
        requestFrameLocalDeinterlacingIfNeeded("stream setup");

    // A session that reorders by itself needs no held-back pictures here:
    // pictures pass straight through (a late one still turns reordering on).
    SessionPropertyValue ordered;
    if (session_->copyProperty(kDecompressionPropertyKey_PresentationOrderOutput, &ordered) == noErr &&
        std::holds_alternative<bool>(ordered) && std::get<bool>(ordered)) {
        sessionOrdersOutput_ = true;
        // Configuring again with a delay of 0 turns off the reordering switched on from
        // video_delay above and returns the depth to its minimum. streamReorders_ keeps its value,
        // because packets without a pts still need their time treated as unknown.
        reorder_.configure(0, qxLogId_);
    }

    SessionPropertyValue hw;
    if (session_->copyProperty(kVTDecompressionPropertyKey_UsingHardwareAcceleratedVideoDecoder, &hw) == noErr &&
        std::holds_alternative<bool>(hw))
        isHardwareDecoding_ = std::get<bool>(hw);
    else
        isHardwareDecoding_ = true;  // unreadable: taken as hardware
    return 0;
}

bool QXVideoDecoder::buildFormatDescription(const AVCodecParameters* par) {
    const vps::Bytes extradata = bytesOf(par->extradata, par->extradata_size);
    ExtensionAtoms atoms = vtformat::extensionAtomsForParameters(codecType_, par);
    FormatExtensions ext;
    if (!atoms.empty()) ext[kCMFormatDescriptionExtension_SampleDescriptionExtensionAtoms] = std::move(atoms);

    if (par->width >= 1 && par->height >= 1) {
        const std::int64_t t0 = clock::uptimeMicros();
        FormatDescriptionRef fd;
        // A failure here is not final: formatDesc_ stays empty and the builders further down try
        // the parameter sets instead.
        if (FormatDescription::createVideo(codecType_, par->width, par->height, ext.empty() ? nullptr : &ext, &fd) ==
            noErr)
            formatDesc_ = std::move(fd);
        if (debugOn()) log::debugCore(qxLogId_, "[VT] formatDesc=%.1fms", millisSince(t0));
    }

    annexBBitstream_ = false;
    paramSetFp_ = 0;
    // Extradata that opens with a start code marks the stream as Annex B, and decodePacketOutput()
    // then rewrites its packets with length prefixes. The fingerprint is kept so a key frame met
    // during catch-up can be compared with these sets.
    if ((isH264() || isHEVC()) && extradata.size() > 3 && vps::beginsWithStartCode(extradata)) {
        annexBBitstream_ = true;
        paramSetFp_ = vps::annexBParameterSetFingerprint(extradata, isHEVC());
    }

    // The sample description's parameter sets are the baseline of the
    // coded-scan evidence.
    codedConfigCanChangeInBand_ = false;
    if (isH264() || isHEVC()) {
        // Under avc1 and hvc1 the parameter sets live in the sample description alone. Other tags,
        // an unset one included, may carry new sets inside packets, so those packets are searched
        // for them.
        const unsigned expectedTag = isH264() ? MKTAG('a', 'v', 'c', '1') : MKTAG('h', 'v', 'c', '1');
        codedConfigCanChangeInBand_ = annexBBitstream_ || par->codec_tag != expectedTag;
        const auto list = vps::extractParameterSets(extradata, isHEVC(), vps::ExtractMode::Record,
                                                    bitstreamNALLengthSize_);
        // The sets found here are passed as the baseline (true); sets met later in packets are
        // passed with false. An HEVC stream whose record yields no sets, and which cannot bring
        // them in band, has its evidence marked as tainted.
        if (list.valid && !list.empty())
            observeCodedParameterSets(list.bytes, true);
        else if (isHEVC() && !codedConfigCanChangeInBand_)
            codedConfigTainted_ = true;
    }

    if (!formatDesc_) {
        if (isH264()) formatDesc_ = makeFormatDescriptionFromAvcC(extradata);
        if (isHEVC()) formatDesc_ = makeFormatDescriptionFromHvcCParameterSets(extradata);
    }
    // This result replaces whatever was built above, so Annex B set-up succeeds only when the
    // parameter sets themselves give a description.
    if (annexBBitstream_) {
        formatDesc_ = makeFormatDescriptionFromAnnexB(codecType_, extradata);
        if (debugOn()) log::debugCore(qxLogId_, "[VT] Annex-B 参数集建描述: %s", formatDesc_ ? "成功" : "失败");
    }
    return formatDesc_ != nullptr;
}

bool QXVideoDecoder::createSession(const AVCodecParameters* par) {
    bool locked = false;
    // Constructed unlocked and locked below only while the driver is not loaded. Being a local, it
    // is released on return, so a first creation holds the mutex through the HEVC retry as well.
    std::unique_lock<platform::Mutex> creationLock(sessionCreationMutex(), std::defer_lock);
    double waitedMs = -1;
    if (!gDriverLoaded.load(std::memory_order_acquire)) {
        const std::int64_t t0 = clock::uptimeMicros();
        creationLock.lock();
        locked = true;
        waitedMs = millisSince(t0);
    }
    const std::int64_t t0 = clock::uptimeMicros();
    OSStatus st = createSessionOnce();
    if (debugOn()) {
        if (locked && waitedMs >= 0.1)
            log::debugCore(qxLogId_, "[VT] sessionCreate=%.1fms err=%d 首建等锁=%.1fms", millisSince(t0), st, waitedMs);
        else
            log::debugCore(qxLogId_, "[VT] sessionCreate=%.1fms err=%d", millisSince(t0), st);
    }
    if (st != noErr && isHEVC()) {
        // Retry from the bare parameter sets: some configuration records carry
        // arrays or flags a decoder refuses while the sets themselves are fine.
        const vps::Bytes extradata = bytesOf(par->extradata, par->extradata_size);
        FormatDescriptionRef fd = makeFormatDescriptionFromHvcCParameterSets(extradata);
        // The first packet is the last resort, used when the record holds no usable sets but the
        // stream may carry them in band.
        if (!fd && firstPacketHint_) fd = makeFormatDescriptionFromHEVCPacket(*firstPacketHint_);
        if (fd) {
            // The member is replaced, not just a local, because makeSample() attaches formatDesc_
            // to its samples and those should match the description the session was created from.
            formatDesc_ = std::move(fd);
            st = createSessionOnce();
            if (debugOn()) log::debugCore(qxLogId_, "[VT] 参数集重试 err=%d", st);
        }
    }
    // A failed creation leaves the flag alone, so if no session has succeeded yet the next attempt
    // queues on the mutex again.
    if (st == noErr) gDriverLoaded.store(true, std::memory_order_seq_cst);
    return st == noErr;
}

OSStatus QXVideoDecoder::createSessionOnce() {
    DecoderSpecification settings;
    // Hardware is preferred but not demanded; set-up asks the session afterwards which kind it
    // got.
    settings.requireHardwareAcceleratedVideoDecoder = false;
    settings.threadCount = decoderThreads_;
    settings.singlePictures = singlePictures_;
    PixelBufferAttributes attrs;
    // The three-plane layouts too (unless the caller wants two planes only):
    // a decoder that makes them hands its own pictures over as they are, with
    // no copy into two planes per frame. The 16-bit ones count only once the
    // renderer registered them.
    attrs.pixelFormats = {kCVPixelFormatType_420YpCbCr10BiPlanarVideoRange,
                          kCVPixelFormatType_420YpCbCr10BiPlanarFullRange,
                          kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange,
                          kCVPixelFormatType_420YpCbCr8BiPlanarFullRange};
    if (!twoPlaneOutputOnly_)
        attrs.pixelFormats.insert(attrs.pixelFormats.end(),
                                  {kCVPixelFormatType_420YpCbCr8Planar, kCVPixelFormatType_420YpCbCr8PlanarFullRange,
                                   kPlanar16VideoRange, kPlanar16FullRange});
    attrs.ioSurfaceBacked = true;
    // Both hints must be set for a scaled output size; with one missing the stream's own
    // dimensions are used, and with neither pair valid the size is left to the session.
    if (outputWidthHint_ >= 1 && outputHeightHint_ >= 1) {
        attrs.width = outputWidthHint_;
        attrs.height = outputHeightHint_;
    } else if (width_ > 0 && height_ > 0) {
        attrs.width = width_;
        attrs.height = height_;
    }
    // The decoder outlives its session: shutdown() invalidates the session
    // before the object goes, so the callback never sees a dead decoder.
    DecompressionOutputCallback cb = [this](void* sampleRefCon, OSStatus status, VTDecodeInfoFlags,
                                            PixelBufferRef image, MediaTime pts, MediaTime) {
        // The per-frame pointer is really an integer, the scan mark given to decodeFrame(), and
        // must not be dereferenced.
        handleDecodedFrame(std::move(image), status, mediaTimeMicros(pts),
                           reinterpret_cast<std::uintptr_t>(sampleRefCon));
    };
    DecompressionSessionRef s;
    const OSStatus st = DecompressionSession::create(formatDesc_, &settings, &attrs, std::move(cb), &s);
    // On failure session_ is left as it was, so createSession() can change the description and
    // call again.
    if (st == noErr) session_ = std::move(s);
    return st;
}

// ---------------------------------------------------------------------------
// Output callback

void QXVideoDecoder::handleDecodedFrame(PixelBufferRef image, OSStatus status, std::int64_t ptsUs,
                                        std::uintptr_t scanMark) {
    {
        // Two modes share this callback. While finishSessionFrames() collects, good pictures are
        // appended to a list and the first error is kept. Otherwise the result goes into the
        // single slot that decodeSynchronously() waits on, where a later callback overwrites an
        // earlier one.
        platform::MutexLock lock(cbMu_);
        if (cbCollecting_) {
            if (image && status == noErr) cbCollected_.push_back({std::move(image), ptsUs, scanMark});
            else if (status != noErr && cbCollectedError_ == 0) cbCollectedError_ = status;
            cbCond_.notifyAll();
            return;
        }
        if (debugOn() && dbgCbLogs_ < kMaxCallbackLogs) {
            ++dbgCbLogs_;
            log::debugCore(qxLogId_, "[VT] 回调 status=%d img=%p", status, static_cast<void*>(image.get()));
        }
        if (debugOn() && image && dbgAttLogs_ < kMaxAttachmentLogs) {
            ++dbgAttLogs_;
            const auto trc = attachmentString(image->attachments(), kCVImageBufferTransferFunctionKey);
            const auto pri = attachmentString(image->attachments(), kCVImageBufferColorPrimariesKey);
            log::debugCore(qxLogId_, "[VT] 帧附件 trc=%s pri=%s", trc ? trc->c_str() : "无", pri ? pri->c_str() : "无");
        }
        cbStatus_ = status;
        cbPtsUs_ = ptsUs;
        cbScanMark_ = scanMark;
        cbBuffer_ = std::move(image);
        cbDone_ = true;
    }
    cbCond_.notifyAll();
}

// ---------------------------------------------------------------------------
// Decoding

void QXVideoDecoder::setRecordLengthSize(vps::Bytes record) {
    if (const int ls = vps::recordLengthSize(record, isHEVC())) bitstreamNALLengthSize_ = ls;
}

QXDecodedVideoOutput QXVideoDecoder::decodePacketOutput(const AVPacket* packet) {
    // Cleared at the start of each call, so a non-zero value afterwards belongs to the latest
    // packet or drain step.
    lastError_.store(0, std::memory_order_relaxed);
    // A packet without payload in mid-stream is legal (Ogg marks a dropped
    // Theora frame with one) and carries no picture: it is skipped. Only a
    // null packet, the demuxer's end, drains the session; draining here would
    // break every picture up to the next key frame.
    if (packet && (!packet->data || packet->size <= 0)) return {};
    if (!packet) {
        // Asynchronous frames are awaited first so their callbacks land before collecting begins.
        // Each null packet then returns at most one picture, so the caller repeats the call to
        // empty the buffer; the repeats find nothing left in the session.
        waitAsyncIfNeeded();
        const bool sticky = stickyInterlacedVerdict();
        // The session may still hold pictures it decoded ahead (frame threads,
        // its own reordering): they join the buffer before it drains.
        finishSessionFrames();
        QXDecodedVideoOutput out = reorder_.drainOne(sticky);
        // A picture that failed in the drain is reported once the good ones
        // are out, as a failed packet would be: a stream whose only pictures
        // fail there never counts as decoded.
        if (!out.pixelBuffer && drainError_ != 0) {
            lastError_.store(drainError_, std::memory_order_relaxed);
            drainError_ = 0;
        }
        return out;
    }

    // A gap between presentation and decode time shows that the stream reorders even if its
    // parameters announced no delay. The buffer is switched on only when the session does not
    // already deliver in presentation order.
    if (packet->pts != AV_NOPTS_VALUE && packet->dts != AV_NOPTS_VALUE && packet->pts != packet->dts) {
        streamReorders_ = true;
        if (!sessionOrdersOutput_) reorder_.setNeedReorder();
    }

    const bool h26x = isH264() || isHEVC();
    const bool hevc = isHEVC();
    std::size_t sideSize = 0;
    const std::uint8_t* side = av_packet_get_side_data(packet, AV_PKT_DATA_NEW_EXTRADATA, &sideSize);
    const vps::Bytes sideRecord = side && sideSize > 0 ? vps::Bytes(side, sideSize) : vps::Bytes{};
    // A new record in the side data describes this very packet, so its length size applies at
    // once. The stored size changes further down, once the record has proved valid.
    int packetLengthSize = bitstreamNALLengthSize_;
    if (h26x && !sideRecord.empty())
        if (const int ls = vps::recordLengthSize(sideRecord, hevc)) packetLengthSize = ls;

    // Payload: Annex B is rewritten with four-byte lengths; parameter sets met
    // before the first picture unit are collected for the coded-scan evidence.
    codedParameterSetsScratch_.clear();
    vps::Bytes payload = bytesOf(packet->data, packet->size);
    bool unitsWalked = false;
    // Looks only at units up to and including the first picture unit. Parameter sets are stored
    // with start codes in front, whatever framing the packet uses. For HEVC the low three bits of
    // the second byte hold the temporal id plus one, so a byte of 0x03 means id 2.
    auto noteUnit = [&](vps::Bytes unit, bool& seenPicture) {
        const int type = vps::nalType(hevc, unit);
        if (seenPicture || !h26x) return;
        if (vps::isPictureUnit(hevc, type)) {
            seenPicture = true;
            if (hevc && hevcTidPackets_ < kMaxHevcTidPackets && unit.size() >= 2) {
                hevcMaxTid_ = std::max(hevcMaxTid_, (unit[1] & 7) - 1);
                ++hevcTidPackets_;
            }
        } else if (vps::isParameterSet(hevc, type)) {
            static constexpr std::uint8_t kCode[4] = {0, 0, 0, 1};
            codedParameterSetsScratch_.insert(codedParameterSetsScratch_.end(), kCode, kCode + 4);
            codedParameterSetsScratch_.insert(codedParameterSetsScratch_.end(), unit.begin(), unit.end());
        }
    };
    if (annexBBitstream_) {
        annexBBuf_.clear();
        // The 64 spare bytes cover the growth when three-byte start codes turn into four-byte
        // lengths, one byte for each such unit.
        annexBBuf_.reserve(payload.size() + 64);
        bool seenPicture = false;
        vps::forEachAnnexBUnit(payload, [&](vps::Bytes unit) {
            if (unit.empty()) return true;  // two codes in a row: nothing to frame
            const std::size_t n = unit.size();
            // The length is written big-endian: a unit of 300 bytes gets 00 00 01 2C.
            const std::uint8_t len[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                         static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
            annexBBuf_.insert(annexBBuf_.end(), len, len + 4);
            annexBBuf_.insert(annexBBuf_.end(), unit.begin(), unit.end());
            noteUnit(unit, seenPicture);
            return true;
        });
        // From here payload points into annexBBuf_, which the next packet overwrites, so anything
        // that outlives this call must copy it.
        payload = vps::Bytes(annexBBuf_.data(), annexBBuf_.size());
        packetLengthSize = 4;
        unitsWalked = true;
    } else if (h26x && codedConfigCanChangeInBand_) {
        bool seenPicture = false;
        // The walk ends at the first picture unit, since noteUnit() ignores what follows. Marking
        // the units as walked keeps updateHevcTemporalStats() from counting this packet a second
        // time.
        vps::forEachLengthPrefixedUnit(payload, packetLengthSize, [&](vps::Bytes unit) {
            noteUnit(unit, seenPicture);
            return !seenPicture;
        });
        unitsWalked = true;
    }

    // Also reached when an Annex B packet held no units, which leaves the rewritten buffer empty.
    if (payload.empty()) {
        lastError_.store(kQXVideoDecoderErrorEmptyPayload, std::memory_order_relaxed);
        return {};
    }
    if (!formatDesc_) {
        lastError_.store(kQXVideoDecoderErrorNoFormatDescription, std::memory_order_relaxed);
        if (debugOn()) log::debugCore(qxLogId_, "[VT] formatDesc 为空");
        return {};
    }
    if (!session_) {  // set-up failed and the caller decodes anyway
        lastError_.store(kVTInvalidSessionErr, std::memory_order_relaxed);
        return {};
    }

    // Parameter-set evidence.
    if (!codedParameterSetsScratch_.empty()) observeCodedParameterSets(codedParameterSetsScratch_, false);
    if (h26x && !sideRecord.empty()) {
        const auto list = vps::extractParameterSets(sideRecord, hevc, vps::ExtractMode::Record, packetLengthSize);
        // A valid record also updates the stored length size for the following packets. One that
        // cannot be parsed leaves that size alone and taints the evidence.
        if (list.valid) {
            setRecordLengthSize(sideRecord);
            if (!list.empty()) observeCodedParameterSets(list.bytes, false);
        } else {
            codedConfigTainted_ = true;
        }
    }
    if (interpolationScanEnabled_) inspectPacketForInterpolation(packet);

    // Times: pts, else dts, else one frame after the last packet.
    const std::int64_t ticks = packet->pts != AV_NOPTS_VALUE   ? packet->pts
                               : packet->dts != AV_NOPTS_VALUE ? packet->dts
                                                               : synthNextPtsTicks_;
    // Without a duration a frame is taken as 1/25 second: 3600 ticks at 1/90000, 40 at 1/1000. A
    // coarse base such as 1/10 divides to 0, which is raised to one tick wherever the value is
    // used, so made-up times still advance.
    const std::int64_t duration = packet->duration >= 1 ? packet->duration : tbDen_ / (tbNum_ * 25);
    synthNextPtsTicks_ = ticks + std::max<std::int64_t>(duration, 1);
    const AVRational tb = {static_cast<int>(tbNum_), static_cast<int>(tbDen_)};
    const std::int64_t ptsUs = av_rescale_q(ticks, tb, kMicros);
    // In a reordered stream, a packet without its own presentation time does
    // not lend its decode (or made-up) time to its picture: a reference
    // picture presents later than it decodes (MPEG program streams leave the
    // time off such pictures; raw streams have none). The session derives
    // the picture's time from the decode time, and when it cannot, the
    // picture takes the time of the packet that brought it out, which keeps
    // the session's presentation order.
    SampleTimes times;
    const bool timeUnknown = packet->pts == AV_NOPTS_VALUE && (streamReorders_ || reorder_.needReorder());
    times.ptsUs = timeUnknown ? AV_NOPTS_VALUE : ptsUs;
    times.dtsUs = packet->dts != AV_NOPTS_VALUE ? av_rescale_q(packet->dts, tb, kMicros) : AV_NOPTS_VALUE;
    // The sample states only a real duration, with 0 for unknown; the guessed one goes into
    // lastPacketDurationUs_, used to space drained pictures that have no time.
    times.durationUs = packet->duration > 0 ? av_rescale_q(packet->duration, tb, kMicros) : 0;
    lastPacketDurationUs_ = av_rescale_q(std::max<std::int64_t>(duration, 1), tb, kMicros);

    if (hevc && !unitsWalked) updateHevcTemporalStats(payload, packetLengthSize);

    // Catch-up: far before the target nothing is shown.
    const std::int64_t target = catchUpTargetUs_.load(std::memory_order_acquire);
    // A target of 0 or below turns catch-up off. The margin brings packets shortly before the
    // target back to the synchronous path, so pictures are already coming out when the target is
    // reached.
    if (target > 0 && ptsUs + kCatchUpMarginUs < target) {
        const bool key = packet->flags & AV_PKT_FLAG_KEY;
        // A key frame that brings new parameters is decoded synchronously even here, because the
        // asynchronous path does not set lastError_ and a refused configuration would go
        // unnoticed. Annex B streams show such a change through a fingerprint that differs from
        // the extradata's.
        bool syncPath = key && side != nullptr;
        if (!syncPath && key && annexBBitstream_ && paramSetFp_ != 0) {
            const std::uint64_t fp = vps::lengthPrefixedParameterSetFingerprint(payload, hevc, 4);
            if (fp != 0 && fp != paramSetFp_) {
                syncPath = true;
                if (debugOn()) log::debugCore(qxLogId_, "[VT] 追赶区参数集切换 → 同步路径浮现错误");
            }
        }
        if (!syncPath) {
            // Ends the pass-through meant for the first picture after a flush. Otherwise the first
            // picture decoded after the skipped stretch would bypass the window of a reordering
            // stream and make the ones that present before it late.
            reorder_.clearFirstAfterFlush();
            // Read once for the whole process; changing the variable later has no effect.
            static const bool noNonReferenceDrop = env::present("QX_NO_NRDROP");
            if (!noNonReferenceDrop && isNonReferencePacket(payload, packetLengthSize)) {
                ++nrDropped_;
                if (debugOn() && (nrDropped_ - 1) % kDropLogEvery == 0)
                    log::debugCore(qxLogId_, "[VT] 追赶丢弃非参考帧 累计=%lld", static_cast<long long>(nrDropped_));
                return {};
            }
            decodeAsynchronously(packet, payload, times);
            return {};
        }
    }
    return decodeSynchronously(payload, ptsUs, times);
}

void QXVideoDecoder::updateHevcTemporalStats(vps::Bytes payload, int lengthSize) {
    // Sampling stops after a fixed number of packets. One picture unit per packet is enough, as
    // the units of one picture share a temporal id.
    if (hevcTidPackets_ >= kMaxHevcTidPackets) return;
    vps::forEachLengthPrefixedUnit(payload, lengthSize, [&](vps::Bytes unit) {
        if (unit.size() < 2) return false;
        if (!vps::isPictureUnit(true, vps::nalType(true, unit))) return true;
        hevcMaxTid_ = std::max(hevcMaxTid_, (unit[1] & 7) - 1);
        ++hevcTidPackets_;
        return false;
    });
}

// Tells whether a packet can be dropped without harming later pictures. A doubtful case must
// answer false, since losing a referenced picture damages those predicted from it.
bool QXVideoDecoder::isNonReferencePacket(vps::Bytes payload, int lengthSize) const {
    if (isH264()) {
        int pictures = 0;
        bool referenced = false;
        vps::forEachLengthPrefixedUnit(payload, lengthSize, [&](vps::Bytes unit) {
            const int type = vps::nalType(false, unit);
            if (type >= 1 && type <= 5) {
                ++pictures;
                // These two bits are nal_ref_idc. A first byte of 0x01 gives 0, not referenced;
                // 0x41 gives 2, and one such slice keeps the whole packet.
                if ((unit[0] >> 5) & 3) referenced = true;
            }
            return !referenced;
        });
        return pictures > 0 && !referenced;
    }
    if (isHEVC()) {
        // Until enough packets are sampled the highest temporal id is not reliable, and nothing is
        // dropped.
        if (hevcTidPackets_ < kMinHevcTidPacketsForDrop) return false;
        int pictures = 0;
        bool referenced = false;
        int maxTid = -1;
        vps::forEachLengthPrefixedUnit(payload, lengthSize, [&](vps::Bytes unit) {
            if (unit.size() < 2) return false;
            const int type = vps::nalType(true, unit);
            // Types from 32 up are parameter sets, messages and the like, not slices, and do not
            // affect the decision.
            if (type >= 32) return true;
            ++pictures;
            // Sub-layer non-reference types: TRAIL_N, TSA_N, STSA_N, RADL_N, RASL_N.
            if (type != 0 && type != 2 && type != 4 && type != 6 && type != 8) referenced = true;
            maxTid = std::max(maxTid, (unit[1] & 7) - 1);
            return !referenced;
        });
        // Sub-layer non-reference pictures can still serve higher temporal layers, so only the top
        // layer seen so far may go: with hevcMaxTid_ at 2, a TRAIL_N picture of id 1 is kept and
        // one of id 2 dropped.
        return pictures > 0 && !referenced && maxTid >= hevcMaxTid_;
    }
    return false;
}

SampleBufferRef QXVideoDecoder::makeSample(BlockBufferRef block, std::size_t size, const SampleTimes& times,
                                           OSStatus* status) const {
    // An unknown time must reach the session as an invalid one, not as a huge negative number, so
    // that the session can derive it.
    auto micros = [](std::int64_t us) { return us == AV_NOPTS_VALUE ? MediaTime::invalid() : MediaTime::make(us, 1000000); };
    SampleTimingInfo timing;
    timing.duration = MediaTime::make(times.durationUs, 1000000);
    timing.presentationTimeStamp = micros(times.ptsUs);
    timing.decodeTimeStamp = micros(times.dtsUs);
    SampleBufferRef sample;
    *status = SampleBuffer::create(std::move(block), true, formatDesc_, 1, {timing}, {size}, &sample);
    return *status == noErr ? sample : nullptr;
}

QXDecodedVideoOutput QXVideoDecoder::decodeSynchronously(vps::Bytes payload, std::int64_t packetUs,
                                                         const SampleTimes& times) {
    // Catch-up frames still in flight report into the same single slot; waiting here keeps a late
    // callback from being taken for this packet's result.
    waitAsyncIfNeeded();
    BlockBufferRef block;
    // The block refers to the payload without copying, so the packet or annexBBuf_ must stay
    // unchanged while the session reads it.
    OSStatus st = BlockBuffer::createReferencing(payload.data(), payload.size(), &block);
    if (st != noErr) {
        lastError_.store(kQXVideoDecoderErrorBlockBuffer, std::memory_order_relaxed);
        if (debugOn()) log::debugCore(qxLogId_, "[VT] CMBlockBuffer 失败 %d", st);
        return {};
    }
    SampleBufferRef sample = makeSample(std::move(block), payload.size(), times, &st);
    if (!sample) {
        lastError_.store(kQXVideoDecoderErrorSampleBuffer, std::memory_order_relaxed);
        if (debugOn()) log::debugCore(qxLogId_, "[VT] CMSampleBuffer 失败 %d", st);
        return {};
    }
    {
        // The slot is cleared before decodeFrame(), because the callback may run inside that call
        // and a later reset would wipe its result.
        platform::MutexLock lock(cbMu_);
        cbDone_ = false;
        cbStatus_ = noErr;
        cbBuffer_.reset();
        cbPtsUs_ = AV_NOPTS_VALUE;
        cbScanMark_ = 0;
    }
    // The packet's scan verdict goes in with its sample and comes out with
    // its picture, which the session may hand out several packets later.
    VTDecodeInfoFlags info = 0;
    st = session_->decodeFrame(sample, 0, reinterpret_cast<void*>(scanMarkForPacket()), &info);
    // Set before the status check, so even after a failed call a drain or flush still asks the
    // session for pictures it holds.
    sessionMayHoldPictures_ = true;
    if (st != noErr) {
        lastError_.store(st, std::memory_order_relaxed);
        if (debugOn() && dbgDecodeErrLogs_ < kMaxDecodeErrorLogs) {
            ++dbgDecodeErrLogs_;
            log::debugCore(qxLogId_, "[VT] DecodeFrame 错误 %d (flags=%u)", st, info);
        }
        return {};
    }

    PixelBufferRef picture;
    // The packet's own time is the fallback; the time reported by the callback wins, as the
    // picture may belong to an earlier packet.
    std::int64_t pictureUs = packetUs;
    std::uintptr_t pictureMark = 0;
    {
        platform::UniqueMutexLock lock(cbMu_);
        // The wait loops here, not in a predicate, so the analysis sees
        // cbDone_ read under cbMu_.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCallbackWaitLimitMs);
        while (!cbDone_)
            if (cbCond_.waitUntil(lock, deadline) == std::cv_status::timeout) break;
        if (!cbDone_) {
            lock.unlock();
            lastError_.store(kVTVideoDecoderMalfunctionErr, std::memory_order_relaxed);
            return {};
        }
        // A callback error does not end the call: it is recorded, and noPicture() below may still
        // release a held picture. The caller can therefore get a picture and an error together.
        if (cbStatus_ != noErr) {
            lastError_.store(cbStatus_, std::memory_order_relaxed);
            if (debugOn() && dbgCbErrLogs_ < kMaxCallbackErrorLogs) {
                ++dbgCbErrLogs_;
                log::debugCore(qxLogId_, "[VT] 回调错误 status=%d", cbStatus_);
            }
            cbBuffer_.reset();
        } else {
            picture = std::move(cbBuffer_);
            pictureMark = cbScanMark_;
            if (cbPtsUs_ != AV_NOPTS_VALUE) pictureUs = cbPtsUs_;
            lastSessionPictureUs_ = pictureUs;
        }
    }

    std::uint8_t verdict = 0;
    bool covered = false;
    scanVerdictOfMark(pictureMark, &verdict, &covered);
    const bool sticky = stickyInterlacedVerdict();
    if (picture) return reorder_.insert(std::move(picture), pictureUs, verdict, covered, sticky);
    return reorder_.noPicture(sticky);
}

void QXVideoDecoder::decodeAsynchronously(const AVPacket* packet, vps::Bytes payload, const SampleTimes& times) {
    BlockBufferRef block;
    // Sharing is possible only while payload is the packet's own memory. Rewritten Annex B data
    // lies in annexBBuf_, which the next packet reuses while this frame may still be decoding, so
    // it takes the copying path below.
    if (packet->buf && payload.data() == packet->data) {
        // Keep the packet's own buffer alive instead of copying it.
        if (AVBufferRef* ref = av_buffer_ref(packet->buf)) {
            // The block owns this extra reference through its release callback; the caller may
            // unreference the packet as soon as this method returns.
            auto holder = std::make_shared<AVBufferRef*>(ref);
            BlockBuffer::createWithCustomBlockSource(const_cast<std::uint8_t*>(payload.data()), payload.size(),
                                                     [holder](void*, std::size_t) { av_buffer_unref(holder.get()); },
                                                     &block);
        }
    }
    if (!block) {
        if (BlockBuffer::createAllocated(payload.size(), &block) != noErr || !block) return;
        if (block->replaceDataBytes(payload.data(), 0, payload.size()) != noErr) return;
    }
    OSStatus st = noErr;
    SampleBufferRef sample = makeSample(std::move(block), payload.size(), times, &st);
    if (!sample) return;
    VTDecodeInfoFlags info = 0;
    // The frame is decoded so that later pictures can refer to it, but its output is suppressed.
    // Failures are not stored in lastError_.
    st = session_->decodeFrame(sample, kVTDecodeFrame_EnableAsynchronousDecompression | kVTDecodeFrame_DoNotOutputFrame,
                               nullptr, &info);
    sessionMayHoldPictures_ = true;
    if (st == noErr) asyncInFlight_ = true;
}

void QXVideoDecoder::waitAsyncIfNeeded() {
    if (asyncInFlight_ && session_) session_->waitForAsynchronousFrames();
    asyncInFlight_ = false;
}

void QXVideoDecoder::finishSessionFrames() {
    // Makes repeated drain calls cheap: once drained, the session is not asked again until another
    // packet has been submitted.
    if (!session_ || !sessionMayHoldPictures_) return;
    {
        // Finishing can bring out several pictures in a row, and the single slot would keep only
        // the last, so the callback is switched to the list first.
        platform::MutexLock lock(cbMu_);
        cbCollecting_ = true;
        cbCollected_.clear();
        cbCollectedError_ = 0;
    }
    session_->finishDelayedFrames();
    std::vector<CollectedPicture> collected;
    {
        platform::MutexLock lock(cbMu_);
        cbCollecting_ = false;
        // The list is moved out under the lock and worked through after it, so cbMu_ is not held
        // while the reorder buffer takes its own mutex.
        collected.swap(cbCollected_);
        if (cbCollectedError_ != 0) drainError_ = cbCollectedError_;
    }
    sessionMayHoldPictures_ = false;
    for (auto& [picture, pts, mark] : collected) {
        std::uint8_t verdict = 0;
        bool covered = false;
        scanVerdictOfMark(mark, &verdict, &covered);
        // A picture without a time is placed one packet duration after the one before it: after
        // 1000000 with a duration of 40000 it gets 1040000, and another such picture 1080000.
        if (pts == AV_NOPTS_VALUE) {
            if (lastSessionPictureUs_ == AV_NOPTS_VALUE) continue;  // nothing to place it after
            pts = lastSessionPictureUs_ + std::max<std::int64_t>(lastPacketDurationUs_, 1);
        }
        lastSessionPictureUs_ = pts;
        reorder_.stash(std::move(picture), pts, verdict, covered);
    }
}

// ---------------------------------------------------------------------------
// Flush, shutdown, accessors

void QXVideoDecoder::flush() {
    // Must come first: a frame still in flight could otherwise call back after the resets below
    // and leave a picture from before the seek.
    waitAsyncIfNeeded();
    flushInterpolationScan();
    // Pictures the session decoded ahead belong to before the seek: drop
    // them without decoding what it still holds.
    if (session_ && sessionMayHoldPictures_) {
        session_->discardDelayedFrames();
        sessionMayHoldPictures_ = false;
    }
    {
        platform::MutexLock lock(cbMu_);
        cbDone_ = true;
        cbStatus_ = noErr;
        cbBuffer_.reset();
    }
    reorder_.reset();
    drainError_ = 0;
    // Made-up times start again at 0, so after a seek a stream with neither pts nor dts counts
    // from the beginning.
    synthNextPtsTicks_ = 0;
    lastSessionPictureUs_ = AV_NOPTS_VALUE;
}

// Runs from the destructor and at the start of each set-up, so it must also cope with a decoder
// that has no session. In-flight frames are awaited and the session invalidated before the state
// its callback writes to is cleared.
void QXVideoDecoder::shutdown() {
    waitAsyncIfNeeded();
    setInterpolationScanEnabled(false, nullptr);
    if (session_) {
        session_->invalidate();
        session_.reset();
    }
    sessionMayHoldPictures_ = false;
    deinterlacePropertiesAttempted_ = false;
    formatDesc_.reset();
    {
        platform::MutexLock lock(cbMu_);
        cbBuffer_.reset();
        cbCollected_.clear();
    }
    reorder_.reset();
    synthNextPtsTicks_ = 0;
    lastSessionPictureUs_ = AV_NOPTS_VALUE;
}

void QXVideoDecoder::setCatchUpTargetUs(std::int64_t targetUs) {
    // Pairs with the acquire load in decodePacketOutput(), so another thread may move the target
    // while packets are decoded; the new value counts from the next packet that reads it.
    catchUpTargetUs_.store(targetUs, std::memory_order_release);
}

// A session that decodes on the processor (libavcodec behind the platform's
// session, the only kind on a machine without a video accelerator) is named
// as the software decoder it is.
std::string QXVideoDecoder::decoderName() const {
    return QXLocalizedDecoderName(isHardwareDecoding_ ? "renderer.decoder.vtHW" : "renderer.decoder.ffmpegSW");
}

// ---------------------------------------------------------------------------
// Format descriptions

FormatDescriptionRef QXVideoDecoder::makeFormatDescriptionFromAvcC(vps::Bytes avcC) const {
    return vtformat::fromAvcC(avcC);
}

FormatDescriptionRef QXVideoDecoder::makeFormatDescriptionFromHvcCParameterSets(vps::Bytes hvcC) const {
    return vtformat::fromHvcCParameterSets(hvcC);
}

FormatDescriptionRef QXVideoDecoder::makeFormatDescriptionFromAnnexB(CMVideoCodecType codec,
                                                                     vps::Bytes extradata) const {
    return vtformat::fromAnnexB(codec, extradata);
}

FormatDescriptionRef QXVideoDecoder::makeFormatDescriptionFromHEVCPacket(vps::Bytes packet) const {
    // Depends on the stored length size, so setupWithCodecParameters() reads that from the
    // extradata before the session is created.
    return vtformat::fromHEVCPacket(packet, bitstreamNALLengthSize_);
}

void QXVideoDecoder::applyColorExtensionsWithParameters(const AVCodecParameters* par) {
    // With no description or no declared colours there is nothing to write, and formatDesc_ stays
    // as it is.
    if (!formatDesc_ || vtformat::colorExtensionsForParameters(par).empty()) return;
    OSStatus st = noErr;
    // Tagging yields a new description instead of changing the old one, so a failure costs the
    // tags alone and set-up goes on with the untagged description.
    FormatDescriptionRef tagged = vtformat::withColorExtensions(formatDesc_, par, &st);
    if (!tagged) {
        if (debugOn()) log::debugCore(qxLogId_, "[VT] 色彩扩展写入失败 err=%d（保留原描述）", st);
        return;
    }
    formatDesc_ = std::move(tagged);
    if (debugOn()) {
        auto tag = [&](const char* key) {
            auto v = formatDesc_->extension(key);
            if (v && std::holds_alternative<std::string>(*v)) return std::get<std::string>(*v);
            return std::string("(未声明)");
        };
        auto full = formatDesc_->extension(kCMFormatDescriptionExtension_FullRangeVideo);
        const int fullRange = full && std::holds_alternative<bool>(*full) ? std::get<bool>(*full) : 0;
        log::debugCore(qxLogId_, "[VT] 色彩扩展已写入 formatDesc: pri=%s trc=%s mat=%s full=%d",
                       tag(kCVImageBufferColorPrimariesKey).c_str(), tag(kCVImageBufferTransferFunctionKey).c_str(),
                       tag(kCVImageBufferYCbCrMatrixKey).c_str(), fullRange);
    }
}
