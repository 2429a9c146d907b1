// Whether the renderer is set up for the current open, the display link's
// ticks (what the transport and playback ask of the session,
// PlayerCoreAdapters.hpp), and the background-idle query.
//
// Threads: the main thread, except backgroundWorkIdle, which any thread may call.
#include "core/session/PlayerCoreInner.hpp"

#include "platform/Clock.hpp"

namespace qx {
namespace {
// An audio-only session counts as buffered once this much sound is queued (100 ms).
constexpr std::int64_t kIdleBufferedFrames = 4800;
// A tick that starved this recently keeps background work waiting.
constexpr std::int64_t kStarveQuietUs = 3'000'000;
}  // namespace

bool PlayerCoreInner::rendererConfiguredForOpen() const {
    return open_.rendererConfiguredGeneration() == openGeneration();
}

void PlayerCoreInner::runDisplayLink(bool run) {
    if (displayLink_) displayLink_->setPaused(!run);
}

bool PlayerCoreInner::statusBackgroundWorkIdle() const {
    using S = QXPlayerState;
    const std::int64_t open0 = openGeneration();
    const S state0 = backgroundPlaybackState_.load();
    const std::int64_t gen0 = signals_.seekGeneration.load();
    const bool running = signals_.running.load();
    const bool audioOnly = facts_.audioOnly();
    const bool firstPending = signals_.decode.firstFramePending.load();
    const bool seekPending = signals_.decode.seekPending.load();
    const bool seekFramePending = signals_.decode.seekFramePending.load();
    const bool catchUp = signals_.decode.catchUpTargetUs.load() >= 0;
    const bool hintPending = demux_.scrubHintPending();
    const std::int64_t demuxDone = signals_.decode.seekDemuxDoneGen.load();
    bool flushOrTrim = false, endDrained = false, outputRuns = false, buffered = false;
    if (audioOnly && running && (state0 == S::QXPlayerStatePlaying || state0 == S::QXPlayerStatePaused)) {
        flushOrTrim = audio_.flushPending() || audio_.trimPending();
        endDrained = mediaClock_.audioEofDrainedGen() == gen0;
        if (auto output = existingAudioOutput()) {
            outputRuns = output->isRunning();
            buffered = output->bufferedFrames() >= kIdleBufferedFrames;
        }
    }
    const std::int64_t starveWallUs = playback_.lastStarvedTickUs();
    if (openGeneration() != open0 || signals_.seekGeneration.load() != gen0 || backgroundPlaybackState_.load() != state0)
        return false;

    if (state0 == S::QXPlayerStateIdle || state0 == S::QXPlayerStateFailed) return true;
    if (state0 != S::QXPlayerStatePlaying && state0 != S::QXPlayerStatePaused && state0 != S::QXPlayerStateEnded)
        return false;  // opening (and the unused value)
    if (!running || hintPending || demuxDone != gen0) return false;
    if (audioOnly) {
        if (state0 == S::QXPlayerStateEnded) return true;
        if (flushOrTrim && !endDrained) return false;
        if (state0 == S::QXPlayerStatePaused || endDrained) return true;
        return buffered && outputRuns;
    }
    if (seekPending) return false;
    if (state0 == S::QXPlayerStateEnded) return true;
    if (firstPending || seekFramePending || catchUp) return false;
    if (state0 == S::QXPlayerStatePaused || starveWallUs < 1) return true;
    return platform::clock::uptimeMicros() - starveWallUs > kStarveQuietUs;
}

}  // namespace qx
