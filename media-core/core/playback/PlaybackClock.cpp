// The media clock's place in a session: the audio output seen as the clock's
// audio source, the set-up when playback begins (audio active, frame
// interval, the start anchor), the clock choice of each render tick, and the
// 0.25 s timer that drives audio-only sessions (they have no render tick).
//
// Threads: the main thread, except uptimeUs (any thread; its source is set
// before the first open, then read-only).
#include "core/clock/MediaClock.hpp"
#include "core/facts/SessionFacts.hpp"
#include "core/playback/Playback.hpp"
#include "core/threads/AudioPipeline.hpp"
#include "core/threads/CoreComponents.hpp"
#include "core/threads/DemuxPump.hpp"
#include "core/threads/SharedSignals.hpp"
#include "core/threads/VideoPipeline.hpp"

#include "platform/Clock.hpp"
#include "platform/Env.hpp"
#include "platform/Log.hpp"
#include "platform/MainThreadCheck.hpp"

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

std::int64_t Playback::uptimeUs() const { return uptime_ ? uptime_() : platform::clock::uptimeMicros(); }

void Playback::setUptimeSourceForTesting(std::function<std::int64_t()> source) {
    platform::checkOnMainThread(__func__);
    uptime_ = source;
    links_.clock->setUptimeSource(std::move(source));
}

void Playback::followAudioOutput(const std::shared_ptr<CoreAudioOutput>& output) {
    platform::checkOnMainThread(__func__);
    links_.clock->setAudioSource(output ? std::make_shared<CoreAudioClockSource>(output) : nullptr);
    links_.clock->setAudioActive(output != nullptr);
}

void Playback::setUpClockForPlayback(double startSeconds, bool audioActive, std::int64_t foldedRequestUs) {
    platform::checkOnMainThread(__func__);
    followAudioOutput(audioActive ? host().playbackAudioOutput() : nullptr);
    const std::int64_t intervalUs = facts().frameIntervalUs();
    links_.clock->setFrameIntervalUs(facts().audioOnly() ? 0 : intervalUs);
    presentedFrameRate_.setFrameIntervalUs(intervalUs);
    presentedFrameRate_.reset();
    // A seek made before playback began has anchored the clock itself, and
    // stamped its own request.
    if (links_.signals->seekGeneration.load() == 0) {
        links_.clock->anchorForSessionStart(static_cast<std::int64_t>(startSeconds * 1e6));
        if (foldedRequestUs > 0) seekReqWallUs_.store(foldedRequestUs);
    }
}

std::int64_t Playback::chooseTickMediaClock() {
    if (host().foldHoleJumpsIntoClock()) pacing_.restartClockTracking();
    MediaClockTickInputs in;
    in.generation = links_.signals->seekGeneration.load();
    in.audioPacketQueueEmpty = links_.audio->packets().size() == 0;
    in.videoPacketQueueEmpty = links_.video->packets().size() == 0;
    in.demuxAtEof = links_.demux->atEof();
    return links_.clock->selectOnTick(in).mediaUs;
}

void Playback::startAudioOnlyTimer() {
    platform::checkOnMainThread(__func__);
    // A fire holds the core for its run (the timer may outlive it by a fire).
    audioOnlyTimer_ = platform::makeMainTimer([this, alive = links_.lifetime] {
        if (const auto keep = alive.lock()) audioOnlyTimerTick();
    });
    audioOnlyTimer_->arm(kAudioOnlyTimerInterval, kAudioOnlyTimerInterval, kAudioOnlyTimerTolerance);
}

void Playback::wakeAudioOnlyTimer() {
    platform::checkOnMainThread(__func__);
    if (!facts().audioOnly() || !links_.signals->running.load()) return;
    if (!audioOnlyTimer_) {
        startAudioOnlyTimer();
        return;
    }
    audioOnlyTimer_->arm(std::chrono::microseconds(0), kAudioOnlyTimerInterval, kAudioOnlyTimerTolerance);
}

void Playback::parkAudioOnlyTimer() {
    platform::checkOnMainThread(__func__);
    if (audioOnlyTimer_) audioOnlyTimer_->park();
}

bool Playback::audioOnlyTimerArmed() const {
    platform::checkOnMainThread(__func__);
    return audioOnlyTimer_ && audioOnlyTimer_->isArmed();
}

}  // namespace qx
