// QXAudioOutput: plays interleaved 32-bit float PCM at 48000 Hz through the
// default output unit and is the engine's master clock while audio runs.
//
// - Layout: stereo, 5.1 (mask 63) or 7.1 (mask 1599), negotiated with the
//   default device's channel labels; a channel map sends each fed channel to
//   its device channel. A default-device change renegotiates; a different
//   layout becomes pending until applyPendingOutputLayout() reconfigures the
//   unit (the player core's handler calls it, or the output itself when no
//   handler is set).
// - Ring: 24,000 frames between one writer thread and the render thread,
//   which reads it without locks. Every write carries an epoch; reset()
//   advances it, so a writer still holding old PCM is refused instead of
//   waited for, and the render thread skips what was queued before.
// - Gain: fade-in after every start and reset, the volume over a 960-frame
//   ramp, a peak limiter at full scale.
// - Clock: the render callback publishes through a sequence lock what it
//   played; clockFrames() interpolates within the current render quantum on
//   the uptime clock.
//
// Playback rates other than 1.0 (the pitch-keeping stretch) are not built
// here: the rate argument of the writes is accepted and the PCM is played as
// it comes.
//
// Ownership: the player core holds it in a shared_ptr for its whole life; the
// device listener holds it weakly.
// Threads: writePCM/writeRaw on the core's audio thread only; the render
// callback on the unit's thread; start/stop/setVolume, the device listener,
// handleDefaultDeviceChanged and applyPendingOutputLayout on the main thread;
// setup on the core's preparation queue; clock reads from any thread.
// Locks, always taken in this order: unitMtx_ (unit control), _layoutMtx
// (layout records), _publishMtx (publishing writeIdx against resets);
// _spaceMtx alone, for the writer's timed wait. The render thread takes none.
#pragma once

#include "decode/AudioGainStage.hpp"
#include "decode/AudioOutputLayout.hpp"

#include "platform/AudioHardware.hpp"
#include "platform/AudioOutputUnit.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class QXAudioOutput : public std::enable_shared_from_this<QXAudioOutput> {
public:
    using UnitFactory = std::function<std::unique_ptr<platform::AudioOutputUnit>()>;

    static constexpr std::int64_t kRingFrames = 24000;
    static constexpr int kMaxChannels = 8;
    static constexpr int kSampleRate = 48000;

    // factory makes the output unit at setup (default: the system's default
    // output, a PortAudio device or the paced null unit).
    static std::shared_ptr<QXAudioOutput> create(UnitFactory factory = {});
    ~QXAudioOutput();
    QXAudioOutput(const QXAudioOutput&) = delete;
    QXAudioOutput& operator=(const QXAudioOutput&) = delete;

    // Set-up.
    bool setup();
    void markSetupFailed();
    int outputChannels() const { return _channels.load(std::memory_order_acquire); }
    bool isDead() const { return _dead.load(std::memory_order_acquire); }

    // Layout negotiation and device changes.
    std::uint64_t outputChannelMask();
    std::string outputLayoutName();
    std::string outputLayoutDescription();
    bool outputLayoutChangePending();
    bool applyPendingOutputLayout();
    void setOutputLayoutChangeHandler(std::function<void()> handler);
    void handleDefaultDeviceChanged();
    AudioOutputLayout appliedLayout();
    bool deviceListenerInstalled() const { return _listenerInstalled.load(std::memory_order_acquire); }

    // Playback control.
    void start();
    void stop();
    void reset() { resetInvalidateSettingChannels(0); }
    void resetInvalidateSettingChannels(int channels);
    void abortWrites();
    bool isRunning() const { return _running.load(std::memory_order_acquire); }
    // Finite values clamped to [0, 5]; NaN and infinities ignored.
    void setVolume(float volume);
    int currentEpoch() const { return _epoch.load(std::memory_order_acquire); }
    void releaseSessionScratch() {}

    // Writing (audio thread). False when frames < 1, the output is dead, the
    // channel count is not the output's or the epoch is not current;
    // otherwise true: the PCM was handed to the ring, even when a reset, an
    // abort or the dead flag cut the write short (the caller learns of a reset
    // through the epoch). Blocks while the ring is full.
    bool writePCM(const float* interleaved, int frames, int channels, double rate, int expectedEpoch);
    bool writePCM(const float* interleaved, int frames, double rate) {
        return writePCM(interleaved, frames, 2, rate, currentEpoch());
    }
    bool writePCM(const float* interleaved, int frames, double rate, int expectedEpoch) {
        return writePCM(interleaved, frames, 2, rate, expectedEpoch);
    }
    // The blocking ring write; false when it gave up.
    bool writeRaw(const float* interleaved, int frames, int epoch);

    // Playback rate. Until the pitch-keeping stretch exists these keep the
    // rate at 1.0: nothing is ever pending and no switch point is recorded.
    void requestRate(double /*rate*/) {}
    bool rateSwitchPending() const { return false; }
    std::int64_t rateSwitchPlayedFrame() const { return -1; }
    void servicePendingRateSwitchWithEpoch(int /*epoch*/) {}
    void drainStretchAtEOFWithEpoch(int /*epoch*/) {}

    // Clock (any thread, lock-free).
    std::int64_t clockFrames() const;
    void snapshotReadIdx(std::int64_t* readIdx, std::int64_t* playedFrames) const;
    std::int64_t bufferedFrames() const;
    std::int64_t playedFrames() const { return _playedFrames.load(std::memory_order_acquire); }

private:
    explicit QXAudioOutput(UnitFactory factory);

    static platform::OSStatus renderCallback(void* refCon, platform::AudioUnitRenderActionFlags* flags,
                                             const platform::AudioTimeStamp* ts, std::uint32_t bus,
                                             std::uint32_t frames, platform::AudioBufferList* io);
    void render(const platform::AudioTimeStamp* ts, std::uint32_t frames, platform::AudioBufferList* io);

    // Caller holds unitMtx_.
    bool configureUnitFormatLocked(const AudioOutputLayout& layout);
    bool installChannelMapLocked(const AudioOutputLayout& layout);
    void startUnitLocked();
    // Caller holds _layoutMtx.
    void negotiateLayoutLocked();
    void installDeviceListener();
    void removeDeviceListener();
    void wakeWriter();

    UnitFactory factory_;

    // Ring: frame k at (k mod kRingFrames) x channels. Only the writer writes
    // writeIdx and the samples; only the render thread writes readIdx.
    std::unique_ptr<float[]> _ringBuf;
    std::atomic<std::int64_t> _readIdx{0};
    std::atomic<std::int64_t> _writeIdx{0};
    std::atomic<std::int64_t> _playedFrames{0};
    std::atomic<std::int64_t> _discardUpTo{-1};

    std::atomic<bool> _running{false};
    std::atomic<bool> _startRequested{false};
    std::atomic<bool> _desiredRunning{false};
    std::atomic<bool> _writeAbort{false};
    std::atomic<bool> _dead{false};
    std::atomic<bool> _ready{false};
    std::atomic<std::int32_t> _epoch{0};
    std::atomic<std::int32_t> _channels{2};
    std::atomic<std::int32_t> _lastRenderFrames{0};
    std::atomic<float> _targetGain{1.0f};
    std::atomic<std::uint32_t> _dspStartGeneration{0};

    std::mutex _spaceMtx;
    std::condition_variable _spaceCv;
    std::mutex _publishMtx;

    // Writer thread.
    std::int32_t _writerCh = 0;

    // Render thread.
    qx::AudioGainStage _gain;
    std::int32_t _dspEpoch = 0;
    std::uint32_t _dspStartSeen = 0;

    // Clock snapshot, published by the render thread under _clkSeq.
    std::atomic<std::uint32_t> _clkSeq{0};
    std::atomic<std::int64_t> _clkHostUs{0};
    std::atomic<std::int64_t> _clkFramesStart{0};
    std::atomic<std::int32_t> _clkFramesReal{0};
    std::atomic<std::int64_t> _clkReadIdx{0};

    // Unit control.
    std::mutex unitMtx_;
    std::unique_ptr<platform::AudioOutputUnit> _unit;  // guarded by unitMtx_
    bool _mapInstalled = false;                         // guarded by unitMtx_

    // Layout records.
    std::mutex _layoutMtx;
    AudioOutputLayout _negotiated;
    AudioOutputLayout _applied;
    bool _negotiatedOnce = false;
    bool _appliedOnce = false;
    bool _layoutPending = false;
    bool _unitBroken = false;
    std::function<void()> _outputLayoutChangeHandler;

    // Main thread.
    std::atomic<bool> _listenerInstalled{false};
    std::atomic<platform::AudioHardware::ListenerToken> _devListener{0};
};
