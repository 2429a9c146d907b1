// The software decompression session: libavcodec with frame threads behind
// the session interface (see DecompressionSession.hpp for the contract). It
// stands in for a hardware decoder and fails as one does: a damaged picture,
// and every picture after it up to the next key picture, comes back as a
// decoding error rather than a concealed picture.
// Owned by one thread; the output callback runs on it.
#pragma once

#include "FrameConverter.hpp"
#include "platform/DecompressionSession.hpp"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace platform {

class LibavDecompressionSession final : public DecompressionSession {
public:
    static OSStatus create(FormatDescriptionRef formatDescription, const DecoderSpecification* settings,
                           const PixelBufferAttributes* destinationAttributes, DecompressionOutputCallback callback,
                           std::shared_ptr<DecompressionSession>* out);
    ~LibavDecompressionSession() override;

    OSStatus decodeFrame(const SampleBufferRef& sample, VTDecodeFrameFlags flags, void* sourceFrameRefCon,
                         VTDecodeInfoFlags* infoFlagsOut) override;
    OSStatus finishDelayedFrames() override;
    OSStatus discardDelayedFrames() override;
    OSStatus waitForAsynchronousFrames() override;
    void invalidate() override;
    bool canAcceptFormatDescription(const FormatDescriptionRef& formatDescription) const override;
    OSStatus setProperty(const std::string& key, const SessionPropertyValue& value) override;
    OSStatus copyProperty(const std::string& key, SessionPropertyValue* out) const override;

private:
    LibavDecompressionSession(FormatDescriptionRef fd, std::vector<OSType> formats, int width, int height,
                              DecompressionOutputCallback cb);

    // What we remember of a submitted sample until its picture comes out.
    struct Submitted {
        void* refCon = nullptr;
        bool output = true;
        MediaTime pts;
        MediaTime duration;
    };
    struct Ready {
        void* refCon = nullptr;
        OSStatus status = noErr;
        PixelBufferRef image;
        MediaTime pts;
        MediaTime duration;
    };
    // Pulls every picture libavcodec has ready into ready_ (draining: until
    // the end of stream).
    void receivePictures(bool draining);
    // (Re)makes ctx_ from the codec, configuration and thread settings.
    OSStatus openContext();
    // After a single picture came out: an empty, freshly opened decoder.
    void restartAfterSinglePicture();
    void emit(Ready r);
    // The decoder's picture allocations while a key frame starts a run of an
    // HEVC single-picture session: the picture gets its own buffer; the
    // stand-ins for references the key frame lacks (grey, never drawn into
    // afterwards) share one.
    static int getBuffer(AVCodecContext* ctx, AVFrame* frame, int flags);

    FormatDescriptionRef format_;
    DecompressionOutputCallback callback_;
    FrameConverter converter_;
    const AVCodec* codec_ = nullptr;
    std::vector<std::uint8_t> config_;
    int threads_ = 1;
    AVCodecContext* ctx_ = nullptr;
    AVPacket* pkt_ = nullptr;
    AVFrame* frame_ = nullptr;
    bool invalid_ = false;
    bool singlePictures_ = false;
    bool startOfRun_ = true;  // no packet decoded since the last flush
    // A picture failed since the last key picture: the ones after it fail too.
    bool referencesBroken_ = false;
    // While a packet that starts a run is sent: the reference pictures asked
    // for so far, and the buffer the stand-ins share.
    bool sharingStandIns_ = false;
    int referencePictures_ = 0;
    AVFrame* standIn_ = nullptr;
    std::uint64_t nextSeq_ = 1;
    std::map<std::uint64_t, Submitted> submitted_;
    std::deque<Ready> ready_;
    std::string fieldMode_;
    std::string deinterlaceMode_;
};

}  // namespace platform
