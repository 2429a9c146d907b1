// The audio hardware as the output code sees it: the default output device,
// each device's properties (nominal sample rate, output channels, preferred
// channel layout, latency, buffer size) and property listeners for changes of
// the default device and of a device's layout.
//
// Backends: the PortAudio devices of the machine; or, when PortAudio finds no
// output device, when the environment variable CI is present, when
// BRIMLO_AUDIO_NULL is present or when forceNullOutput() was called, a single
// null device (stereo, 48 kHz) behind which the output unit paces itself.
// Tests install their own device list with setDevicesForTesting() and change
// it to fire the listeners.
//
// PortAudio reports no device changes: its device list is read once, at
// first use. The output polls instead (pollDefaultOutputDevice): the default
// device's channel count is read again through ALSA, and a change is recorded
// and announced to the listeners as a change of the default device.
//
// Thread-safety: every member may be called from any thread. Listeners are
// called through the executor given at registration (the caller's own queue),
// or, without one, on the thread that made the change; never with the
// hardware's lock held.
#pragma once

#include "platform/AudioTypes.hpp"
#include "platform/ThreadSafety.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform {

constexpr AudioObjectID kAudioObjectUnknown = 0;
constexpr AudioObjectID kAudioObjectSystemObject = 1;

struct AudioDeviceInfo {
    AudioObjectID id = kAudioObjectUnknown;
    std::string name;
    double nominalSampleRate = 48000;
    std::uint32_t outputChannels = 2;
    AudioChannelLayout preferredLayout;  // empty descriptions: unknown
    std::uint32_t latencyFrames = 0;
    std::uint32_t bufferFrameSize = 512;
    int portAudioIndex = -1;  // -1: not a PortAudio device
};

enum class AudioHardwareBackend { Null, PortAudio, Test };

enum class AudioPropertySelector {
    DefaultOutputDevice,     // on the system object
    PreferredChannelLayout,  // on a device
    StreamConfiguration,     // on a device (its channel count)
};

class AudioHardware {
public:
    using Listener = std::function<void()>;
    using Executor = std::function<void(std::function<void()>)>;
    using ListenerToken = std::uint64_t;

    static AudioHardware& shared();

    AudioHardwareBackend backend();
    AudioObjectID defaultOutputDevice();
    std::vector<AudioDeviceInfo> devices();
    std::optional<AudioDeviceInfo> device(AudioObjectID id);

    // Property reads: noErr, or kAudioHardwareBadObjectError for an unknown
    // device, kAudio_ParamError for a null out.
    OSStatus deviceNominalSampleRate(AudioObjectID id, double* out);
    OSStatus deviceOutputChannelCount(AudioObjectID id, std::uint32_t* out);
    // kAudioHardwareUnknownPropertyError when the device's labels are unknown.
    OSStatus devicePreferredChannelLayout(AudioObjectID id, AudioChannelLayout* out);
    OSStatus deviceLatencyFrames(AudioObjectID id, std::uint32_t* out);
    OSStatus deviceBufferFrameSize(AudioObjectID id, std::uint32_t* out);

    // 0 when the object or selector does not fit (a device selector on the
    // system object and the reverse).
    ListenerToken addPropertyListener(AudioObjectID object, AudioPropertySelector selector, Executor executor,
                                      Listener listener);
    OSStatus removePropertyListener(ListenerToken token);

    // Reads the default device's output channel count again (through ALSA
    // for a PortAudio device that ALSA names, through the test probe when one
    // is set; the null device never changes). The first reading of a device
    // is its baseline; a later reading that differs from the last one becomes
    // the device's channel count and layout, and the listeners of the default
    // device and of that device's configuration and layout are called. True
    // when a change was announced. Blocking (opens the sound device without
    // waiting for it): never on the main thread.
    bool pollDefaultOutputDevice();
    // What polls read as a device's channel count from now on (empty: back to
    // the machine's reading; a probe answering nothing leaves the count).
    using ChannelProbe = std::function<std::optional<std::uint32_t>(const AudioDeviceInfo&)>;
    void setChannelProbeForTesting(ChannelProbe probe);

    // Makes the null device the only one from now on (before units are made).
    void forceNullOutput();
    // Replaces the devices (ids must be 2 or above and distinct) and the
    // default one, then calls the listeners of what changed: the default
    // device, and the layout or channel count of a device that stays.
    void setDevicesForTesting(std::vector<AudioDeviceInfo> devices, AudioObjectID defaultDevice);
    // Back to the machine's devices (or the null device).
    void resetForTesting();

private:
    AudioHardware() = default;
    struct Registration {
        ListenerToken token;
        AudioObjectID object;
        AudioPropertySelector selector;
        Executor executor;
        Listener listener;
    };
    void ensureLoadedLocked() REQUIRES(mu_);
    void loadMachineDevicesLocked() REQUIRES(mu_);
    // The one debug-mode line naming the output chosen.
    void logChosenOutputLocked(const char* why) const REQUIRES(mu_);
    const AudioDeviceInfo* findLocked(AudioObjectID id) const REQUIRES(mu_);

    // One poll at a time: it guards no data, it only keeps two polls from
    // interleaving their readings; taken before mu_.
    Mutex pollMu_ ACQUIRED_BEFORE(mu_);
    Mutex mu_;
    bool loaded_ GUARDED_BY(mu_) = false;
    bool forceNull_ GUARDED_BY(mu_) = false;
    AudioHardwareBackend backend_ GUARDED_BY(mu_) = AudioHardwareBackend::Null;
    std::vector<AudioDeviceInfo> devices_ GUARDED_BY(mu_);
    AudioObjectID default_ GUARDED_BY(mu_) = kAudioObjectUnknown;
    std::vector<Registration> listeners_ GUARDED_BY(mu_);
    ListenerToken nextToken_ GUARDED_BY(mu_) = 1;
    ChannelProbe channelProbe_ GUARDED_BY(mu_);  // tests; empty: the machine's reading
    AudioObjectID polledDevice_ GUARDED_BY(mu_) = kAudioObjectUnknown;  // whose count lastPolledChannels_ is
    std::uint32_t lastPolledChannels_ GUARDED_BY(mu_) = 0;  // 0: no reading yet
};

// The null device every null unit stands for.
AudioDeviceInfo nullOutputDevice();

// Whether the null output is chosen without looking for devices: CI or
// BRIMLO_AUDIO_NULL present.
bool nullOutputRequestedByEnvironment();

// What the sound libraries read from the environment, set by a program's
// entry before any other thread starts (setenv is not safe once threads may
// read the environment): JACK never starts a sound server while PortAudio
// probes it. A variable the user set is kept.
void prepareAudioProcessEnvironment();

// Starts PortAudio once per process; false when it cannot start. ALSA's and
// JACK's own messages are dropped: they never reach standard error.
bool ensurePortAudio();
// Orders every call into PortAudio and ALSA's device queries (neither is safe
// from two threads at once); it guards no data of ours.
Mutex& portAudioMutex();

}  // namespace platform
