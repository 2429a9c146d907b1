// QXAudioOutput: plays interleaved 32-bit float PCM at 48000 Hz through the
// default output unit and is the engine's master clock while audio runs.
//
// - Layout: stereo, 5.1 (mask 63) or 7.1 (mask 1599), negotiated with the
//   default device's channel labels; a channel map sends each fed channel to
//   its device channel. A default-device change renegotiates; a different
//   layout becomes pending until applyPendingOutputLayout() reconfigures the
//   unit (the player core's handler calls it, or the output itself when no
//   handler is set). The default device's channel count is polled when
//   playback starts and every 3 s while it runs (the sound library sends no
//   notice of its own).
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
// - Rate: at rates other than 1.0 the written PCM passes a pitch-keeping
//   time stretch (QXStretchState; in automation mode with QX_AUDIO_PITCHSHIFT
//   a plain resampler instead). A requested rate is applied by the writer: it
//   cuts the ring a little ahead of the play position, maps the cut back to
//   the input through the recorded rate segments and renders the input again
//   from there out of a history of the last 144,000 input frames, and
//   publishes the played frame at which the new rate starts.
//
// Ownership: the player core holds it in a shared_ptr for its whole life; the
// device listener holds it weakly.
// Threads: writePCM/writeRaw, the rate-switch service and the end-of-stream
// drain on the core's audio thread only (it owns the rate state); the render
// callback on the unit's thread; start/stop/setVolume, the device listener,
// handleDefaultDeviceChanged and applyPendingOutputLayout on the main thread;
// setup on the core's preparation queue; clock reads, requestRate and the
// rate-switch queries from any thread.
// Locks, always taken in this order: unitMtx_ (unit control), layoutMtx_
// (layout records), publishMtx_ (publishing writeIdx against resets and rate
// switches; the rate segments and the requested rate);
// spaceMtx_ alone, for the writer's timed wait. The render thread takes none.
#pragma once

#include "audio-out/AudioGainStage.hpp"
#include "audio-out/AudioOutputLayout.hpp"
#include "audio-out/AudioTimeStretch.hpp"

#include "platform/AudioHardware.hpp"
#include "platform/AudioOutputUnit.hpp"
#include "platform/ThreadSafety.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {
class DispatchTimer;
}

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
    int outputChannels() const { return channels_.load(std::memory_order_acquire); }

    // Layout negotiation and device changes.
    std::uint64_t outputChannelMask();
    std::string outputLayoutName();
    std::string outputLayoutDescription();
    bool outputLayoutChangePending();
    bool applyPendingOutputLayout();
    void setOutputLayoutChangeHandler(std::function<void()> handler);
    void handleDefaultDeviceChanged();
    bool deviceListenerInstalled() const { return listenerInstalled_.load(std::memory_order_acquire); }

    // Playback control.
    void start();
    void stop();
    void reset() { resetInvalidateSettingChannels(0); }
    void resetInvalidateSettingChannels(int channels);
    void abortWrites();
    bool isRunning() const { return running_.load(std::memory_order_acquire); }
    // Finite values clamped to [0, 5]; NaN and infinities ignored.
    void setVolume(float volume);
    int currentEpoch() const { return epoch_.load(std::memory_order_acquire); }
    // Frees the rate state (history, scratch, stretcher). Called when no
    // writer runs: the player core's audio thread has ended.
    void releaseSessionScratch();

    // Writing (audio thread). False when frames < 1, the output is dead, the
    // channel count is not the output's, the epoch is not current, the epoch
    // changed while a pending rate switch was applied, or the input history
    // could not be allocated; otherwise true: the PCM entered the history and
    // was handed to the ring, even when a reset, an abort, the dead flag or a
    // rate request cut the write short (the caller learns of a reset through
    // the epoch). Blocks while the ring is full. rate: input frames per output
    // frame (0.05 < rate <= 5, else 1.0); once requestRate was called the
    // requested rate is used instead.
    bool writePCM(const float* interleaved, int frames, int channels, double rate, int expectedEpoch);
    bool writePCM(const float* interleaved, int frames, double rate) {
        return writePCM(interleaved, frames, 2, rate, currentEpoch());
    }
    bool writePCM(const float* interleaved, int frames, double rate, int expectedEpoch) {
        return writePCM(interleaved, frames, 2, rate, expectedEpoch);
    }
    // The blocking ring write; false when it gave up.
    bool writeRaw(const float* interleaved, int frames, int epoch);

    // Playback rate. requestRate (any thread): 0.05 < rate <= 5 is taken,
    // anything else (NaN included) becomes 1.0; the writer applies it at its
    // next write or service call, and a ring write in progress gives up.
    void requestRate(double rate);
    bool rateSwitchPending() const {
        return switchAppliedSeq_.load(std::memory_order_acquire) != switchSeq_.load(std::memory_order_acquire);
    }
    // Played-frame count at which the last applied rate starts; -1 after a reset.
    std::int64_t rateSwitchPlayedFrame() const { return switchPlayedFrame_.load(std::memory_order_acquire); }
    // Audio thread, while it has nothing to write: applies a requested rate.
    void servicePendingRateSwitchWithEpoch(int epoch);
    // Audio thread, at end of stream: emits what the stretch still holds.
    void drainStretchAtEOFWithEpoch(int epoch);

    static constexpr std::int64_t kHistoryFrames = 144000;
    static constexpr std::size_t kMaxRateSegments = 64;

    // Clock (any thread, lock-free).
    std::int64_t clockFrames() const;
    void snapshotReadIdx(std::int64_t* readIdx, std::int64_t* playedFrames) const;
    std::int64_t bufferedFrames() const;
    std::int64_t playedFrames() const { return playedFrames_.load(std::memory_order_acquire); }

private:
    explicit QXAudioOutput(UnitFactory factory);

    static platform::OSStatus renderCallback(void* refCon, platform::AudioUnitRenderActionFlags* flags,
                                             const platform::AudioTimeStamp* ts, std::uint32_t bus,
                                             std::uint32_t frames, platform::AudioBufferList* io);
    void render(const platform::AudioTimeStamp* ts, std::uint32_t frames, platform::AudioBufferList* io);

    bool configureUnitFormatLocked(const AudioOutputLayout& layout) REQUIRES(unitMtx_);
    bool installChannelMapLocked(const AudioOutputLayout& layout) REQUIRES(unitMtx_);
    void startUnitLocked() REQUIRES(unitMtx_);
    void negotiateLayoutLocked() REQUIRES(layoutMtx_);
    void installDeviceListener();
    void removeDeviceListener();
    void wakeWriter() EXCLUDES(spaceMtx_);

    // Rate state, writer thread (QXAudioOutputRate.cpp).
    int adoptWriterChannels(int channels);
    int writerChannels();
    void startRateStateOver(int epoch);
    bool appendHistory(const float* interleaved, int frames);
    // False when the epoch is no longer current.
    bool applyPendingRateSwitchWithEpoch(int epoch);
    void noteSegmentForRateIfNeededAtInput(std::int64_t inputFrame);
    bool emitInput(const float* interleaved, int frames, int epoch);
    void ensureStretch();
    void resetStretch();
    static bool resamplingMode();

    UnitFactory factory_;

    // Ring: frame k at (k mod kRingFrames) x channels. Only the writer writes
    // writeIdx and the samples; only the render thread writes readIdx.
    std::unique_ptr<float[]> ringBuf_;
    std::atomic<std::int64_t> readIdx_{0};
    std::atomic<std::int64_t> writeIdx_{0};
    std::atomic<std::int64_t> playedFrames_{0};
    std::atomic<std::int64_t> discardUpTo_{-1};

    std::atomic<bool> running_{false};
    std::atomic<bool> startRequested_{false};
    std::atomic<bool> desiredRunning_{false};
    std::atomic<bool> writeAbort_{false};
    std::atomic<bool> dead_{false};
    std::atomic<bool> ready_{false};
    std::atomic<std::int32_t> epoch_{0};
    std::atomic<std::int32_t> channels_{2};
    std::atomic<std::int32_t> lastRenderFrames_{0};
    std::atomic<float> targetGain_{1.0f};
    std::atomic<std::uint32_t> dspStartGeneration_{0};

    // Guards no data (the writer's wake conditions are atomics): it only
    // orders a control operation's wake-up against the writer going to sleep.
    platform::Mutex spaceMtx_;
    platform::ConditionVariable spaceCv_;
    platform::Mutex publishMtx_;

    // Writer thread.
    std::int32_t writerCh_ = 0;

    // Rate requests.
    double switchRate_ GUARDED_BY(publishMtx_) = 1.0;
    bool rateRequested_ GUARDED_BY(publishMtx_) = false;
    std::atomic<bool> switchPending_{false};
    std::atomic<std::uint32_t> switchSeq_{0};
    std::atomic<std::uint32_t> switchAppliedSeq_{0};
    std::atomic<std::int64_t> switchPlayedFrame_{-1};

    // Where the ring's contents came from: segment k covers ring positions
    // from its outFrame to the next segment's, played at its rate from input
    // frame inFrame on (input counted as histTotal_ counts).
    struct QXRateSegment {
        std::int64_t outFrame;
        std::int64_t inFrame;
        double rate;
    };
    std::vector<QXRateSegment> segments_ GUARDED_BY(publishMtx_);

    // Rate state of the writer thread: one epoch, one channel count.
    double rate_ = 1.0;
    std::int32_t lastSeenEpoch_ = -1;
    qx::QXRateResampler resampler_;  // holds the scratch and the read position
    std::unique_ptr<qx::QXStretchState> stretch_;
    bool stretchActive_ = false;
    std::unique_ptr<float[]> hist_;  // kHistoryFrames x writerCh_, frame k at k mod kHistoryFrames
    std::int64_t histTotal_ = 0;

    // Render thread.
    qx::AudioGainStage gain_;
    std::int32_t dspEpoch_ = 0;
    std::uint32_t dspStartSeen_ = 0;

    // Clock snapshot, published by the render thread under clkSeq_.
    std::atomic<std::uint32_t> clkSeq_{0};
    std::atomic<std::int64_t> clkHostUs_{0};
    std::atomic<std::int64_t> clkFramesStart_{0};
    std::atomic<std::int32_t> clkFramesReal_{0};
    std::atomic<std::int64_t> clkReadIdx_{0};

    // Unit control.
    platform::Mutex unitMtx_;
    std::unique_ptr<platform::AudioOutputUnit> unit_ GUARDED_BY(unitMtx_);
    bool mapInstalled_ GUARDED_BY(unitMtx_) = false;

    // Layout records.
    platform::Mutex layoutMtx_;
    AudioOutputLayout negotiated_ GUARDED_BY(layoutMtx_);
    AudioOutputLayout applied_ GUARDED_BY(layoutMtx_);
    bool negotiatedOnce_ GUARDED_BY(layoutMtx_) = false;
    bool appliedOnce_ GUARDED_BY(layoutMtx_) = false;
    bool layoutPending_ GUARDED_BY(layoutMtx_) = false;
    bool unitBroken_ GUARDED_BY(layoutMtx_) = false;
    std::function<void()> outputLayoutChangeHandler_ GUARDED_BY(layoutMtx_);

    // Main thread.
    std::atomic<bool> listenerInstalled_{false};
    std::atomic<platform::AudioHardware::ListenerToken> devListener_{0};

    // The poll of the default device's channels while playback runs: armed by
    // start, cancelled by stop.
    static constexpr std::chrono::microseconds kDevicePollInterval{3'000'000};
    std::shared_ptr<platform::DispatchTimer> devicePoll_ GUARDED_BY(unitMtx_);
    void startDevicePollLocked() REQUIRES(unitMtx_);
};
