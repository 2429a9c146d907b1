/*
 * Pulls float audio from a client callback, applies volume and an optional channel map, and hands
 * the result to an output backend. Format and callback are set first, initialize() then opens the
 * backend and start() runs it; stop() and uninitialize() undo this in reverse. State changes go
 * under mu_, but renderDevice() takes no lock itself and reads atomics plus scratch_, which
 * initialize() has sized. A device that does not open is replaced by the null backend, and a
 * manual unit renders through pull().
 */
#include "platform/AudioOutputUnit.hpp"

#include "OutputBackends.hpp"
#include "platform/Log.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace platform {

AudioOutputUnit::AudioOutputUnit(Kind kind, AudioObjectID device, std::unique_ptr<OutputBackend> backend)
    : kind_(kind), device_(device), backend_(std::move(backend)) {
    format_ = makeFloatInterleavedFormat(48000, 2);
    for (auto& m : map_) m.store(-1, std::memory_order_relaxed);
}

// The three queries lock separately, so the device may be gone by the time it is looked up; dev is
// then empty and the unit gets the null backend. Test devices take that branch too, paced by their
// own buffer size: 16 frames would be raised to 64.
OSStatus AudioOutputUnit::createDefaultOutput(std::unique_ptr<AudioOutputUnit>* out) {
    if (!out) return kAudio_ParamError;
    AudioHardware& hw = AudioHardware::shared();
    const AudioObjectID id = hw.defaultOutputDevice();
    auto dev = hw.device(id);
    std::unique_ptr<AudioOutputUnit> unit;
    if (hw.backend() == AudioHardwareBackend::PortAudio && dev && dev->portAudioIndex >= 0) {
        unit.reset(new AudioOutputUnit(Kind::Device, id,
                                       std::make_unique<PortAudioBackend>(dev->portAudioIndex, dev->outputChannels)));
    } else {
        const std::uint32_t slice = dev ? std::clamp<std::uint32_t>(dev->bufferFrameSize, 64, kMaxFramesPerSlice) : 512;
        unit.reset(new AudioOutputUnit(Kind::Null, id, std::make_unique<NullBackend>(slice)));
    }
    *out = std::move(unit);
    return 0;
}

std::unique_ptr<AudioOutputUnit> AudioOutputUnit::createNull() {
    return std::unique_ptr<AudioOutputUnit>(
        new AudioOutputUnit(Kind::Null, nullOutputDevice().id, std::make_unique<NullBackend>(512)));
}

std::unique_ptr<AudioOutputUnit> AudioOutputUnit::createManual() {
    return std::unique_ptr<AudioOutputUnit>(
        new AudioOutputUnit(Kind::Manual, kAudioObjectUnknown, std::make_unique<ManualBackend>()));
}

// The backend was given this object in open(), so it has to be stopped and closed before the
// members go away. Both calls do nothing if the unit never got that far.
AudioOutputUnit::~AudioOutputUnit() {
    stop();
    uninitialize();
}

// Locked because initialize() can turn a Device unit into a Null one.
AudioOutputUnit::Kind AudioOutputUnit::kind() const {
    MutexLock lock(mu_);
    return kind_;
}

// Accepts only packed-size interleaved native float32; stereo, for example, needs 8 bytes per
// frame and per packet. Refused once initialized, because scratch_ and the backend were set up for
// the old format.
OSStatus AudioOutputUnit::setStreamFormat(const AudioStreamBasicDescription& f) {
    MutexLock lock(mu_);
    if (initialized_) return kAudioUnitErr_CannotDoInCurrentContext;
    const std::uint32_t ch = f.mChannelsPerFrame;
    const bool ok = f.mFormatID == kAudioFormatLinearPCM && (f.mFormatFlags & kAudioFormatFlagIsFloat) &&
                    !(f.mFormatFlags & (kAudioFormatFlagIsNonInterleaved | kAudioFormatFlagIsBigEndian |
                                        kAudioFormatFlagIsSignedInteger)) &&
                    f.mBitsPerChannel == 32 && f.mFramesPerPacket == 1 && ch >= 1 && ch <= kMaxStreamChannels &&
                    f.mBytesPerFrame == 4 * ch && f.mBytesPerPacket == 4 * ch && std::isfinite(f.mSampleRate) &&
                    f.mSampleRate >= kMinSampleRate && f.mSampleRate <= kMaxSampleRate;
    if (!ok) return kAudioUnitErr_FormatNotSupported;
    // A map naming channels the new format lacks no longer fits.
    const std::uint32_t n = mapCount_.load(std::memory_order_relaxed);
    // A count of 0 means no map, so stream channels go straight to the device. With the map {0,
    // 5}, changing from six channels to two drops the whole map, since 5 is out of range.
    for (std::uint32_t i = 0; i < n; ++i)
        if (map_[i].load(std::memory_order_relaxed) >= static_cast<std::int32_t>(ch)) mapCount_.store(0);
    format_ = f;
    streamChannels_.store(ch, std::memory_order_release);
    return 0;
}

AudioStreamBasicDescription AudioOutputUnit::streamFormat() const {
    MutexLock lock(mu_);
    return format_;
}

// The function and its argument are two separate atomics. Changing them only while stopped keeps
// the render thread from pairing one callback with the other's argument.
OSStatus AudioOutputUnit::setRenderCallback(const AURenderCallbackStruct& cb) {
    MutexLock lock(mu_);
    if (running_.load(std::memory_order_acquire)) return kAudioUnitErr_CannotDoInCurrentContext;
    callbackRefCon_.store(cb.inputProcRefCon, std::memory_order_release);
    callback_.store(cb.inputProc, std::memory_order_release);
    return 0;
}

// Entry i names the stream channel that feeds device channel i, and -1 means silence. Stereo on a
// six-channel device can be {0, 1, -1, -1, -1, -1}. A count of 0 removes the map.
OSStatus AudioOutputUnit::setChannelMap(const std::int32_t* map, std::size_t count) {
    MutexLock lock(mu_);
    if (count > kMaxChannelMapEntries || (count > 0 && !map)) return kAudioUnitErr_InvalidPropertyValue;
    const auto ch = static_cast<std::int32_t>(format_.mChannelsPerFrame);
    for (std::size_t i = 0; i < count; ++i)
        if (map[i] < -1 || map[i] >= ch) return kAudioUnitErr_InvalidPropertyValue;
    // The backend was opened with a fixed channel count, so an initialized unit takes only maps
    // that keep it.
    if (initialized_ && (count ? count : format_.mChannelsPerFrame) != deviceChannelsLocked())
        return kAudioUnitErr_CannotDoInCurrentContext;
    // The entries are written before the count is released, so a renderer that reads this count
    // also sees them.
    for (std::size_t i = 0; i < count; ++i) map_[i].store(map[i], std::memory_order_relaxed);
    mapCount_.store(static_cast<std::uint32_t>(count), std::memory_order_release);
    return 0;
}

// Takes no lock, so it works during rendering. Values above 1 amplify, and the result is not
// clipped here.
OSStatus AudioOutputUnit::setVolume(float volume) {
    if (!std::isfinite(volume) || volume < 0) return kAudioUnitErr_InvalidParameter;
    volume_.store(volume, std::memory_order_release);
    return 0;
}

std::uint32_t AudioOutputUnit::deviceChannelsLocked() const {
    const std::uint32_t n = mapCount_.load(std::memory_order_acquire);
    return n ? n : format_.mChannelsPerFrame;
}

std::uint32_t AudioOutputUnit::deviceChannels() const {
    MutexLock lock(mu_);
    return deviceChannelsLocked();
}

OSStatus AudioOutputUnit::initialize() {
    MutexLock lock(mu_);
    if (initialized_) return 0;
    // Room for the largest slice is made now because the render path must not allocate.
    scratch_.assign(static_cast<std::size_t>(kMaxFramesPerSlice) * format_.mChannelsPerFrame, 0.0f);
    OSStatus st = backend_->open(this, format_.mSampleRate, deviceChannelsLocked());
    // The replacement is lasting: kind_ stays Null, and a later initialize() does not try the
    // device again. If the null backend fails as well, the unit stays uninitialized.
    if (st != 0 && kind_ == Kind::Device) {
        log::debug("[Audio] the output device did not open (%d); using the null output", static_cast<int>(st));
        backend_ = std::make_unique<NullBackend>(512);
        kind_ = Kind::Null;
        st = backend_->open(this, format_.mSampleRate, deviceChannelsLocked());
    }
    if (st != 0) return st;
    initialized_ = true;
    return 0;
}

OSStatus AudioOutputUnit::uninitialize() {
    MutexLock lock(mu_);
    if (!initialized_) return 0;
    backend_->stop();
    running_.store(false, std::memory_order_release);
    backend_->close();
    initialized_ = false;
    return 0;
}

OSStatus AudioOutputUnit::start() {
    MutexLock lock(mu_);
    if (!initialized_) return kAudioUnitErr_Uninitialized;
    if (running_.load(std::memory_order_acquire)) return 0;
    // The clock is reset and running_ set before the backend starts, since rendering may begin
    // before its start() returns. Starting a running unit returns earlier and keeps its clock.
    sampleTime_.store(0, std::memory_order_release);
    running_.store(true, std::memory_order_release);
    OSStatus st = backend_->start();
    if (st != 0) running_.store(false, std::memory_order_release);
    return st;
}

OSStatus AudioOutputUnit::stop() {
    MutexLock lock(mu_);
    if (!initialized_ || !running_.load(std::memory_order_acquire)) return 0;
    OSStatus st = backend_->stop();
    running_.store(false, std::memory_order_release);
    return st;
}

// out needs room for frames times deviceChannels() samples. The callback runs with mu_ held here,
// so it must not call methods of this unit that take mu_.
OSStatus AudioOutputUnit::pull(std::uint32_t frames, float* out, std::int64_t hostTimeUs) {
    if (!out) return kAudio_ParamError;
    MutexLock lock(mu_);
    if (kind_ != Kind::Manual || !running_.load(std::memory_order_acquire)) return kAudioUnitErr_CannotDoInCurrentContext;
    const std::uint32_t dc = deviceChannelsLocked();
    std::uint32_t done = 0;
    while (done < frames) {
        const std::uint32_t n = std::min(frames - done, kMaxFramesPerSlice);
        const std::int64_t st = sampleTime_.load(std::memory_order_acquire);
        // A given host time is moved on by the frames already done. A negative one asks for a time
        // derived from the sample clock: frame 24000 at 48000 Hz gives 500000 microseconds.
        const std::int64_t host =
            hostTimeUs >= 0 ? hostTimeUs + static_cast<std::int64_t>(std::llround(done * 1e6 / format_.mSampleRate))
                            : static_cast<std::int64_t>(std::llround(static_cast<double>(st) * 1e6 / format_.mSampleRate));
        renderDevice(out + static_cast<std::size_t>(done) * dc, n, host);
        done += n;
    }
    return 0;
}

void AudioOutputUnit::renderDevice(float* out, std::uint32_t frames, std::int64_t hostTimeUs) {
    const std::uint32_t sc = streamChannels_.load(std::memory_order_acquire);
    const std::uint32_t mapN = mapCount_.load(std::memory_order_acquire);
    const std::uint32_t dc = mapN ? mapN : sc;
    // scratch_ holds no more frames than this.
    frames = std::min(frames, kMaxFramesPerSlice);
    float* fed = scratch_.data();
    const std::size_t samples = static_cast<std::size_t>(frames) * sc;
    const AURenderCallback cb = callback_.load(std::memory_order_acquire);
    AudioUnitRenderActionFlags flags = 0;
    AudioTimeStamp ts;
    const std::int64_t sampleTime = sampleTime_.load(std::memory_order_acquire);
    ts.mSampleTime = static_cast<double>(sampleTime);
    ts.mHostTime = hostTimeUs;
    ts.mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;
    // Starting as true makes a missing callback play silence. A callback error or the silence flag
    // does the same, so old contents of scratch_ are not played.
    bool silent = true;
    if (cb) {
        AudioBufferList list;
        list.mNumberBuffers = 1;
        list.mBuffers[0].mNumberChannels = sc;
        list.mBuffers[0].mDataByteSize = static_cast<std::uint32_t>(samples * sizeof(float));
        list.mBuffers[0].mData = fed;
        silent = cb(callbackRefCon_.load(std::memory_order_acquire), &flags, &ts, 0, frames, &list) != 0 ||
                 (flags & kAudioUnitRenderAction_OutputIsSilence);
    }
    if (silent) {
        std::memset(out, 0, static_cast<std::size_t>(frames) * dc * sizeof(float));
    } else {
        const float vol = volume_.load(std::memory_order_acquire);
        if (!mapN) {
            for (std::size_t i = 0; i < samples; ++i) out[i] = fed[i] * vol;
        } else {
            for (std::uint32_t f = 0; f < frames; ++f)
                for (std::uint32_t c = 0; c < dc; ++c) {
                    const std::int32_t src = map_[c].load(std::memory_order_relaxed);
                    // With the map {1, 0} and volume 0.5, the frame {0.2, 0.8} comes out as {0.4,
                    // 0.1}. The test against sc keeps the read inside the frame, as the map and
                    // the channel count are loaded separately.
                    out[f * dc + c] = src >= 0 && static_cast<std::uint32_t>(src) < sc ? fed[f * sc + static_cast<std::uint32_t>(src)] * vol : 0.0f;
                }
        }
    }
    // The clock moves on for silent slices too, so time stamps keep step with the output.
    sampleTime_.store(sampleTime + frames, std::memory_order_release);
}

}  // namespace platform
