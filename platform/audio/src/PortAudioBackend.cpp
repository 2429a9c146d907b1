/*
 * Plays a unit's audio through a PortAudio output stream. open creates the stream with this object
 * as the callback argument, start and stop switch it, and PortAudio then calls callback, which
 * asks the unit for samples. Calls that act on the stream run under the mutex from portAudioMutex.
 * The channel counts and the scratch buffer are set before the stream exists and callback relies
 * on them, so a new format has to go through open again.
 */
#include "OutputBackends.hpp"

#include "platform/Clock.hpp"
#include "platform/Log.hpp"

#include <portaudio.h>

#include <algorithm>
#include <cmath>

namespace platform {

PortAudioBackend::~PortAudioBackend() { close(); }

OSStatus PortAudioBackend::open(AudioOutputUnit* unit, double rate, std::uint32_t channels) {
    close();
    if (!ensurePortAudio()) return kAudioUnitErr_FailedInitialization;
    unit_ = unit;
    channels_ = channels;
    // The stream asks for no more channels than the device has and for at least one: 6 rendered
    // channels on a 2-channel device give 2, and a device maximum of 0 gives 1.
    openChannels_ = std::max<std::uint32_t>(1, std::min(channels, deviceMaxChannels_));
    wide_.assign(static_cast<std::size_t>(kMaxFramesPerSlice) * channels, 0.0f);
    MutexLock pa(portAudioMutex());
    const PaDeviceInfo* info = Pa_GetDeviceInfo(deviceIndex_);
    if (!info) return kAudioUnitErr_FailedInitialization;
    PaStreamParameters out{};
    out.device = deviceIndex_;
    out.channelCount = static_cast<int>(openChannels_);
    out.sampleFormat = paFloat32;
    out.suggestedLatency = info->defaultLowOutputLatency;
    PaStream* stream = nullptr;
    PaError e = Pa_OpenStream(&stream, nullptr, &out, rate, paFramesPerBufferUnspecified, paNoFlag,
                              reinterpret_cast<PaStreamCallback*>(&PortAudioBackend::callback), this);
    if (e != paNoError) {
        log::debug("[Audio] output device %d did not open: %s", deviceIndex_, Pa_GetErrorText(e));
        return kAudioUnitErr_FailedInitialization;
    }
    stream_ = stream;
    return 0;
}

OSStatus PortAudioBackend::start() {
    if (!stream_) return kAudioUnitErr_Uninitialized;
    MutexLock pa(portAudioMutex());
    PaError e = Pa_StartStream(static_cast<PaStream*>(stream_));
    return e == paNoError ? 0 : kAudioUnitErr_CannotDoInCurrentContext;
}

OSStatus PortAudioBackend::stop() {
    if (!stream_) return 0;
    MutexLock pa(portAudioMutex());
    if (Pa_IsStreamActive(static_cast<PaStream*>(stream_)) == 1) Pa_StopStream(static_cast<PaStream*>(stream_));
    return 0;
}

void PortAudioBackend::close() {
    if (!stream_) return;
    // stop locks the PortAudio mutex itself, so it has to return before close takes that lock.
    stop();
    MutexLock pa(portAudioMutex());
    Pa_CloseStream(static_cast<PaStream*>(stream_));
    stream_ = nullptr;
}

int PortAudioBackend::callback(const void*, void* output, unsigned long frames, const void* timeInfo, unsigned long,
                               void* selfPtr) {
    auto* self = static_cast<PortAudioBackend*>(selfPtr);
    auto* out = static_cast<float*>(output);
    const auto* t = static_cast<const PaStreamCallbackTimeInfo*>(timeInfo);
    std::int64_t host = clock::uptimeMicros();
    // Both stream times come from PortAudio's clock, so only their difference can be added to
    // host: 0.02 s until output adds 20000 us.
    if (t && t->outputBufferDacTime > t->currentTime)
        host += static_cast<std::int64_t>(std::llround((t->outputBufferDacTime - t->currentTime) * 1e6));
    unsigned long done = 0;
    while (done < frames) {
        // Cutting the request at kMaxFramesPerSlice keeps the render within wide_, which open
        // sized for that many frames.
        const auto n = static_cast<std::uint32_t>(std::min<unsigned long>(frames - done, kMaxFramesPerSlice));
        if (self->openChannels_ == self->channels_) {
            self->unit_->renderDevice(out + done * self->openChannels_, n, host);
        } else {
            // The device has fewer channels than the unit renders: keep the first ones.
            self->unit_->renderDevice(self->wide_.data(), n, host);
            // With 6 rendered and 2 open channels, frame 1 channel 1 of the first slice goes from
            // wide_[7] to out[3].
            for (std::uint32_t f = 0; f < n; ++f)
                for (std::uint32_t c = 0; c < self->openChannels_; ++c)
                    out[(done + f) * self->openChannels_ + c] = self->wide_[f * self->channels_ + c];
        }
        done += n;
    }
    return paContinue;
}

}  // namespace platform
