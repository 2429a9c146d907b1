// QXVideoDecoder: the hardware-path conformer of QXVideoDecoding. It decodes
// one video stream (H.264, HEVC, AV1, VP9, VP8, ProRes, MPEG-2, MPEG-4 part 2,
// VC-1) with a decompression session into bi-planar 4:2:0 pixel buffers.
//
// - Packets are decoded synchronously, one picture per call, through the
//   session's output callback; a small presentation-time reorder buffer
//   (QXVTReorderBuffer) turns decode order into presentation order.
// - During a seek catch-up, pictures more than 80 ms before the target are
//   decoded asynchronously without output, and non-reference pictures (H.264
//   nal_ref_idc 0; HEVC sub-layer non-reference pictures of the highest
//   temporal layer seen) are not decoded at all.
// - Annex B streams are converted to four-byte length prefixes; parameter sets
//   arriving in-band or as new extradata feed the coded-scan evidence.
// - While the interpolation scan is on, every packet also goes through a
//   libavcodec parser that reads its field order and picture structure; the
//   verdict of each packet rides through the session with its sample and
//   comes out with its picture (QXVideoDecoderInterpolationScan.cpp).
// - The first session of the process is created under a process-wide lock.
//
// Threads: one caller thread drives a decoder (the decode thread, the
// thumbnailer's thread or the warm-up task); setCatchUpTargetUs may come from
// any thread. The session's output callback only touches the cb* fields under
// cbMu_. Owned through std::shared_ptr by its user.
#pragma once

#include "decode/QXVTReorderBuffer.hpp"
#include "decode/QXVideoDecoding.hpp"
#include "decode/VideoParameterSets.hpp"

#include "BrimloPlayerZovudArod/QXVideoDecoders.hpp"

#include "platform/DecompressionSession.hpp"
#include "platform/FormatDescription.hpp"
#include "platform/ThreadSafety.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVCodecParserContext;

// Set-up results besides 0.
inline constexpr int kQXVideoDecoderUnsupportedCodec = -1;
inline constexpr int kQXVideoDecoderNoFormatDescription = -2;
inline constexpr int kQXVideoDecoderSessionCreationFailed = -3;
// lastError() values of our own (others are the session's status codes).
inline constexpr int kQXVideoDecoderErrorEmptyPayload = 1;
inline constexpr int kQXVideoDecoderErrorBlockBuffer = 2;
inline constexpr int kQXVideoDecoderErrorNoFormatDescription = 3;
inline constexpr int kQXVideoDecoderErrorSampleBuffer = 4;

class QXVideoDecoder final : public QXVideoDecoding {
public:
    // A catch-up packet this far (or less) before the target is decoded with output.
    static constexpr std::int64_t kCatchUpMarginUs = 80000;
    // The HEVC temporal-layer statistics stop after this many counted packets.
    static constexpr std::int32_t kMaxHevcTidPackets = 1000000;
    // HEVC packets counted before a non-reference picture may be dropped.
    static constexpr std::int32_t kMinHevcTidPacketsForDrop = 30;
    // How long a synchronous decode waits for a callback that the session
    // owes: the session calls back before decodeFrame returns, so this only
    // ends a wait on a session that broke that promise.
    static constexpr int kCallbackWaitLimitMs = 2000;

    QXVideoDecoder();
    ~QXVideoDecoder() override;
    QXVideoDecoder(const QXVideoDecoder&) = delete;
    QXVideoDecoder& operator=(const QXVideoDecoder&) = delete;

    // QXVideoDecoding, in the interface's order.
    int setupWithCodecParameters(const AVCodecParameters* parameters, std::int64_t timeBaseNumerator,
                                 std::int64_t timeBaseDenominator) override;
    QXDecodedVideoOutput decodePacketOutput(const AVPacket* packet) override;
    void flush() override;
    void shutdown() override;
    void setCatchUpTargetUs(std::int64_t targetUs) override;
    void setInterpolationScanEnabled(bool enabled, const AVCodecParameters* parameters) override;
    bool isHardwareDecoding() const override { return isHardwareDecoding_; }
    std::uint8_t decodingBackend() const override { return kQXDecodingBackendVideoToolbox; }
    std::string decoderName() const override;
    int lastError() const override { return lastError_.load(std::memory_order_relaxed); }
    std::uint32_t qxLogId() const override { return qxLogId_; }
    void setQxLogId(std::uint32_t logId) override { qxLogId_ = logId; }

    // The stream's first packet, used only by the HEVC retry of session
    // creation; set before set-up and cleared right after.
    void setFirstPacketHint(std::optional<std::vector<std::uint8_t>> packet) { firstPacketHint_ = std::move(packet); }
    // When both are at least 1, pictures come out at this size (thumbnails).
    void setOutputWidthHint(std::int32_t w) { outputWidthHint_ = w; }
    void setOutputHeightHint(std::int32_t h) { outputHeightHint_ = h; }
    std::int32_t outputWidthHint() const { return outputWidthHint_; }
    std::int32_t outputHeightHint() const { return outputHeightHint_; }
    // Before set-up: how many threads decode (0: one per core), and whether
    // pictures are decoded one at a time (thumbnails: the threads share a
    // picture, which comes out of the packet that carries it).
    void setDecoderThreads(int count) { decoderThreads_ = count; }
    void setSinglePictures(bool on) { singlePictures_ = on; }
    // Before set-up: pictures only in the two-plane layouts (a luma plane and
    // one of interleaved chroma), never the three-plane ones, for a consumer
    // that samples chroma from one plane.
    void setTwoPlaneOutputOnly(bool on) { twoPlaneOutputOnly_ = on; }

    // The caller knows the content is interlaced (a decoder replacing another).
    void requestFrameLocalDeinterlacingForKnownCodedContent();
    void requestFrameLocalDeinterlacingIfNeeded(const char* reason);
    // Parameter sets (Annex B form) seen in the sample description (baseline)
    // or in the stream, as evidence of the coded scan type.
    void observeCodedParameterSets(qx::vps::Bytes sets, bool baseline);
    bool stickyInterlacedVerdict() const { return interpolationScanEnabled_ && interpolationScanInterlaced_; }
    void waitAsyncIfNeeded();
    // The session's output hand-over (any thread). scanMark is the reference
    // value the picture's sample went in with: its packet's scan verdict.
    void handleDecodedFrame(platform::PixelBufferRef image, platform::OSStatus status, std::int64_t ptsUs,
                            std::uintptr_t scanMark = 0);

    // The interpolation scan's parser, built from the scan's copy of the
    // codec parameters; false (and no parser) when the codec has none or the
    // copy is missing.
    bool rebuildInterpolationScanParser();
    // The parameter sets the scan trusts: those of its copy's extradata when
    // they agree with the coded-scan evidence, else none.
    void reseedInterpolationScanConfigFingerprint();

    // Opens and closes a throw-away session for H.264 (27) or HEVC (173)
    // unless QX_NO_WARMUP is present; other codecs do nothing.
    static void warmUpDecoderForCodecID(int codecId);

    // Format-description builders on this decoder's state.
    platform::FormatDescriptionRef makeFormatDescriptionFromAvcC(qx::vps::Bytes avcC) const;
    platform::FormatDescriptionRef makeFormatDescriptionFromHvcCParameterSets(qx::vps::Bytes hvcC) const;
    platform::FormatDescriptionRef makeFormatDescriptionFromAnnexB(platform::CMVideoCodecType codec,
                                                                   qx::vps::Bytes extradata) const;
    platform::FormatDescriptionRef makeFormatDescriptionFromHEVCPacket(qx::vps::Bytes packet) const;
    void applyColorExtensionsWithParameters(const AVCodecParameters* parameters);

    // For tests and diagnostics.
    const platform::FormatDescriptionRef& formatDescription() const { return formatDesc_; }
    bool annexBBitstream() const { return annexBBitstream_; }
    std::uint64_t paramSetFingerprint() const { return paramSetFp_; }
    std::int64_t nonReferenceDropped() const { return nrDropped_; }
    int reorderDepth() const { return reorder_.depth(); }
    // Frame-local deinterlacing requests made of the session (at most one per session).
    int frameLocalDeinterlacingRequests() const { return deinterlaceRequests_; }
    bool interpolationScanHasParser() const { return interpolationScanParser_ != nullptr; }

private:
    bool isH264() const { return codecType_ == platform::kCMVideoCodecType_H264; }
    bool isHEVC() const { return codecType_ == platform::kCMVideoCodecType_HEVC; }
    bool buildFormatDescription(const AVCodecParameters* par);
    bool createSession(const AVCodecParameters* par);
    platform::OSStatus createSessionOnce();
    // Pictures the session still holds go into the reorder buffer (drain).
    void finishSessionFrames();
    bool isNonReferencePacket(qx::vps::Bytes payload, int lengthSize) const;
    void updateHevcTemporalStats(qx::vps::Bytes payload, int lengthSize);
    // The times a sample carries: the presentation time only when the packet
    // has one, its decode time when it has one, and its duration.
    struct SampleTimes {
        std::int64_t ptsUs = AV_NOPTS_VALUE;
        std::int64_t dtsUs = AV_NOPTS_VALUE;
        std::int64_t durationUs = 0;
    };
    QXDecodedVideoOutput decodeSynchronously(qx::vps::Bytes payload, std::int64_t packetUs, const SampleTimes& times);
    void decodeAsynchronously(const AVPacket* packet, qx::vps::Bytes payload, const SampleTimes& times);
    platform::SampleBufferRef makeSample(platform::BlockBufferRef block, std::size_t size, const SampleTimes& times,
                                         platform::OSStatus* status) const;
    void scanVerdictForPicture(std::uint8_t* verdict, bool* covered) const;
    // The current packet's verdict packed as its sample's reference value,
    // and the verdict a picture that came out with such a value carries now.
    std::uintptr_t scanMarkForPacket() const;
    void scanVerdictOfMark(std::uintptr_t mark, std::uint8_t* verdict, bool* covered) const;
    void inspectPacketForInterpolation(const AVPacket* packet);
    void flushInterpolationScan();
    void resetInterpolationScanMarks();
    // The three recurring changes of the scan's state.
    void takeInterlacedScanVerdict();
    void resetInterpolationScanToUnknown();
    void closeInterpolationScanParser();
    void freeInterpolationScanParameters();
    // The scan's parameter copy takes new parameter sets (the bytes of a
    // record or an Annex B list) and its parser is rebuilt; false when that
    // failed (the old extradata and parser are back, the verdict unknown).
    bool replaceInterpolationScanExtradata(qx::vps::Bytes sets);
    // Whether every unit of an HEVC packet's list (without SPS) is already in
    // the scan's extradata, so the packet brings nothing new.
    bool hevcPacketSetsRetained(qx::vps::Bytes packetList, std::uint64_t packetListFp);
    std::int64_t microsFromTicks(std::int64_t ticks) const;
    void setRecordLengthSize(qx::vps::Bytes record);

    platform::DecompressionSessionRef session_;
    platform::FormatDescriptionRef formatDesc_;
    std::int32_t width_ = 0;
    std::int32_t height_ = 0;
    std::int64_t tbNum_ = 1;
    std::int64_t tbDen_ = 1;
    bool annexBBitstream_ = false;
    std::uint64_t paramSetFp_ = 0;
    QXVTReorderBuffer reorder_;
    // The stream's pictures present in another order than they decode (a
    // stated delay, or a packet whose times differ); the session hands its
    // pictures out in presentation order by itself.
    bool streamReorders_ = false;
    bool sessionOrdersOutput_ = false;
    std::int64_t synthNextPtsTicks_ = 0;

    platform::Mutex cbMu_;
    platform::ConditionVariable cbCond_;
    int dbgCbLogs_ GUARDED_BY(cbMu_) = 0;
    int dbgAttLogs_ GUARDED_BY(cbMu_) = 0;
    int dbgDecodeErrLogs_ = 0;
    int dbgCbErrLogs_ = 0;
    platform::OSStatus cbStatus_ GUARDED_BY(cbMu_) = 0;
    std::atomic<std::int32_t> lastError_{0};
    platform::PixelBufferRef cbBuffer_ GUARDED_BY(cbMu_);
    bool cbDone_ GUARDED_BY(cbMu_) = false;
    std::int64_t cbPtsUs_ GUARDED_BY(cbMu_) = AV_NOPTS_VALUE;
    std::uintptr_t cbScanMark_ GUARDED_BY(cbMu_) = 0;
    // While the session hands out its held pictures at the end of a stream
    // (or throws them away on a flush), the callback collects them here.
    bool cbCollecting_ GUARDED_BY(cbMu_) = false;
    struct CollectedPicture {
        platform::PixelBufferRef picture;
        std::int64_t ptsUs = AV_NOPTS_VALUE;
        std::uintptr_t scanMark = 0;
    };
    std::vector<CollectedPicture> cbCollected_ GUARDED_BY(cbMu_);
    std::int32_t cbCollectedError_ GUARDED_BY(cbMu_) = 0;  // the first failed picture of the drain
    // A picture the session failed while draining, not yet reported (decoding thread).
    std::int32_t drainError_ = 0;
    std::atomic<std::int64_t> catchUpTargetUs_{-1};
    bool asyncInFlight_ = false;
    // The session may hold pictures (a sample went in since the last drain).
    bool sessionMayHoldPictures_ = false;
    // Time of the last picture taken from the session and the last packet's
    // duration: a held picture that comes out at the end without a time of
    // its own follows it by one duration.
    std::int64_t lastSessionPictureUs_ = AV_NOPTS_VALUE;
    std::int64_t lastPacketDurationUs_ = 0;
    std::vector<std::uint8_t> annexBBuf_;
    std::vector<std::uint8_t> codedParameterSetsScratch_;

    // Coded-scan evidence.
    std::uint64_t codedSPSFingerprint_ = 0;
    std::int32_t codedHEVCConfig_ = 0;
    bool codedConfigTainted_ = false;
    std::int32_t codedBaselineHEVCConfig_ = 0;
    bool codedBaselineHadSets_ = false;
    bool codedInterlacedSeen_ = false;
    bool codedConfigCanChangeInBand_ = false;

    std::int32_t bitstreamNALLengthSize_ = 4;
    platform::CMVideoCodecType codecType_ = 0;
    bool deinterlacePropertiesAttempted_ = false;
    int deinterlaceRequests_ = 0;
    std::int32_t hevcMaxTid_ = 0;
    std::int32_t hevcTidPackets_ = 0;
    std::int64_t nrDropped_ = 0;

    // Interpolation scan state. The parser, its context and the parameter
    // copy (whose extradata is replaced when parameter sets change) are owned
    // here and exist only while the scan is on.
    AVCodecParserContext* interpolationScanParser_ = nullptr;
    AVCodecContext* interpolationScanContext_ = nullptr;
    AVCodecParameters* interpolationScanParameters_ = nullptr;
    // The parameter sets the scan trusts, and the extradata (or last
    // new-extradata record) its parser was built with; 0 = none.
    std::uint64_t interpolationScanParameterSetFp_ = 0;
    std::uint64_t interpolationScanExtradataFp_ = 0;
    // The last packet list (without SPS) found in the scan's extradata, and
    // that extradata's fingerprint: a repeat needs no second look.
    std::uint64_t scanRepeatPacketFp_ = 0;
    std::uint64_t scanRepeatRetainedFp_ = 0;
    std::int32_t interpolationScanNALLengthSize_ = 4;
    // A payload without a buffer of its own, copied with padding for the parser.
    std::vector<std::uint8_t> interpolationScanPadded_;
    // Counts every switch of the scan; a picture whose sample went in under
    // another count carries no verdict.
    std::uint32_t interpolationScanEpoch_ = 0;
    bool interpolationScanKnown_ = false;
    bool interpolationScanInterlaced_ = false;
    bool interpolationScanEnabled_ = false;
    bool interpolationCurrentPacketScanCovered_ = false;
    bool interpolationScanAwaitingRandomAccess_ = false;
    std::int32_t interpolationScanHEVCConfig_ = 0;
    std::int64_t interpolationScanSafeFromPTSUs_ = INT64_MAX;

    bool isHardwareDecoding_ = false;
    std::uint32_t qxLogId_ = 0;
    std::int32_t outputWidthHint_ = 0;
    std::int32_t outputHeightHint_ = 0;
    int decoderThreads_ = 0;
    bool singlePictures_ = false;
    bool twoPlaneOutputOnly_ = false;
    std::optional<std::vector<std::uint8_t>> firstPacketHint_;
};
