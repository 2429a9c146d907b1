// Where an output unit's audio goes: a PortAudio stream, a paced null thread,
// or nowhere (manual pulls). Driven by the unit under its control lock.
#pragma once

#include "platform/AudioOutputUnit.hpp"
#include "platform/ThreadSafety.hpp"

#include <memory>
#include <thread>

namespace platform {

class OutputBackend {
public:
    virtual ~OutputBackend() = default;
    virtual AudioOutputUnit::Kind kind() const = 0;
    // Prepares the device side for rate and channels.
    virtual OSStatus open(AudioOutputUnit* unit, double rate, std::uint32_t channels) = 0;
    virtual OSStatus start() = 0;
    // Returns after the last render call ended.
    virtual OSStatus stop() = 0;
    virtual void close() = 0;
};

// Calls the unit's render path from its own thread at the stream's rate.
class NullBackend final : public OutputBackend {
public:
    explicit NullBackend(std::uint32_t sliceFrames) : sliceFrames_(sliceFrames) {}
    ~NullBackend() override;
    AudioOutputUnit::Kind kind() const override { return AudioOutputUnit::Kind::Null; }
    OSStatus open(AudioOutputUnit* unit, double rate, std::uint32_t channels) override;
    OSStatus start() override;
    OSStatus stop() override;
    void close() override;

private:
    void run();

    AudioOutputUnit* unit_ = nullptr;
    double rate_ = 48000;
    std::uint32_t channels_ = 2;
    std::uint32_t sliceFrames_;
    std::vector<float> sink_;
    std::thread thread_;
    platform::Mutex mu_;
    platform::ConditionVariable cv_;
    bool stopRequested_ GUARDED_BY(mu_) = false;
};

class ManualBackend final : public OutputBackend {
public:
    AudioOutputUnit::Kind kind() const override { return AudioOutputUnit::Kind::Manual; }
    OSStatus open(AudioOutputUnit*, double, std::uint32_t) override { return 0; }
    OSStatus start() override { return 0; }
    OSStatus stop() override { return 0; }
    void close() override {}
};

// A PortAudio output stream on one device.
class PortAudioBackend final : public OutputBackend {
public:
    PortAudioBackend(int deviceIndex, std::uint32_t deviceMaxChannels)
        : deviceIndex_(deviceIndex), deviceMaxChannels_(deviceMaxChannels) {}
    ~PortAudioBackend() override;
    AudioOutputUnit::Kind kind() const override { return AudioOutputUnit::Kind::Device; }
    OSStatus open(AudioOutputUnit* unit, double rate, std::uint32_t channels) override;
    OSStatus start() override;
    OSStatus stop() override;
    void close() override;

private:
    static int callback(const void*, void* output, unsigned long frames, const void* timeInfo, unsigned long,
                        void* self);
    int deviceIndex_;
    std::uint32_t deviceMaxChannels_;
    AudioOutputUnit* unit_ = nullptr;
    std::uint32_t channels_ = 2;       // channels the unit renders
    std::uint32_t openChannels_ = 2;   // channels the device stream has
    std::vector<float> wide_;          // render scratch when the device has fewer channels
    void* stream_ = nullptr;           // PaStream*
};

}  // namespace platform
