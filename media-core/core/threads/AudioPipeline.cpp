// The audio pipeline's start, stop and session reset; the loop itself is in
// AudioThread.cpp.
#include "core/threads/AudioPipeline.hpp"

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
    session.output->reset();
    thread_ = std::thread([this, session = std::move(session)]() mutable { run(std::move(session)); });
}

void AudioPipeline::stop() {
    if (thread_.joinable()) thread_.join();
    // The stop takes the decoder back.
    owner_.unbind();
}

void AudioPipeline::run(SessionStart session) {
    // This thread is the decoder's only user until the stop.
    owner_.bindToCurrentThread();
    const auto keepAlive = std::move(session.keepAlive);
    runAudioLoop(session);
}

void AudioPipeline::runLoopForTesting(SessionStart session) {
    if (!session.output || !session.reading || !session.client) return;
    runAudioLoop(session);
}

}  // namespace qx
