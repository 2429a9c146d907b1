// Decompression sessions: compressed samples in, pixel buffers out through an
// output callback. The real session decodes in software with libavcodec
// (frame threads) behind the hardware path's interface, so the callers'
// session path runs unchanged; it reports that it is not hardware
// accelerated. A scripted fake session (FakeDecompressionSession.hpp) stands
// in for it in tests.
//
// Output contract (what callers may rely on):
// - A successful decodeFrame() without kVTDecodeFrame_DoNotOutputFrame calls
//   the output callback exactly once before it returns: with the next picture
//   in presentation order, or with a null image and kVTDecodeInfo_FrameDropped
//   when the decoder holds the picture back for reordering (it has none ready).
//   The callback's status is non-zero when the decoder reported an error for
//   the picture; then the image is null.
// - With kVTDecodeFrame_DoNotOutputFrame the callback is called once with a
//   null image, and the picture of that sample is discarded when it comes out.
// - Pictures held back for reordering are NOT lost at the end of a stream:
//   finishDelayedFrames() hands out every held picture, one callback each, in
//   presentation order, before it returns; the session then accepts new
//   samples again (starting from a key frame).
// - A hardware decoder forgets nothing when its caller seeks, because it holds
//   nothing; this one may hold pictures for reordering. discardDelayedFrames()
//   drops them without callbacks; call it wherever the caller flushes (seeks),
//   so no picture from before the flush ever comes out after it.
// - waitForAsynchronousFrames() returns once every asynchronous decode has
//   called back. Asynchronous requests are decoded on the calling thread here,
//   so their callbacks have run before decodeFrame() returns.
//
// Thread-safety: one thread drives a session (create, decode, finish, wait,
// invalidate); the callback runs on that thread inside the call.
#pragma once

#include "platform/FormatDescription.hpp"
#include "platform/MediaStatus.hpp"
#include "platform/MediaTime.hpp"
#include "platform/PixelBuffer.hpp"
#include "platform/PixelFormat.hpp"
#include "platform/SampleBuffer.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

namespace platform {

using VTDecodeFrameFlags = std::uint32_t;
enum : VTDecodeFrameFlags {
    kVTDecodeFrame_EnableAsynchronousDecompression = 1,
    kVTDecodeFrame_DoNotOutputFrame = 2,
    kVTDecodeFrame_1xRealTimePlayback = 4,
    kVTDecodeFrame_EnableTemporalProcessing = 8,
};

using VTDecodeInfoFlags = std::uint32_t;
enum : VTDecodeInfoFlags {
    kVTDecodeInfo_Asynchronous = 1,
    kVTDecodeInfo_FrameDropped = 2,
    kVTDecodeInfo_ImageBufferModifiable = 4,
};

// Session properties. FieldMode = DeinterlaceFields together with
// DeinterlaceMode = VerticalFilter makes interlaced pictures come out with
// their two fields blended by a vertical filter (FieldCount 1); other values
// are stored and reported back but change nothing.
inline constexpr const char* kVTDecompressionPropertyKey_UsingHardwareAcceleratedVideoDecoder =
    "UsingHardwareAcceleratedVideoDecoder";
inline constexpr const char* kVTDecompressionPropertyKey_FieldMode = "FieldMode";
inline constexpr const char* kVTDecompressionPropertyKey_DeinterlaceMode = "DeinterlaceMode";
inline constexpr const char* kVTDecompressionProperty_FieldMode_DeinterlaceFields = "DeinterlaceFields";
inline constexpr const char* kVTDecompressionProperty_DeinterlaceMode_VerticalFilter = "VerticalFilter";
// Ours (bool, read only): the session hands its pictures out in presentation
// order, so a caller's own reordering would only hold pictures back.
inline constexpr const char* kDecompressionPropertyKey_PresentationOrderOutput = "PresentationOrderOutput";
// Ours: decoder threads (integer, 0 = one per core up to 16); set in the
// decoder settings.
inline constexpr const char* kDecoderSpecification_ThreadCount = "ThreadCount";

using SessionPropertyValue = std::variant<bool, std::int64_t, double, std::string>;

struct DecoderSpecification {
    bool requireHardwareAcceleratedVideoDecoder = false;
    bool enableHardwareAcceleratedVideoDecoder = true;
    int threadCount = 0;  // 0: one per core, at most 16
    // Ours: the caller decodes pictures one at a time, each from a key frame
    // after a flush (thumbnails). The threads split a picture between them
    // instead of each decoding a picture of its own, and the first packet
    // after a flush gives its picture at once: the decoder is drained rather
    // than fed the pictures after it for reordering, and starts afresh. No
    // full-size picture per thread or per reordering step is kept.
    bool singlePictures = false;
};

// (sourceFrameRefCon, status, info flags, image or null, presentation time, duration)
using DecompressionOutputCallback =
    std::function<void(void* sourceFrameRefCon, OSStatus status, VTDecodeInfoFlags infoFlags, PixelBufferRef image,
                       MediaTime presentationTimeStamp, MediaTime presentationDuration)>;

class DecompressionSession {
public:
    virtual ~DecompressionSession();

    // Makes a session for the description (codec type and configuration
    // atoms). destinationAttributes lists acceptable pixel formats (most
    // preferred first; empty = the decoder's own bi-planar format) and may
    // give an output size (pictures are then scaled). Errors:
    // kVTParameterErr (null description, callback or out), kVTCouldNotFindVideoDecoderErr
    // (codec we cannot decode), kVTVideoDecoderUnsupportedDataFormatErr
    // (configuration the decoder refuses), kVTPixelTransferNotSupportedErr
    // (no acceptable output format), kVTAllocationFailedErr.
    // A factory installed with setFactoryForTesting is used instead when set.
    static OSStatus create(FormatDescriptionRef formatDescription, const DecoderSpecification* settings,
                           const PixelBufferAttributes* destinationAttributes, DecompressionOutputCallback callback,
                           std::shared_ptr<DecompressionSession>* out);

    using Factory = std::function<OSStatus(FormatDescriptionRef, const DecoderSpecification*,
                                           const PixelBufferAttributes*, DecompressionOutputCallback,
                                           std::shared_ptr<DecompressionSession>*)>;
    // Replaces create() process-wide (an empty function restores the real
    // one). Install before sessions are made from other threads.
    static void setFactoryForTesting(Factory factory);

    // Decodes one sample. Errors: kVTInvalidSessionErr after invalidate,
    // kVTParameterErr for a null sample or one without data,
    // kVTVideoDecoderBadDataErr when the decoder refuses the data (the
    // callback is then not called).
    virtual OSStatus decodeFrame(const SampleBufferRef& sample, VTDecodeFrameFlags flags, void* sourceFrameRefCon,
                                 VTDecodeInfoFlags* infoFlagsOut) = 0;
    virtual OSStatus finishDelayedFrames() = 0;
    // Ours (see above): drops held pictures and resets the decoder's
    // reference state; decoding goes on from the next key frame.
    virtual OSStatus discardDelayedFrames() = 0;
    virtual OSStatus waitForAsynchronousFrames() = 0;
    // Ends the session: later calls fail with kVTInvalidSessionErr; held
    // pictures are released without callbacks. Idempotent.
    virtual void invalidate() = 0;
    // True when samples of this description can be fed without a new session.
    virtual bool canAcceptFormatDescription(const FormatDescriptionRef& formatDescription) const = 0;
    virtual OSStatus setProperty(const std::string& key, const SessionPropertyValue& value) = 0;
    virtual OSStatus copyProperty(const std::string& key, SessionPropertyValue* out) const = 0;
};

using DecompressionSessionRef = std::shared_ptr<DecompressionSession>;

// Supplemental decoders do not exist here: every codec we decode is built in.
inline void registerSupplementalVideoDecoderIfAvailable(CMVideoCodecType) {}

}  // namespace platform
