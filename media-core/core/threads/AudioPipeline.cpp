// The audio pipeline's start, stop and session reset; the loop itself is in
// AudioThread.cpp.
#include "core/threads/AudioPipeline.hpp"

#include <cmath>

namespace qx {

AudioPipeline::AudioPipeline(std::uint32_t logId, SharedSignals& signals, MediaClock& clock,
                             std::size_t initialPacketCapacity)
    : logId_(logId), signals_(signals), clock_(clock), packets_(initialPacketCapacity) {}

void AudioPipeline::resetForSession() {
    shared_.resetForSession();
    decodedPackets_.store(0);
    trimTarget_.clear();
    landingTrim_.clear();
    flushPending_.store(false);
}

void AudioPipeline::start(SessionStart session) {
    if (!decoder_ || !session.output || !session.reading || !session.client) return;
    // Reset before the thread exists, so the loop never finds the output half cleared.
    session.output->reset();
    thread_ = std::thread([this, session = std::move(session)]() mutable { run(std::move(session)); });
}

void AudioPipeline::stop() {
    // Joined before the unbind below, because the loop may use the decoder until it returns.
    // Without a started thread only the unbind happens.
    if (thread_.joinable()) thread_.join();
    // The stop takes the decoder back.
    owner_.unbind();
}

void AudioPipeline::run(SessionStart session) {
    // This thread is the decoder's only user until the stop.
    owner_.bindToCurrentThread();
    // The reading side and the client are raw pointers, so this local holds their owner until the
    // loop has returned.
    const auto keepAlive = std::move(session.keepAlive);
    runAudioLoop(session);
}

void AudioPipeline::runLoopForTesting(SessionStart session) {
    if (!session.output || !session.reading || !session.client) return;
    runAudioLoop(session);
}

std::shared_ptr<CoreAudioOutput> AudioPipeline::output() const {
    platform::MutexLock lock(outputMtx_);
    return output_;
}

std::shared_ptr<CoreAudioOutput> AudioPipeline::ensureOutput(
    const std::function<std::shared_ptr<CoreAudioOutput>()>& make, bool* made) {
    // The lock is held while make runs, so a second caller waits and gets the first one's output.
    // A null from make is not kept as a result: the next call tries again.
    platform::MutexLock lock(outputMtx_);
    if (made) *made = false;
    if (output_) return output_;
    output_ = make();
    if (made) *made = output_ != nullptr;
    return output_;
}

void AudioPipeline::syncOutputRate(CoreAudioOutput& output, double rate) {
    platform::MutexLock lock(rateMtx_);
    // Compared with the rate last asked, not last passed in, so small steps add up: after 1.0,
    // 1.0006 is skipped but 1.0012 is asked.
    if (std::fabs(rate - outputRate_) < 0.001) return;
    output.requestRate(rate);
    outputRate_ = rate;
}

}  // namespace qx
