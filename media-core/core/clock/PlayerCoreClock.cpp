// The media clock's place in a session: the audio output seen as the clock's
// audio source, the set-up when playback begins (audio active, frame
// interval, the start anchor), the clock choice of each render tick, and the
// 0.25 s timer that drives audio-only sessions (they have no render tick).
#include "core/session/PlayerCoreInner.hpp"

#include "platform/Clock.hpp"
#include "platform/Env.hpp"
#include "platform/Log.hpp"

#include <chrono>

namespace qx {
namespace {

// The core's audio output as the clock's audio source. Any thread (the
// output's clock reads are lock-free).
class CoreAudioClockSource final : public MediaClockAudioSource {
public:
    explicit CoreAudioClockSource(std::shared_ptr<CoreAudioOutput> output) : output_(std::move(output)) {}
    std::int64_t clockFrames() const override { return output_->clockFrames(); }
    bool isRunning() const override { return output_->isRunning(); }
    std::int64_t bufferedFrames() const override { return output_->bufferedFrames(); }
    bool rateSwitchPending() const override { return output_->rateSwitchPending(); }
    std::int64_t rateSwitchPlayedFrame() const override { return output_->rateSwitchPlayedFrame(); }

private:
    const std::shared_ptr<CoreAudioOutput> output_;
};

constexpr std::chrono::microseconds kAudioOnlyTimerInterval{250'000};
// The timer may run this late so the host can coalesce wake-ups.
constexpr std::chrono::microseconds kAudioOnlyTimerTolerance{25'000};

}  // namespace

std::int64_t PlayerCoreInner::tickUptimeUs() const {
    return tickUptime_ ? tickUptime_() : platform::clock::uptimeMicros();
}

void PlayerCoreInner::setTickUptimeSourceForTesting(std::function<std::int64_t()> source) {
    tickUptime_ = source;
    mediaClock_.setUptimeSource(std::move(source));
}

void PlayerCoreInner::followAudioOutput(const std::shared_ptr<CoreAudioOutput>& output) {
    mediaClock_.setAudioSource(output ? std::make_shared<CoreAudioClockSource>(output) : nullptr);
    mediaClock_.setAudioActive(output != nullptr);
}

void PlayerCoreInner::setUpMediaClockForPlayback(double startSeconds) {
    platform::checkOnMainThread(__func__);
    followAudioOutput(prepared().audioActive ? ensureAudioOutput() : nullptr);
    mediaClock_.setFrameIntervalUs(audioOnlySession_.load() ? 0 : media_.frameIntervalUs);
    presentedFrameRate_.setFrameIntervalUs(media_.frameIntervalUs);
    presentedFrameRate_.reset();
    // A seek made before playback began has anchored the clock itself.
    if (signals_.seekGeneration.load() == 0) mediaClock_.anchorForSessionStart(static_cast<std::int64_t>(startSeconds * 1e6));
}

std::int64_t PlayerCoreInner::chooseTickMediaClock() {
    foldDueHoleJumps();
    MediaClockTickInputs in;
    in.generation = signals_.seekGeneration.load();
    in.audioPacketQueueEmpty = audio_.packets().size() == 0;
    in.videoPacketQueueEmpty = video_.packets().size() == 0;
    in.demuxAtEof = demux_.atEof();
    return mediaClock_.selectOnTick(in).mediaUs;
}

void PlayerCoreInner::startAudioOnlyTimer() {
    std::weak_ptr<PlayerCoreInner> weak = weak_from_this();
    audioOnlyTimer_ = platform::makeMainTimer([weak] {
        if (auto self = weak.lock()) self->audioOnlyTimerTick();
    });
    audioOnlyTimer_->arm(kAudioOnlyTimerInterval, kAudioOnlyTimerInterval, kAudioOnlyTimerTolerance);
}

void PlayerCoreInner::stopAudioOnlyTimer() { audioOnlyTimer_.reset(); }

void PlayerCoreInner::fireAudioOnlyTimerNow() {
    if (!audioOnlySession_.load() || !signals_.running.load()) return;
    if (!audioOnlyTimer_) {
        startAudioOnlyTimer();
        return;
    }
    audioOnlyTimer_->arm(std::chrono::microseconds(0), kAudioOnlyTimerInterval, kAudioOnlyTimerTolerance);
}

}  // namespace qx
