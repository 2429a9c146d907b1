// The output audio unit: the caller sets a stream format (interleaved
// float32, for example 48 kHz with 2, 6 or 8 channels) and a render callback,
// initialises and starts it; the unit then pulls audio through the callback
// on its own real-time thread and hands it to the device.
//
// Kinds:
// - Device: a PortAudio stream on the default output device.
// - Null: no device; a paced thread calls the render callback at the stream's
//   rate in device-sized slices with time stamps on the uptime clock, so the
//   clocks of the callers advance as with a device. Chosen when no device
//   opens (also when a device unit fails to open at initialisation), under
//   CI, with BRIMLO_AUDIO_NULL or after AudioHardware::forceNullOutput().
// - Manual: no thread at all; tests pull frames with pull(), deterministically.
//
// A channel map (one entry per device channel: the index of the stream
// channel that plays there, or -1 for silence) sends the rendered channels to
// the device's channels; it may be installed again while the unit runs.
//
// Thread-safety: control calls (format, callback, map, volume, initialise,
// start, stop, uninitialise) come from the owner's threads and are serialised
// by the unit; the render callback runs on the render thread only (or inside
// pull() for a manual unit). stop() returns after the last callback ended.
#pragma once

#include "platform/AudioHardware.hpp"
#include "platform/AudioTypes.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace platform {

// Limits: channels of a stream, entries of a channel map, frames of one
// render slice (longer requests are rendered in several slices), sample rates.
inline constexpr std::uint32_t kMaxStreamChannels = 32;
inline constexpr std::size_t kMaxChannelMapEntries = 64;
inline constexpr std::uint32_t kMaxFramesPerSlice = 4096;
inline constexpr double kMinSampleRate = 8000;
inline constexpr double kMaxSampleRate = 384000;

class OutputBackend;

class AudioOutputUnit {
public:
    enum class Kind { Device, Null, Manual };

    // The default output (finding the component and making an instance): a
    // device unit on the default device, or a null unit (see above).
    static OSStatus createDefaultOutput(std::unique_ptr<AudioOutputUnit>* out);
    static std::unique_ptr<AudioOutputUnit> createNull();
    static std::unique_ptr<AudioOutputUnit> createManual();

    ~AudioOutputUnit();
    AudioOutputUnit(const AudioOutputUnit&) = delete;
    AudioOutputUnit& operator=(const AudioOutputUnit&) = delete;

    Kind kind() const;
    AudioObjectID device() const { return device_; }

    // Only while uninitialised (else kAudioUnitErr_CannotDoInCurrentContext).
    // Refused with kAudioUnitErr_FormatNotSupported: anything but packed,
    // interleaved, native-endian float32 with 1 frame per packet and
    // consistent byte counts, 1 to kMaxStreamChannels channels, a rate within
    // the limits.
    OSStatus setStreamFormat(const AudioStreamBasicDescription& format);
    AudioStreamBasicDescription streamFormat() const;
    // Only while stopped.
    OSStatus setRenderCallback(const AURenderCallbackStruct& callback);
    // count 0 removes the map. Entries must be -1 or a stream channel;
    // kAudioUnitErr_InvalidPropertyValue otherwise. While initialised the
    // entry count must stay the same (the device keeps its channels).
    OSStatus setChannelMap(const std::int32_t* map, std::size_t count);
    // Output volume: finite, 0 or above; 1 leaves samples untouched.
    OSStatus setVolume(float volume);

    OSStatus initialize();
    OSStatus uninitialize();
    OSStatus start();
    OSStatus stop();
    bool isRunning() const { return running_.load(std::memory_order_acquire); }

    // Channels the device is fed: the map's entry count, else the stream's.
    std::uint32_t deviceChannels() const;
    // Frames rendered since the unit started (its sample time).
    std::int64_t renderedFrames() const { return sampleTime_.load(std::memory_order_acquire); }

    // Manual units: renders frames now on the calling thread into out
    // (deviceChannels() x frames floats, interleaved). hostTimeUs < 0 stamps
    // the slice with its sample time converted to microseconds. Errors:
    // kAudioUnitErr_CannotDoInCurrentContext (not a manual unit, or not
    // running), kAudio_ParamError (null out).
    OSStatus pull(std::uint32_t frames, float* out, std::int64_t hostTimeUs = -1);

    // The render path shared by every backend (render thread only): fills
    // frames x deviceChannels() interleaved floats at out.
    void renderDevice(float* out, std::uint32_t frames, std::int64_t hostTimeUs);

private:
    AudioOutputUnit(Kind kind, AudioObjectID device, std::unique_ptr<OutputBackend> backend);
    std::uint32_t deviceChannelsLocked() const REQUIRES(mu_);

    mutable Mutex mu_;  // control calls
    Kind kind_ GUARDED_BY(mu_);
    const AudioObjectID device_;
    AudioStreamBasicDescription format_ GUARDED_BY(mu_);
    std::unique_ptr<OutputBackend> backend_ GUARDED_BY(mu_);
    bool initialized_ GUARDED_BY(mu_) = false;
    std::atomic<bool> running_{false};

    // Read by the render thread.
    std::atomic<AURenderCallback> callback_{nullptr};
    std::atomic<void*> callbackRefCon_{nullptr};
    std::atomic<std::uint32_t> streamChannels_{2};
    std::atomic<std::uint32_t> mapCount_{0};
    std::atomic<std::int32_t> map_[kMaxChannelMapEntries];
    std::atomic<float> volume_{1.0f};
    std::atomic<std::int64_t> sampleTime_{0};
    // kMaxFramesPerSlice x stream channels: made by initialize (under mu_,
    // before the backend runs), then only the render path touches it.
    std::vector<float> scratch_;
};

}  // namespace platform
