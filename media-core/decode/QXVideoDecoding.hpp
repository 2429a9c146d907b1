// The one interface every video decoder of the engine offers, so the player
// core and the timeline thumbnailer drive a hardware decoder, a software
// decoder or a wrapper the same way and can swap one for another mid-session.
//
// Calling order: create, setQxLogId, setupWithCodecParameters (a non-zero
// result: shutdown and fall back to another decoder), then decodePacketOutput
// once per packet, setCatchUpTargetUs around seeks, flush on seeks, null
// packets at the end of the stream until an empty result, shutdown when the
// session stops.
//
// Threads: every method but setCatchUpTargetUs is called from one thread at a
// time (the session's decode thread, or the thumbnailer's); the catch-up
// target may be set from any thread. No method throws.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/PixelBuffer.hpp"

extern "C" {
#include <libavutil/avutil.h>
}

struct AVCodecParameters;
struct AVPacket;

// One decoded picture, already in presentation order. pixelBuffer belongs to
// the caller (a shared reference; null when no picture is ready). ptsUs is the
// presentation time in microseconds on the stream's own time line
// (AV_NOPTS_VALUE in the empty result); a result may carry a time with a null
// buffer, so callers test pixelBuffer to know whether a picture came out.
struct QXDecodedVideoOutput {
    platform::PixelBufferRef pixelBuffer;
    std::int64_t ptsUs = AV_NOPTS_VALUE;
    std::uint8_t scanVerdict = 0;  // 0 unknown, 1 progressive, 2 interlaced
    bool scanCovered = false;      // the verdict was established for this very picture

    static QXDecodedVideoOutput empty() { return {}; }
};

// Values of decodingBackend().
inline constexpr std::uint8_t kQXDecodingBackendSoftware = 0;
inline constexpr std::uint8_t kQXDecodingBackendVideoToolbox = 1;

class QXVideoDecoding {
public:
    virtual ~QXVideoDecoding() = default;

    // Builds the decoder for a stream; the time base (the stream's) turns
    // packet times into microseconds. The parameters are only read during the
    // call. 0 when ready, a negative code otherwise (the object stays idle).
    virtual int setupWithCodecParameters(const AVCodecParameters* parameters, std::int64_t timeBaseNumerator,
                                         std::int64_t timeBaseDenominator) = 0;
    // Submits one packet (neither kept nor freed; references the decoder
    // needs it takes itself) and returns the next picture in presentation
    // order, or the empty result. A null packet, or one without payload, asks
    // for the pictures still held: repeat until the empty result.
    virtual QXDecodedVideoOutput decodePacketOutput(const AVPacket* packet) = 0;
    // Drops every picture held or in flight and restarts the time line (seeks).
    virtual void flush() = 0;
    // Releases the platform resources; set-up may follow again.
    virtual void shutdown() = 0;
    // While positive, pictures clearly before this time may be skipped so a
    // seek reaches its target sooner; 0 or negative: off. Any thread.
    virtual void setCatchUpTargetUs(std::int64_t targetUs) = 0;
    // Asks for a per-picture interlaced/progressive verdict (or stops that work).
    virtual void setInterpolationScanEnabled(bool enabled, const AVCodecParameters* parameters) = 0;
    virtual bool isHardwareDecoding() const = 0;
    virtual std::uint8_t decodingBackend() const = 0;
    // The name shown to the user.
    virtual std::string decoderName() const = 0;
    // The error of the most recent decodePacketOutput (0 when it succeeded),
    // in the conformer's own code space.
    virtual int lastError() const = 0;
    // The owning player core's log id, printed as "[c%u]" on diagnostic lines.
    virtual std::uint32_t qxLogId() const = 0;
    virtual void setQxLogId(std::uint32_t logId) = 0;
};

// The text naming a decoder kind to the user in the interface's language
// ("renderer.decoder.ffmpegSW", "renderer.decoder.vtHW"); empty when the
// string tables lack it, never the key.
std::string QXLocalizedDecoderName(const std::string& key);
