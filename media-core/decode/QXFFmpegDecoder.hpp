// QXFFmpegDecoder: the software conformer of QXVideoDecoding. It decodes one
// video stream with libavcodec (AV1 through the libdav1d wrapper when present)
// and turns every picture into a bi-planar 4:2:0 pixel buffer from a pool of
// its own: '420v'/'420f' for 8-bit sources, 'x420'/'xf20' for deeper ones,
// whatever their chroma layout (4:2:2, 4:4:4 and RGB are converted). Samples
// keep their range; the buffer's format names it, and the colour tags travel
// as attachments.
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
#include "decode/QXVideoDecoding.hpp"

#include "platform/PixelBufferPool.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

struct AVCodecContext;
struct AVFrame;
struct SwsContext;

// Set-up results besides 0.
inline constexpr int kQXFFmpegDecoderNoDecoder = -1;
inline constexpr int kQXFFmpegDecoderContextAllocFailed = -2;
inline constexpr int kQXFFmpegDecoderParametersFailed = -3;
inline constexpr int kQXFFmpegDecoderOpenFailed = -4;
inline constexpr int kQXFFmpegDecoderFrameAllocFailed = -5;
inline constexpr int kQXFFmpegDecoderPoolFailed = -6;
// rebuildPool results besides 0 and -6.
inline constexpr int kQXFFmpegDecoderConverterFailed = -7;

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
    bool planarOutputEnabled = false;  // kept for the direct AV1 path; this decoder always outputs bi-planar
    bool singleFrameMode = false;      // thumbnails and first-frame decodes: slice threads, no AV1 budget
    bool preserveChromaLocation = false;
    bool previewMode = false;          // no AV1 budget
    int outputWidthHint = 0;           // both at least 2: output scaled to this size (rounded down to even)
    int outputHeightHint = 0;
    int rgbSourceMatrix = 1;           // FFmpeg colour space used for RGB sources

    // Output is always bi-planar through the pool, and no picture metadata is read.
    // TODO(direct AV1 output): dav1d's own planar pictures without a copy, and
    // per-picture Dolby Vision metadata.
    bool planarOutputActive() const { return false; }
    bool doviPictureMetadataActive() const { return false; }

    // State for tests and diagnostics.
    std::uint32_t poolFormat() const { return poolFormat_; }
    bool fullRange() const { return fullRange_; }
    bool rangeAuthoritative() const { return rangeAuthoritative_; }
    bool is10Bit() const { return is10Bit_; }
    bool skipModeOn() const { return skipModeOn_; }
    // AV1 frame delay in use: 1 under low delay, else 1 + granted extra contexts.
    int av1FrameDelay() const { return av1FrameDelay_; }
    std::int64_t av1ClaimBytes() const { return av1ClaimBytes_; }
    int poolRebuilds() const { return poolRebuilds_; }
    bool av1SkipArmed() const { return av1SkipArmed_; }
    // Non-reference AV1 frames not sent during the current catch-up.
    std::int64_t av1DroppedFrames() const { return av1DroppedFrames_.load(); }

private:
    void applySkipMode(bool on);
    void armAv1CatchUpSkip(const AVCodecParameters* par);
    // The packet to send instead (the same, a shortened one, or null: none).
    const AVPacket* av1CatchUpPacketFor(const AVPacket* packet);
    // makeRoom: empty the decoder whatever is pending (a full decoder refused a packet).
    void receiveAll(std::int64_t targetUs, bool drain, std::int64_t decodeStartUs, bool makeRoom = false);
    QXDecodedVideoOutput popPendingOutput();
    platform::PixelBufferRef frameToPixelBuffer(const AVFrame* frame);
    void attachColor(const AVFrame* frame, platform::PixelBuffer& pb) const;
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
};
