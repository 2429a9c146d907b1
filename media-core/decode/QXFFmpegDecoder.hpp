// QXFFmpegDecoder: the software conformer of QXVideoDecoding. It decodes one
// video stream with libavcodec (AV1 through the libdav1d wrapper when present)
// and turns every picture into a bi-planar 4:2:0 pixel buffer from a pool of
// its own: '420v'/'420f' for 8-bit sources, 'x420'/'xf20' for deeper ones,
// whatever their chroma layout (4:2:2, 4:4:4 and RGB are converted). Samples
// keep their range; the buffer's format names it, and the colour tags travel
// as attachments.
//
// - Direct AV1 path: with planar output allowed and no size hint, AV1 4:2:0
//   streams of 8 or 10 bits are decoded by dav1d itself straight into pooled
//   three-plane surfaces (QXDirectPicturePool) that are handed out without a
//   copy ('y420', 'f420', 'Y3LV', 'Y3LF'). Dolby Vision profile 10 streams
//   get each picture's own metadata block from its T.35 entry, also when a
//   size hint scales their pictures through the converter. A stream the
//   direct path cannot wrap (4:4:4, 12-bit) goes to libavcodec at set-up, or
//   at its first packet when only that carries the sequence header.
//
// - Range: a declared range (codec parameters, or a "yuvj" format) is final;
//   otherwise the first picture that declares one decides, once.
// - Catch-up: while a packet lies more than 80 ms before the target the codec
//   skips non-reference pictures; pictures more than 40 ms before it are
//   dropped before conversion.
// - Low delay by default, so the first picture comes out of the first
//   packets; AV1 may take extra frame contexts within the process-wide budget
//   (Av1FrameBudget); during catch-up, AV1 packets (or their tails) that
//   carry only non-reference frames are not sent (Av1TemporalUnit).
// - At most 8 converted pictures are held outside the end-of-stream drain.
//
// Threads: one caller thread at a time drives a decoder; setCatchUpTargetUs
// may come from any thread. Owned by its user (unique or shared pointer).
#pragma once

#include "io/Av1TemporalUnit.hpp"
#include "decode/DoviParser.hpp"
#include "decode/QXVideoDecoding.hpp"

#include "platform/Attachments.hpp"
#include "platform/PixelBufferPool.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

struct AVCodecContext;
struct AVFrame;
struct SwsContext;
struct Dav1dContext;
struct Dav1dData;
struct Dav1dPicture;
class QXDirectPicturePool;

// Set-up results besides 0.
inline constexpr int kQXFFmpegDecoderNoDecoder = -1;
inline constexpr int kQXFFmpegDecoderContextAllocFailed = -2;
inline constexpr int kQXFFmpegDecoderParametersFailed = -3;
inline constexpr int kQXFFmpegDecoderOpenFailed = -4;
inline constexpr int kQXFFmpegDecoderFrameAllocFailed = -5;
inline constexpr int kQXFFmpegDecoderPoolFailed = -6;
// rebuildPool results besides 0 and -6.
inline constexpr int kQXFFmpegDecoderConverterFailed = -7;
// setupDav1d results besides 0.
inline constexpr int kQXDav1dUnsuitableSequence = -1;
inline constexpr int kQXDav1dOpenFailed = -2;

// One converted picture waiting to be returned.
struct QXPendingSoftwareFrame {
    platform::PixelBufferRef pixelBuffer;
    std::int64_t ptsUs = 0;
    std::uint8_t scanVerdict = 1;
    bool scanCovered = true;
};

class QXFFmpegDecoder final : public QXVideoDecoding {
public:
    // A packet this far (or less) before the catch-up target is decoded in full.
    static constexpr std::int64_t kSkipMarginUs = 80000;
    // A picture this far (or less) before the target is still returned.
    static constexpr std::int64_t kDropMarginUs = 40000;
    // Duration given to pictures without one (25 frames per second).
    static constexpr std::int64_t kDefaultFrameUs = 40000;
    // Converted pictures held before a call returns (outside the drain).
    static constexpr std::size_t kMaxPending = 8;
    // Buffers the output pool keeps.
    static constexpr int kPoolMinimumBuffers = 6;
    // The drain polls a decoder that has nothing yet at most this often, this far apart.
    static constexpr int kDrainPollTries = 250;
    static constexpr int kDrainPollMs = 2;
    // QX_SW_THREADS outside 0 to this is ignored (libavcodec then chooses):
    // a stray value must not ask for thousands of threads.
    static constexpr int kMaxThreadOverride = 64;
    // Receive errors in one call before the rest waits for the next packet.
    static constexpr int kMaxReceiveErrors = 16;
    // Direct AV1 path: sends of one packet that dav1d may refuse as full
    // (each followed by one picture taken out) before the packet is given up.
    static constexpr int kMaxDav1dSendTries = 64;
    // The largest picture dav1d is allowed to decode (samples): what a
    // surface can hold, so a hostile header cannot ask for more memory.
    static constexpr unsigned kMaxDav1dFrameSamples = 16384u * 16384u;

    QXFFmpegDecoder();
    ~QXFFmpegDecoder() override;
    QXFFmpegDecoder(const QXFFmpegDecoder&) = delete;
    QXFFmpegDecoder& operator=(const QXFFmpegDecoder&) = delete;

    // QXVideoDecoding.
    int setupWithCodecParameters(const AVCodecParameters* parameters, std::int64_t timeBaseNumerator,
                                 std::int64_t timeBaseDenominator) override;
    QXDecodedVideoOutput decodePacketOutput(const AVPacket* packet) override;
    void flush() override;
    void shutdown() override;
    void setCatchUpTargetUs(std::int64_t targetUs) override;
    void setInterpolationScanEnabled(bool, const AVCodecParameters*) override {}
    bool isHardwareDecoding() const override { return false; }
    std::uint8_t decodingBackend() const override { return kQXDecodingBackendSoftware; }
    std::string decoderName() const override;
    int lastError() const override { return lastErr_; }
    std::uint32_t qxLogId() const override { return qxLogId_; }
    void setQxLogId(std::uint32_t logId) override { qxLogId_ = logId; }

    // Rebuilds pool and converter for a source size and AVPixelFormat:
    // 0, kQXFFmpegDecoderPoolFailed or kQXFFmpegDecoderConverterFailed.
    int rebuildPool(int width, int height, int avPixelFormat);

    // Properties, read at set-up or per picture.
    bool planarOutputEnabled = false;  // AV1 may take the direct path (three-plane buffers without a copy)
    bool singleFrameMode = false;      // thumbnails and first-frame decodes: slice threads, no AV1 budget
    bool preserveChromaLocation = false;
    bool previewMode = false;          // no AV1 budget
    int outputWidthHint = 0;           // both at least 2: output scaled to this size (rounded down to even)
    int outputHeightHint = 0;
    int rgbSourceMatrix = 1;           // FFmpeg colour space used for RGB sources

    // The direct AV1 path is open and hands out dav1d's pictures as they are.
    bool planarOutputActive() const { return dav1d_ != nullptr && !dav1dScaledOutput_; }
    // The direct AV1 path is open, has seen its sequence header and reads
    // each picture's Dolby Vision profile 10 metadata.
    bool doviPictureMetadataActive() const { return dav1d_ != nullptr && dav1dSeqChecked_ && pictureDoviParser_; }
    bool directAv1Active() const { return dav1d_ != nullptr; }
    // The direct path's picture pool (null off that path or when scaling).
    const QXDirectPicturePool* directPicturePool() const { return dav1dPool_.get(); }

    // State for tests and diagnostics.
    bool fullRange() const { return fullRange_; }
    bool rangeAuthoritative() const { return rangeAuthoritative_; }
    bool skipModeOn() const { return skipModeOn_; }
    // AV1 frame delay in use: 1 under low delay, else 1 + granted extra contexts.
    int av1FrameDelay() const { return av1FrameDelay_; }
    std::int64_t av1ClaimBytes() const { return av1ClaimBytes_; }
    int poolRebuilds() const { return poolRebuilds_; }
    bool av1SkipArmed() const { return av1SkipArmed_; }
    // Non-reference AV1 frames not sent during the current catch-up.
    std::int64_t av1DroppedFrames() const { return av1DroppedFrames_.load(); }

private:
    // Direct AV1 path (QXFFmpegDecoderDav1d.cpp).
    int setupDav1d(const AVCodecParameters* par, int maxFrameDelay, bool scaledOutput);
    bool dav1dCheckFirstPacket(const AVPacket* packet);
    int dav1dWrapPacket(const AVPacket* packet, Dav1dData* data);
    QXDecodedVideoOutput dav1dDecodePacketOutput(const AVPacket* packet);
    void dav1dReceiveWithCatchUp(std::int64_t targetUs, bool drain, std::int64_t decodeStartUs);
    platform::PixelBufferRef dav1dWrapPicture(const Dav1dPicture* picture);
    platform::PixelBufferRef dav1dScalePicture(const Dav1dPicture* picture);
    platform::AttachmentBytes dav1dDoviMetadataForPicture(const Dav1dPicture* picture, bool discard);
    void closeDav1d();
    void resetPictureParser();
    // The range a stream's parameters declare (final when declared).
    void decideRange(const AVCodecParameters* par, int avPixelFormat);

    void applySkipMode(bool on);
    void armAv1CatchUpSkip(const AVCodecParameters* par);
    // The packet to send instead (the same, a shortened one, or null: none).
    const AVPacket* av1CatchUpPacketFor(const AVPacket* packet);
    // makeRoom: empty the decoder whatever is pending (a full decoder refused a packet).
    void receiveAll(std::int64_t targetUs, bool drain, std::int64_t decodeStartUs, bool makeRoom = false);
    QXDecodedVideoOutput popPendingOutput();
    platform::PixelBufferRef frameToPixelBuffer(const AVFrame* frame);
    void attachColor(const AVFrame* frame, platform::PixelBuffer& pb) const;
    void attachColor(int framePrimaries, int frameTrc, int frameSpace, platform::PixelBuffer& pb) const;
    void releaseConverter();
    std::int64_t toMicros(std::int64_t ts) const;

    AVCodecContext* ctx_ = nullptr;
    AVFrame* frame_ = nullptr;
    SwsContext* sws_ = nullptr;
    std::shared_ptr<platform::PixelBufferPool> pool_;
    std::uint32_t poolFormat_ = 0;
    int width_ = 0;
    int height_ = 0;
    int outWidth_ = 0;
    int outHeight_ = 0;
    bool is10Bit_ = false;
    bool fullRange_ = false;
    bool rangeAuthoritative_ = false;
    bool packDirect_ = false;  // planar 4:2:0 of the pool's depth: packed without the scaler
    int streamColorPrimaries_ = 2;
    int streamColorTrc_ = 2;
    int streamColorSpace_ = 2;
    int swsSrcFmt_ = -1;
    std::int64_t tbNum_ = 1;
    std::int64_t tbDen_ = 1;
    std::deque<QXPendingSoftwareFrame> pending_;
    bool eofFlushed_ = false;
    int lastErr_ = 0;
    std::atomic<std::int64_t> catchUpTargetUs_{-1};
    bool skipModeOn_ = false;
    std::int64_t statDecodeUs_ = 0;
    std::int64_t statConvertUs_ = 0;
    int statFrames_ = 0;
    std::int64_t synthNextPtsUs_ = 0;
    std::int64_t av1ClaimBytes_ = 0;
    int av1FrameDelay_ = 0;
    qx::Av1SequenceHeader av1Seq_;
    bool av1SkipArmed_ = false;
    bool av1KeySelfChecked_ = false;
    AVPacket* av1SubPkt_ = nullptr;
    std::atomic<std::int64_t> av1DroppedFrames_{0};  // also reset by setCatchUpTargetUs
    int poolRebuilds_ = 0;
    std::uint32_t qxLogId_ = 0;

    Dav1dContext* dav1d_ = nullptr;
    bool dav1dScaledOutput_ = false;
    std::unique_ptr<QXDirectPicturePool> dav1dPool_;
    bool dav1dSeqChecked_ = false;
    AVCodecParameters* dav1dPar_ = nullptr;  // kept for a fall-back at the first packet
    int dav1dMaxFrameDelay_ = 0;
    std::unique_ptr<qx::DoviParser> pictureDoviParser_;
    platform::AttachmentBytes pictureDoviBytes_;  // the last packed metadata block
};
