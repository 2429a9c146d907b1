// The components the player core drives, reached through small interfaces so
// the core runs with the real renderer, decoders and audio output once they
// are bound, and with fakes in tests. Each interface carries only what the
// core's open, preparation and stop use; the components' own headers say
// more. Binding: a CoreComponents factory given to a core at construction,
// or else the engine's real components (installedCoreComponents).
//
// Threads: the factory's make functions are called on the main thread (the
// renderer) or the open queue (decoders, audio); each component states its own.
#pragma once

#include "output/QXFrameBudgetGenerator.hpp"
#include "output/SubtitleOverlay.hpp"
#include "platform/PixelBuffer.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct AVCodecParameters;
struct AVPacket;
class QXDoviEnhancementPreparation;

namespace platform::gpu {
class Layer;
}

namespace qx {

// The renderer's output configuration for one session (colour description
// after completion; FFmpeg enumeration values).
struct RendererOutputConfig {
    int colorPrimaries = 2, colorTrc = 2, colorSpace = 2, colorRange = 0;
    float peakNits = 1000.0f;
    float sampleAspect = 1.0f;
    int quarterTurns = 0;
    bool mirrored = false;
    bool doviMapping = false;
    bool doviIPT = false;
};

// The video output (the Metal renderer's place). Any thread unless stated;
// it never calls back into the core while the core holds a lock of its own.
class CoreRenderer {
public:
    virtual ~CoreRenderer() = default;
    // Open queue: the session's picture description.
    virtual void configureOutput(const RendererOutputConfig& config) = 0;
    // Open queue: settles the output mode; completion(success) runs once, on any thread.
    virtual void synchronizeOutputMode(std::function<void(bool)> completion) = 0;
    virtual bool isReady() const = 0;
    // Main thread.
    virtual void resetPictureTransform() {}
    virtual void discardPendingSubmits() {}
    // Utility queue, once per process.
    virtual void warmUpGPU() {}
    // Any thread: draws an early picture of a speculative decode; false when a
    // regular picture was accepted first (or there is no draw pass).
    virtual bool renderSpeculativeFirstFrame(const platform::PixelBufferRef& /*frame*/) { return false; }
    // Main thread: texts for the information panel ("" when the renderer has none).
    virtual std::string outputModeDescription() const { return {}; }
    virtual std::string doviProcessingDescription() const { return {}; }
    // Main thread: draws a decoded picture; false when the renderer refused it.
    virtual bool renderPixelBuffer(const platform::PixelBufferRef& /*frame*/) { return false; }
    // Main thread: the real picture shown beside a generated one (null: none).
    virtual void setCompareBuffer(const platform::PixelBufferRef& /*frame*/) {}
    virtual void setCompareSplitEnabled(bool /*enabled*/) {}
    // Main thread (the render tick): the drawable size in pixels and the screen's EDR headroom.
    virtual void setViewportPixelSize(double /*width*/, double /*height*/) {}
    // Any thread: the subtitle overlay drawn over the pictures submitted from now on
    // (texture null: none) and its rectangle in drawable pixels.
    virtual void setSubtitleTexture(std::shared_ptr<platform::gpu::Texture> /*texture*/) {}
    virtual bool hasSubtitleTexture() const { return false; }
    virtual void setSubtitleRect(PixelRect /*rect*/) {}
    // The screen's current headroom, unless a draw holds the renderer's
    // configuration (false: nothing changed, ask again later). The main
    // thread's tick never waits for a draw.
    virtual bool trySetDisplayEDRHeadroom(double /*headroom*/) { return true; }
    // Main thread: picture and display controls. The picture's shape and
    // colour (the renderer's own ranges; aspect mode 4 fills, any other fits),
    // SDR boost, and the screen's EDR values (capability: potential above 1.01).
    virtual void setAspectMode(std::int32_t /*mode*/) {}
    virtual void setForcedAspect(float /*aspect*/) {}
    virtual void setCropAspect(float /*aspect*/) {}
    virtual void setRotation(std::int32_t /*degrees*/) {}
    virtual void setMirror(std::int32_t /*mirror*/) {}
    virtual void setBrightness(float /*value*/) {}
    virtual void setContrast(float /*value*/) {}
    virtual void setSaturation(float /*value*/) {}
    virtual void setGamma(float /*value*/) {}
    virtual void setSDRBoostEnabled(bool /*enabled*/) {}
    virtual bool sdrBoostEnabled() const { return false; }
    virtual void updateOutputModeWithMaxEDR(double /*current*/, double /*potential*/) {}
    virtual bool displayEdrCapable() const { return false; }
    virtual double displayEDRHeadroom() const { return 1.0; }
    // Any thread: frames the renderer committed, and draws that failed for good.
    virtual std::uint64_t committedFrameCount() const { return 0; }
    virtual std::uint64_t hardRenderFailureCount() const { return 0; }

    // Window visibility and the surface between files (main thread): a clear
    // to black replaces any waiting picture and is drawn even while submits
    // are suspended; suspended submits keep only the newest picture, which a
    // kick draws at once after resuming.
    virtual void clearToBlack() {}
    virtual void setSubmitsSuspended(bool /*suspended*/) {}
    virtual void kickSubmitDrain() {}
    // Window-drag depth effect (main thread): its pipelines built ahead of the
    // first drag; its strengths (0-1, anything else 0) and anchor in drawable pixels.
    virtual void prewarmDragEffectPipelines() {}
    virtual void setDragEffectStrength(double /*strength*/, double /*colorStrength*/, double /*anchorX*/,
                                       double /*anchorY*/) {}
    // Any thread: the next drawn picture (after tone mapping, subtitles and
    // effects) is written to path as a PNG; a later request replaces the path.
    virtual void requestRenderDumpToPath(const std::string& /*path*/) {}
};

// The result of one decode call.
struct DecodedVideoOutput {
    platform::PixelBufferRef buffer;  // null when no frame came out
    std::int64_t ptsUs = 0;
    std::uint8_t scanVerdict = 0;
    bool scanCovered = false;
};

// A video decoder (QXVideoDecoding). Set up on the open queue, then owned by
// the decode thread; shutdown from the thread that owns it.
class CoreVideoDecoder {
public:
    virtual ~CoreVideoDecoder() = default;
    virtual void setQxLogId(std::uint32_t logId) = 0;
    // Before setup, the software decoder's options (other decoders ignore
    // them): the preview's light set-up, planar output allowed, the FFmpeg
    // colour space that converts RGB sources, single-frame decoding (slice
    // threads, for one early picture).
    virtual void setPreviewMode(bool /*on*/) {}
    virtual void setPlanarOutputEnabled(bool /*on*/) {}
    virtual void setRgbSourceMatrix(int /*colorSpace*/) {}
    virtual void setSingleFrameMode(bool /*on*/) {}
    // Before setup, how many threads the hardware-path decoder uses (0: one
    // per core). Others ignore it.
    virtual void setDecoderThreads(int /*count*/) {}
    // Before setup, the hardware-path decoder's first packet of the stream
    // (HEVC in-band parameter sets); none clears it. Others ignore it.
    virtual void setFirstPacketHint(std::optional<std::vector<std::uint8_t>> /*packet*/) {}
    // After setup, a dual-layer Dolby Vision stream's enhancement decoder made
    // ahead of time (CoreComponents::prepareDoviEnhancement); decoders that
    // have no use for it release it.
    virtual void adoptDoviEnhancement(std::shared_ptr<QXDoviEnhancementPreparation> /*prepared*/) {}
    // 0 on success, negative on failure.
    virtual int setup(const AVCodecParameters* par, std::int64_t timeBaseNum, std::int64_t timeBaseDen) = 0;
    // null drains.
    virtual DecodedVideoOutput decodePacket(const AVPacket* pkt) = 0;
    virtual void flush() = 0;
    // Pictures before the target (µs, -1 none) may be skipped; any thread.
    virtual void setCatchUpTargetUs(std::int64_t /*targetUs*/) {}
    // Decoding thread, after setup: switches the per-picture verdict of the
    // coded scan (DecodedVideoOutput's scanVerdict and scanCovered) on or
    // off. par is the stream's (only read during the call; may be null when
    // switching off). Switching on again while on does nothing; off clears the
    // verdicts of pictures still held. A decoder that knows every picture's
    // scan by itself ignores it.
    virtual void setInterpolationScanEnabled(bool /*enabled*/, const AVCodecParameters* /*par*/) {}
    // Decoding thread, after setup: the stream is known to be coded
    // interlaced (an earlier decoder of the session saw it), so the
    // hardware-path decoder deinterlaces its pictures from the start rather
    // than after its own evidence. Others ignore it.
    virtual void requestFrameLocalDeinterlacingForKnownCodedContent() {}
    virtual void shutdown() = 0;
    virtual bool isHardwareDecoding() const = 0;
    virtual std::uint8_t decodingBackend() const = 0;  // 0 software, 1 hardware
    virtual std::string decoderName() const = 0;
    virtual int lastError() const = 0;
    // After a decode, on the decoding thread: whether the decoder changed its
    // backend and name by itself since the last call (a Dolby Vision profile
    // 10 base layer moved to the direct dav1d path); the call clears it.
    virtual bool consumeDecoderChange() { return false; }
};

// The audio decoder of a session.
class CoreAudioDecoder {
public:
    virtual ~CoreAudioDecoder() = default;
    virtual void setQxLogId(std::uint32_t logId) = 0;
    // 0 on success; channelMask 0 means stereo.
    virtual int setup(const AVCodecParameters* par, std::uint64_t channelMask) = 0;
    virtual void shutdown() = 0;
    // Open queue, before setup: verify the decoded audio against the stream's MD5 signature.
    virtual void setNativeMd5Enabled(bool /*on*/) {}
    virtual bool nativeMd5Enabled() const { return false; }
    // Audio thread: decodes one packet (null drains) and appends interleaved
    // float samples to out; 0 or a negative FFmpeg error.
    virtual int decodePacket(const AVPacket* /*pkt*/, std::vector<float>& /*out*/) { return 0; }
    virtual void flush() {}
    virtual int outputChannels() const { return 2; }
    virtual double sampleRate() const { return 48000.0; }
    // Audio thread, after decodePacket: frames of the last call that came out
    // clean / flagged with decode errors.
    virtual int lastCleanFrames() const { return 0; }
    virtual int lastErrorFlaggedFrames() const { return 0; }
    // The stream's FFmpeg codec id and sample rate (0 unknown).
    virtual int codecIdValue() const { return 0; }
    virtual int inputSampleRate() const { return 0; }
    // Audio thread: whether the MD5 check of the decoded samples still runs; stops it.
    virtual bool nativeMd5Active() const { return false; }
    virtual void stopNativeMd5() {}
    // Audio thread: the MD5 of every sample decoded so far and their count
    // (per channel); false while the check does not run.
    virtual bool nativeMd5Digest(std::uint8_t /*out*/[16], std::uint64_t* /*samples*/) const { return false; }
};

// The audio output, created once per core and kept across sessions. Any thread.
class CoreAudioOutput {
public:
    virtual ~CoreAudioOutput() = default;
    virtual bool setup() = 0;
    virtual void markSetupFailed() = 0;
    virtual std::uint64_t outputChannelMask() const = 0;
    virtual bool outputLayoutChangePending() const = 0;
    // Main thread: reconfigures the output for the pending layout.
    virtual void applyPendingOutputLayout() {}
    // Called on the main thread when a device change leaves a layout pending
    // (without one the output applies it itself).
    virtual void setOutputLayoutChangeHandler(std::function<void()> /*handler*/) {}
    virtual void setVolume(float gain) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void abortWrites() = 0;
    virtual void reset() = 0;
    virtual void releaseSessionScratch() = 0;
    // Audio thread: hands interleaved samples to the output; blocks while its
    // buffer is full until abortWrites. False when the output refused them.
    virtual bool writePCM(const float* /*interleaved*/, int /*frames*/, int /*channels*/, double /*rate*/) {
        return true;
    }
    // Audio thread: the write of one generation; refused (false) once a reset
    // moved the epoch past expectedEpoch, so stale PCM never plays.
    virtual bool writePCM(const float* interleaved, int frames, int channels, double rate, int expectedEpoch) {
        return expectedEpoch == currentEpoch() && writePCM(interleaved, frames, channels, rate);
    }
    // Advanced by every reset.
    virtual int currentEpoch() const { return 0; }
    virtual int outputChannels() const { return 2; }
    // The clock (any thread): frames played at 48 kHz, frames queued, whether the unit runs.
    virtual std::int64_t clockFrames() const { return 0; }
    virtual std::int64_t bufferedFrames() const { return 0; }
    virtual bool isRunning() const { return false; }
    // Playback rate (main thread asks; the audio thread applies at its control packet).
    virtual void requestRate(double /*rate*/) {}
    virtual bool rateSwitchPending() const { return false; }
    // Played-frame index at which the last rate switch took effect (-1 none).
    virtual std::int64_t rateSwitchPlayedFrame() const { return -1; }
    // Audio thread, while it has nothing to write: applies a requested rate.
    virtual void servicePendingRateSwitchWithEpoch(int /*epoch*/) {}
    // Audio thread, at end of stream: emits what the time stretch still holds.
    virtual void drainStretchAtEOFWithEpoch(int /*epoch*/) {}
};

class CoreComponents {
public:
    virtual ~CoreComponents() = default;
    // Main thread, at core construction; null runs the core without video output.
    virtual std::shared_ptr<CoreRenderer> makeRenderer(const std::shared_ptr<platform::gpu::Layer>& layer,
                                                       std::uint32_t logId) = 0;
    // Open queue. Null when that kind of decoder does not exist here.
    virtual std::unique_ptr<CoreVideoDecoder> makeHardwareVideoDecoder() = 0;
    virtual std::unique_ptr<CoreVideoDecoder> makeSoftwareVideoDecoder() = 0;
    // A global queue: the first-frame race's single-picture software decoder.
    // A dual-layer Dolby Vision stream's never waits for the enhancement
    // layer: it drops a picture whose enhancement picture is missing.
    virtual std::unique_ptr<CoreVideoDecoder> makeSpeculativeVideoDecoder() { return makeSoftwareVideoDecoder(); }
    virtual std::unique_ptr<CoreAudioDecoder> makeAudioDecoder() = 0;
    // Any thread, once per core.
    virtual std::shared_ptr<CoreAudioOutput> makeAudioOutput() = 0;
    // A global queue, beside the decoder set-ups: the enhancement-layer
    // decoder of a dual-layer Dolby Vision stream, made from its first video
    // packet; null when the stream has none to make or it cannot be made yet.
    virtual std::shared_ptr<QXDoviEnhancementPreparation> prepareDoviEnhancement(
        const AVCodecParameters* /*par*/, const AVPacket* /*firstPacket*/, std::int64_t /*timeBaseNum*/,
        std::int64_t /*timeBaseDen*/, std::uint32_t /*logId*/) {
        return nullptr;
    }
    // Warms the hardware decoder for a codec id (27 H.264, 173 HEVC); user-initiated queue.
    virtual void warmUpDecoder(int /*codecId*/) {}
    // Main thread, at core construction: the frame interpolation generator the
    // core keeps for its whole life, over the core's live values (null: the
    // core runs without interpolation).
    virtual std::shared_ptr<QXFrameBudgetGenerator> makeFrameGenerator(std::uint32_t /*logId*/,
                                                                       const QXFrameGeneratorLiveState& /*live*/,
                                                                       QXFrameBudgetGenerator::Blocks /*blocks*/) {
        return nullptr;
    }
};

// The process's components for cores constructed without their own: the
// engine's real components, made at the first call.
std::shared_ptr<CoreComponents> installedCoreComponents();

}  // namespace qx
