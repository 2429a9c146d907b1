/*
 * Keeps the process-wide table of output devices and picks the default among them: PortAudio's
 * devices when its default output is usable, otherwise a single null device. The table is loaded
 * on first use under mu_, and queries hand out copies, so callers hold no pointer into it.
 * Listeners are called when a poll reads a new channel count for the default device or when tests
 * swap the table; both paths collect the calls under mu_ and make them after releasing it. Loading
 * takes portAudioMutex() inside mu_, while polling takes it with mu_ free.
 */
#include "platform/AudioHardware.hpp"

#include "platform/Env.hpp"
#include "platform/Log.hpp"

#include <alsa/asoundlib.h>
#include <dlfcn.h>
#include <portaudio.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace platform {
namespace {

// A PortAudio device's id is this value plus its index, so index 0 becomes id 2 and index 3
// becomes id 5. setDevicesForTesting() drops smaller ids.
constexpr AudioObjectID kFirstDeviceId = 2;
// Channels a device may report; more is a broken report, clamped.
constexpr std::uint32_t kMaxDeviceChannels = 64;

// The sound libraries print their own complaints on standard error (a
// machine without a sound server or sound card gets a screenful on every
// start, every one of them expected). They are dropped, in debug mode too:
// the one line that matters names the output chosen (logChosenOutputLocked).
void quietAlsa(const char*, int, const char*, int, const char*, ...) {}
void quietJack(const char*) {}

// JACK is not linked by us: PortAudio brings it along. Its message hooks are
// found in the process, when it is there.
void quietJackMessages() {
    using SetFunction = void (*)(void (*)(const char*));
    for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
        if (auto set = reinterpret_cast<SetFunction>(dlsym(RTLD_DEFAULT, name))) set(quietJack);
    }
}

// Null leaves the switch, so the last return also covers a value outside the enum.
const char* backendName(AudioHardwareBackend backend) {
    switch (backend) {
        case AudioHardwareBackend::PortAudio: return "a PortAudio device";
        case AudioHardwareBackend::Test: return "a test device";
        case AudioHardwareBackend::Null: break;
    }
    return "paced without a device";
}

// What ALSA calls its channel positions for common counts, as labels.
AudioChannelLayout alsaDefaultLayout(std::uint32_t channels) {
    // Counts other than 1, 2, 6 and 8 leave the descriptions empty, which
    // devicePreferredChannelLayout() reports as an unknown property.
    AudioChannelLayout l;
    switch (channels) {
        case 1: l.mChannelDescriptions = {kAudioChannelLabel_Center}; break;
        case 2: l.mChannelDescriptions = {kAudioChannelLabel_Left, kAudioChannelLabel_Right}; break;
        // The surrounds come before centre and LFE here, unlike the MPEG 5.1 tag: index 2 is
        // LeftSurround, where the tag has Center. Code that routes channels has to match labels,
        // not positions.
        case 6:  // FL FR RL RR FC LFE
            l.mChannelDescriptions = {kAudioChannelLabel_Left, kAudioChannelLabel_Right, kAudioChannelLabel_LeftSurround,
                                      kAudioChannelLabel_RightSurround, kAudioChannelLabel_Center, kAudioChannelLabel_LFEScreen};
            break;
        // With eight channels the RL and RR slots carry the rear labels, because the side pair at
        // indexes 6 and 7 takes the LeftSurround and RightSurround labels that RL and RR have in
        // the six-channel case.
        case 8:  // FL FR RL RR FC LFE SL SR
            l.mChannelDescriptions = {kAudioChannelLabel_Left, kAudioChannelLabel_Right,
                                      kAudioChannelLabel_RearSurroundLeft, kAudioChannelLabel_RearSurroundRight,
                                      kAudioChannelLabel_Center, kAudioChannelLabel_LFEScreen,
                                      kAudioChannelLabel_LeftSurround, kAudioChannelLabel_RightSurround};
            break;
        default: break;  // unknown labels
    }
    return l;
}

// The ALSA name of a PortAudio device: the device itself for plain names
// ("default", "pulse", "pipewire"), the "hw:c,d" of a card's name, else none.
std::string alsaNameOf(const std::string& portAudioName) {
    // For "Card (hw:0,3)" the length is 13 and open is 5, so substr(6, 6) gives "hw:0,3" without
    // the parentheses. An empty name finds nothing here, so back() is not reached for it.
    const auto open = portAudioName.rfind("(hw:");
    if (open != std::string::npos && portAudioName.back() == ')')
        return portAudioName.substr(open + 1, portAudioName.size() - open - 2);
    // A name with spaces or parentheses but no hw suffix is a description ALSA could not open, so
    // the result is empty and the caller gives no channel count.
    if (portAudioName.empty() || portAudioName.find_first_of(" ()") != std::string::npos) return {};
    return portAudioName;
}

// The largest channel count ALSA offers for playback on the device; nothing
// when it cannot be opened at once (busy, gone) or says nothing.
std::optional<std::uint32_t> alsaPlaybackChannels(const std::string& portAudioName) {
    const std::string name = alsaNameOf(portAudioName);
    if (name.empty()) return std::nullopt;
    snd_pcm_t* pcm = nullptr;
    // The nonblocking flag makes a busy device fail at once. Waiting here would also hold up
    // everyone who needs portAudioMutex(), which the poll holds during this call.
    if (snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) return std::nullopt;
    std::optional<std::uint32_t> channels;
    snd_pcm_hw_params_t* params = nullptr;
    if (snd_pcm_hw_params_malloc(&params) == 0) {
        unsigned int most = 0;
        // snd_pcm_hw_params_any() fills params with everything the device can do, so the maximum
        // read next is a capability and not the setting of some open stream. If a step fails,
        // channels stays empty, and params and pcm are still released below.
        if (snd_pcm_hw_params_any(pcm, params) >= 0 && snd_pcm_hw_params_get_channels_max(params, &most) >= 0 &&
            most >= 1)
            channels = std::min<std::uint32_t>(most, kMaxDeviceChannels);
        snd_pcm_hw_params_free(params);
    }
    snd_pcm_close(pcm);
    return channels;
}

}  // namespace

AudioDeviceInfo nullOutputDevice() {
    AudioDeviceInfo d;
    d.id = kFirstDeviceId;
    d.name = "Null Output";
    d.nominalSampleRate = 48000;
    d.outputChannels = 2;
    d.preferredLayout = alsaDefaultLayout(2);
    d.latencyFrames = 0;
    d.bufferFrameSize = 512;
    return d;
}

bool nullOutputRequestedByEnvironment() { return env::present("CI") || env::present("BRIMLO_AUDIO_NULL"); }

// Built on the first call, so it can be locked regardless of the order in which static objects are
// initialised.
Mutex& portAudioMutex() {
    static Mutex m;
    return m;
}

// The last argument of 0 keeps a value that is already set. This has to run before
// ensurePortAudio(), because Pa_Initialize() is what probes JACK.
void prepareAudioProcessEnvironment() {
    // Probing JACK must never start a sound server as a side effect. Set
    // here, before any thread runs, never later: other threads read the
    // environment while the program runs.
    ::setenv("JACK_NO_START_SERVER", "1", 0);
}

// The static initialiser runs once, and callers arriving meanwhile wait for it. A failure is
// remembered too, so PortAudio is not tried again in this process. The message hooks go in before
// Pa_Initialize(), since its probing is what makes the libraries print.
bool ensurePortAudio() {
    static const bool ok = [] {
        snd_lib_error_set_handler(quietAlsa);
        quietJackMessages();
        PaError e = Pa_Initialize();
        if (e != paNoError) {
            log::debug("[Audio] PortAudio unavailable: %s", Pa_GetErrorText(e));
            return false;
        }
        return true;
    }();
    return ok;
}

// No destructor runs at exit, so a thread still calling in at that point finds the object intact.
AudioHardware& AudioHardware::shared() {
    static AudioHardware* h = new AudioHardware();  // lives for the whole process
    return *h;
}

// Needs mu_. Once loaded_ is set the table stays as it is; forceNullOutput() and resetForTesting()
// rebuild it by calling loadMachineDevicesLocked() directly.
void AudioHardware::ensureLoadedLocked() {
    if (loaded_) return;
    loaded_ = true;
    loadMachineDevicesLocked();
}

// Rebuilds the table from nothing, with mu_ held. On return default_ names an entry of devices_,
// whichever branch was taken.
void AudioHardware::loadMachineDevicesLocked() {
    devices_.clear();
    default_ = kAudioObjectUnknown;
    backend_ = AudioHardwareBackend::Null;
    // The order matters: when null output is forced or asked for by the environment, the test ends
    // before ensurePortAudio() and PortAudio is not initialised from here.
    if (!forceNull_ && !nullOutputRequestedByEnvironment() && ensurePortAudio()) {
        MutexLock pa(portAudioMutex());
        // With no default output this is negative and matches no index below. A negative device
        // count, PortAudio's way of reporting an error, skips the loop.
        const PaDeviceIndex def = Pa_GetDefaultOutputDevice();
        const int count = Pa_GetDeviceCount();
        for (int i = 0; i < count && i < 256; ++i) {
            const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
            if (!info || info->maxOutputChannels < 1) continue;
            AudioDeviceInfo d;
            // The id follows the PortAudio index, not the position in devices_. If index 1 only
            // records, indexes 0 and 2 still get ids 2 and 4.
            d.id = kFirstDeviceId + static_cast<AudioObjectID>(i);
            d.name = info->name ? info->name : "";
            d.nominalSampleRate = info->defaultSampleRate > 0 ? info->defaultSampleRate : 48000;
            d.outputChannels = std::min<std::uint32_t>(static_cast<std::uint32_t>(info->maxOutputChannels), kMaxDeviceChannels);
            d.preferredLayout = alsaDefaultLayout(d.outputChannels);
            // Seconds become whole frames, rounded down: 0.0087 s at 44100 Hz is 383.67, stored as
            // 383. A negative latency counts as 0.
            d.latencyFrames = static_cast<std::uint32_t>(std::max(0.0, info->defaultLowOutputLatency) * d.nominalSampleRate);
            d.portAudioIndex = i;
            devices_.push_back(d);
            if (i == def) default_ = d.id;
        }
        if (default_ != kAudioObjectUnknown) {
            backend_ = AudioHardwareBackend::PortAudio;
            logChosenOutputLocked("the default device");
            return;
        }
        // No usable entry was the default. The list must be emptied before the null device goes
        // in, or two entries could share its id.
        devices_.clear();
    }
    devices_.push_back(nullOutputDevice());
    default_ = devices_.front().id;
    logChosenOutputLocked(forceNull_                          ? "asked for"
                          : nullOutputRequestedByEnvironment() ? "asked for by the environment"
                                                               : "no output device found");
}

void AudioHardware::logChosenOutputLocked(const char* why) const {
    if (!log::debugEnabled()) return;
    const AudioDeviceInfo* chosen = findLocked(default_);
    log::debug("[Audio] output: %s, %s (%s)", chosen ? chosen->name.c_str() : "none", backendName(backend_), why);
}

// Needs mu_. The pointer leads into devices_, so it holds only until the lock is released or the
// vector changes; callers copy the entry or finish with it first.
const AudioDeviceInfo* AudioHardware::findLocked(AudioObjectID id) const {
    for (const auto& d : devices_)
        if (d.id == id) return &d;
    return nullptr;
}

AudioHardwareBackend AudioHardware::backend() {
    MutexLock lock(mu_);
    ensureLoadedLocked();
    return backend_;
}

AudioObjectID AudioHardware::defaultOutputDevice() {
    MutexLock lock(mu_);
    ensureLoadedLocked();
    return default_;
}

std::vector<AudioDeviceInfo> AudioHardware::devices() {
    MutexLock lock(mu_);
    ensureLoadedLocked();
    return devices_;
}

// Empty for an id that is not in the table, such as one kept from before the table was replaced.
std::optional<AudioDeviceInfo> AudioHardware::device(AudioObjectID id) {
    MutexLock lock(mu_);
    ensureLoadedLocked();
    if (const auto* d = findLocked(id)) return *d;
    return std::nullopt;
}

// Like the other getters below, this checks out first, takes mu_ through device(), and leaves *out
// untouched on an error.
OSStatus AudioHardware::deviceNominalSampleRate(AudioObjectID id, double* out) {
    if (!out) return kAudio_ParamError;
    auto d = device(id);
    if (!d) return kAudioHardwareBadObjectError;
    *out = d->nominalSampleRate;
    return 0;
}

OSStatus AudioHardware::deviceOutputChannelCount(AudioObjectID id, std::uint32_t* out) {
    if (!out) return kAudio_ParamError;
    auto d = device(id);
    if (!d) return kAudioHardwareBadObjectError;
    *out = d->outputChannels;
    return 0;
}

OSStatus AudioHardware::devicePreferredChannelLayout(AudioObjectID id, AudioChannelLayout* out) {
    if (!out) return kAudio_ParamError;
    auto d = device(id);
    if (!d) return kAudioHardwareBadObjectError;
    const auto& l = d->preferredLayout;
    // A description layout without labels says nothing about the channels, as with a four-channel
    // device from alsaDefaultLayout(). A layout given by another tag or by a bitmap is passed on
    // even without labels.
    if (l.mChannelLayoutTag == kAudioChannelLayoutTag_UseChannelDescriptions && l.mChannelDescriptions.empty())
        return kAudioHardwareUnknownPropertyError;
    *out = l;
    return 0;
}

OSStatus AudioHardware::deviceLatencyFrames(AudioObjectID id, std::uint32_t* out) {
    if (!out) return kAudio_ParamError;
    auto d = device(id);
    if (!d) return kAudioHardwareBadObjectError;
    *out = d->latencyFrames;
    return 0;
}

OSStatus AudioHardware::deviceBufferFrameSize(AudioObjectID id, std::uint32_t* out) {
    if (!out) return kAudio_ParamError;
    auto d = device(id);
    if (!d) return kAudioHardwareBadObjectError;
    *out = d->bufferFrameSize;
    return 0;
}

// Returns 0 when it refuses: for an empty listener, a selector that does not fit the object, or a
// device not in the table. With an empty executor the listener runs on the thread that reports the
// change.
AudioHardware::ListenerToken AudioHardware::addPropertyListener(AudioObjectID object, AudioPropertySelector selector,
                                                                 Executor executor, Listener listener) {
    if (!listener) return 0;
    const bool systemSelector = selector == AudioPropertySelector::DefaultOutputDevice;
    // DefaultOutputDevice goes only with the system object and the other selectors only with a
    // device, so the two tests must agree.
    if (systemSelector != (object == kAudioObjectSystemObject)) return 0;
    MutexLock lock(mu_);
    ensureLoadedLocked();
    if (!systemSelector && !findLocked(object)) return 0;
    ListenerToken t = nextToken_++;
    listeners_.push_back({t, object, selector, std::move(executor), std::move(listener)});
    return t;
}

// A notification already collected has its own copy of the listener and can still run after this
// returns, so what the listener captures must outlive that call.
OSStatus AudioHardware::removePropertyListener(ListenerToken token) {
    MutexLock lock(mu_);
    auto it = std::find_if(listeners_.begin(), listeners_.end(), [&](const Registration& r) { return r.token == token; });
    if (it == listeners_.end()) return kAudio_ParamError;
    listeners_.erase(it);
    return 0;
}

// forceNull_ lasts until resetForTesting(). Setting loaded_ keeps the next query from loading a
// second time.
void AudioHardware::forceNullOutput() {
    MutexLock lock(mu_);
    forceNull_ = true;
    loaded_ = true;
    loadMachineDevicesLocked();
}

void AudioHardware::setDevicesForTesting(std::vector<AudioDeviceInfo> devices, AudioObjectID defaultDevice) {
    std::vector<std::pair<Executor, Listener>> calls;
    {
        MutexLock lock(mu_);
        // Loading first sets loaded_, so a later query cannot overwrite the test devices, and it
        // gives a real earlier state to compare with.
        ensureLoadedLocked();
        std::vector<AudioDeviceInfo> old = std::move(devices_);
        const AudioObjectID oldDefault = default_;
        devices_.clear();
        // Among entries with the same id the first one wins.
        for (auto& d : devices)
            if (d.id >= kFirstDeviceId && !findLocked(d.id)) devices_.push_back(std::move(d));
        default_ = findLocked(defaultDevice) ? defaultDevice : kAudioObjectUnknown;
        backend_ = AudioHardwareBackend::Test;
        // Compares a device's entries before and after the swap. One that was added or removed
        // counts as unchanged, so only devices in both tables can fire: going from 2 to 6 channels
        // does for StreamConfiguration.
        auto changed = [&](AudioObjectID id, AudioPropertySelector sel) REQUIRES(mu_) {
            const AudioDeviceInfo* now = findLocked(id);
            const AudioDeviceInfo* before = nullptr;
            for (const auto& d : old)
                if (d.id == id) before = &d;
            if (!now || !before) return false;
            if (sel == AudioPropertySelector::StreamConfiguration) return now->outputChannels != before->outputChannels;
            return now->preferredLayout.mChannelLayoutTag != before->preferredLayout.mChannelLayoutTag ||
                   now->preferredLayout.mChannelBitmap != before->preferredLayout.mChannelBitmap ||
                   now->preferredLayout.mChannelDescriptions != before->preferredLayout.mChannelDescriptions;
        };
        for (const auto& r : listeners_) {
            const bool fire = r.selector == AudioPropertySelector::DefaultOutputDevice ? default_ != oldDefault
                                                                                       : changed(r.object, r.selector);
            if (fire) calls.emplace_back(r.executor, r.listener);
        }
    }
    // mu_ is free by now, so a listener may query this object, which takes mu_ again.
    for (auto& [executor, listener] : calls) {
        if (executor) executor(listener);
        else listener();
    }
}

// Works in three steps: copy the default device under mu_, ask for its channel count with mu_
// free, then lock again to compare and update. pollMu_ is held until the return, listener calls
// included, so polls run one at a time. True means a change was recorded and its listeners were
// notified.
bool AudioHardware::pollDefaultOutputDevice() {
    MutexLock poll(pollMu_);
    std::optional<AudioDeviceInfo> current;
    ChannelProbe probe;
    {
        MutexLock lock(mu_);
        ensureLoadedLocked();
        if (const auto* d = findLocked(default_)) current = *d;
        probe = channelProbe_;
    }
    if (!current) return false;
    std::optional<std::uint32_t> channels;
    if (probe) {
        channels = probe(*current);
    } else if (current->portAudioIndex >= 0) {
        // Opening a device can be slow; with mu_ free, queries need not wait for it.
        MutexLock pa(portAudioMutex());
        channels = alsaPlaybackChannels(current->name);
    }
    // No answer, for example from a busy device, keeps the last reading and does not count as a
    // change.
    if (!channels || *channels < 1) return false;
    const std::uint32_t count = std::min(*channels, kMaxDeviceChannels);

    std::vector<std::pair<Executor, Listener>> calls;
    {
        MutexLock lock(mu_);
        // Readings are compared only with earlier readings, not with the count from loading. For
        // 2, 2, 6 the first is stored, the second does nothing and the third notifies. A new
        // default device starts over in the same way.
        if (polledDevice_ != current->id || lastPolledChannels_ == 0) {
            polledDevice_ = current->id;  // the first reading of this device
            lastPolledChannels_ = count;
            return false;
        }
        if (count == lastPolledChannels_) return false;
        lastPolledChannels_ = count;
        // The device behind the default output changed under the same name
        // (the sound server moved to other hardware, a receiver was switched).
        for (auto& d : devices_) {
            if (d.id != current->id) continue;
            d.outputChannels = count;
            d.preferredLayout = alsaDefaultLayout(count);
        }
        if (default_ != current->id) return false;  // replaced meanwhile: its own listeners ran
        // The default's id has not changed, yet its DefaultOutputDevice listeners run too, along
        // with all listeners on the device itself, whatever their selector.
        for (const auto& r : listeners_) {
            if (r.selector == AudioPropertySelector::DefaultOutputDevice || r.object == current->id)
                calls.emplace_back(r.executor, r.listener);
        }
    }
    log::debug("[Audio] default output now has %u channels", count);
    for (auto& [executor, listener] : calls) {
        if (executor) executor(listener);
        else listener();
    }
    return true;
}

// Forgetting the last reading makes the next poll a first reading, which returns false whatever
// the probe reports.
void AudioHardware::setChannelProbeForTesting(ChannelProbe probe) {
    MutexLock lock(mu_);
    channelProbe_ = std::move(probe);
    polledDevice_ = kAudioObjectUnknown;
    lastPolledChannels_ = 0;
}

// Brings back the machine's own table, still subject to the environment's request for null output.
// Registered listeners stay.
void AudioHardware::resetForTesting() {
    MutexLock lock(mu_);
    channelProbe_ = nullptr;
    polledDevice_ = kAudioObjectUnknown;
    lastPolledChannels_ = 0;
    forceNull_ = false;
    loaded_ = true;
    loadMachineDevicesLocked();
}

}  // namespace platform
