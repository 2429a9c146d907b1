// Stop: ends the session synchronously on the main thread and leaves the core
// idle and ready for the next open. The open generation is raised first, so
// every block and completion of the old open finds itself stale.
#include "core/FrameQueueBudget.hpp"
#include "core/PlayerCoreInner.hpp"

#include "platform/Clock.hpp"
#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"

#include <cassert>

namespace qx {

void PlayerCoreInner::stopSession(bool releaseScratch, bool announceIdle) {
    assert(platform::isMainThread());
    const std::int64_t t0 = platform::clock::uptimeMicros();
    stopAudioOnlyTimer();
    {
        std::lock_guard lock(lifecycleMtx_);
        openGeneration_.fetch_add(1, std::memory_order_acq_rel);
        settledCoarseLandingUs_ = -1;
        rendererConfiguredOpenGeneration_.store(-1);
        audioTrackList_.clear();
        subtitleTrackList_.clear();
        currentAudioTrackPub_.store(-1);
        currentSubtitleTrackPub_ = -1;
        preparedDecoderNamePub_.clear();
        clearMediaInformation();
        // An A-B loop and a step lead belong to the file they were set on.
        loopA_ = loopB_ = -1;
        frameStepAheadUs_ = 0;
        // No speculative draw is in progress after this point.
        { std::lock_guard renderLock(renderMtx_); }
        // Interrupts blocking reads of the session and of a preparation still running.
        demuxer_->requestAbort();

        const auto output = [&] {
            std::lock_guard outLock(audioOutMtx_);
            return audioOutput_;
        }();
        if (running_.load()) {
            running_.store(false);
            paused_.store(false);
            // Every wait a pipeline thread can be in ends before the joins:
            // condition variables, the output's blocked writer, the queues.
            wakePipelineWaiters();
            if (output) output->abortWrites();
            videoPackets_->close();
            audioPackets_->close();
            frames_->close();
            joinPipelineThreadsLocked();
            drainQueues();
            releaseFrameQueueBudget(framesQueueClaimBytes_);
            videoPackets_->reopen();
            audioPackets_->reopen();
            frames_->reopen();
            if (renderer_) renderer_->discardPendingSubmits();
            clearScrubHint();
            if (displayLink_) {
                displayLink_->invalidate();
                displayLink_.reset();
            }
            if (output) {
                output->stop();
                if (releaseScratch) output->releaseSessionScratch();
            }
            if (audioDecoder_) audioDecoder_->shutdown();
            // The decoder object stays until the next preparation releases it.
            if (decoder_) decoder_->shutdown();
            prep_.videoParCopy.reset();
            prep_.thumbVideoPar.reset();
            demuxer_->close();
        } else {
            // No session threads (idle, or an open still preparing): the
            // preparation sees the raised generation and cleans up after itself.
            if (displayLink_) {
                displayLink_->invalidate();
                displayLink_.reset();
            }
            drainQueues();
            releaseFrameQueueBudget(framesQueueClaimBytes_);
            if (renderer_) renderer_->discardPendingSubmits();
            clearScrubHint();
            if (releaseScratch && output) {
                output->stop();
                output->releaseSessionScratch();
            }
        }
    }
    platform::log::debugCore(qxLogId_, "[Core] 停止耗时 %.1f ms",
                             static_cast<double>(platform::clock::uptimeMicros() - t0) / 1000.0);
    // Outside the lifecycle lock: a delegate that opens again from this callback
    // takes the lock itself.
    if (announceIdle) setState(QXPlayerState::QXPlayerStateIdle);
}

}  // namespace qx
