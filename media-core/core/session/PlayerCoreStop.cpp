// Stop: ends the session synchronously on the main thread and leaves the core
// idle and ready for the next open. The open generation is raised first, so
// every block and completion of the old open finds itself stale.
#include "core/queues/FrameQueueBudget.hpp"
#include "core/session/PlayerCoreInner.hpp"
#include "demux/Demuxer.hpp"

#include "platform/Clock.hpp"
#include "platform/Log.hpp"
#include "platform/MainExecutor.hpp"


namespace qx {

void PlayerCoreInner::drainQueues() {
    video_.packets().takeAll();
    audio_.packets().takeAll();
    video_.frames().takeAll();
}

void PlayerCoreInner::resetSubtitleSession() {
    // The seen cues and the caps belong to the track being closed, and so do
    // the renderer's track and the overlay.
    tracks_.resetSubtitleSession();
}

void PlayerCoreInner::stopSession(bool releaseScratch, bool announceIdle) {
    platform::checkOnMainThread(__func__);
    const std::int64_t t0 = platform::clock::uptimeMicros();
    // The audio-only timer goes; no starved tick or paused-seek retry stays.
    playback_.resetForStop();
    status_.resetForStop();
    previews_.shutdown();
    timeline_.forgetSession();
    {
        platform::MutexLock lock(lifecycleMtx_);
        signals_.openGeneration.fetch_add(1, std::memory_order_acq_rel);
        // A reorder probe of the closed file ends now (its verdict would be ignored).
        reopen_.cancelReorderProbe();
        open_.forgetRendererConfiguration();
        tracks_.resetForStop();
        audioServices_.setSelectedTrack(-1);
        // No track request, trial or parameter fix outlives the session.
        demux_.requestAudioTrack(-1);
        audio_.shared().audioRebuildTrack.store(-2);
        audioRecovery_.cancelAll();
        facts_.editMedia().decoderName.clear();
        growth_.resetForStop();
        // The transport's per-file state: the loop points, the step lead and
        // the coarse landing belong to the file being closed.
        transport_.resetForStop();
        videoTrackGivenUp_.store(false);
        // No speculative draw is in progress after this point.
        { platform::MutexLock renderLock(output_.renderLock()); }
        // Interrupts blocking reads of the session and of a preparation still running.
        demux_.services().requestAbort();

        const auto output = audio_.output();
        if (signals_.running.load()) {
            signals_.running.store(false);
            signals_.paused.store(false);
            // Every wait a pipeline thread can be in ends before the joins:
            // condition variables, the output's blocked writer, the queues.
            wakePipelineWaiters();
            if (output) output->abortWrites();
            video_.packets().close();
            audio_.packets().close();
            video_.frames().close();
            joinPipelineThreadsLocked();
            // The demux thread may have switched the audio track until it ended.
            audioServices_.setSelectedTrack(-1);
            // The last picture, its retry and the comparison picture of the
            // session go (the presenter starts over for the raised open generation).
            output_.presenter();
            drainQueues();
            video_.releaseFrameBudget();
            video_.packets().reopen();
            audio_.packets().reopen();
            video_.frames().reopen();
            if (renderer_) renderer_->discardPendingSubmits();
            demux_.clearScrubHint();
            if (displayLink_) {
                displayLink_->invalidate();
                displayLink_.reset();
            }
            // No seek or first picture is waited for any longer.
            video_.setSeekDisplayTargetUs(-1);
            signals_.decode.seekFramePending.store(false);
            signals_.decode.seekFlashDone.store(true);
            signals_.decode.firstFramePending.store(false);
            resetSubtitleSession();
            if (output) {
                output->stop();
                if (releaseScratch) output->releaseSessionScratch();
            }
            audio_.shutdownDecoder();
            // The decoder object stays until the next preparation releases it.
            video_.shutdownDecoder();
            open_.stop();
            demux_.demuxer().close();
        } else {
            // No session threads (idle, or an open still preparing): the
            // preparation sees the raised generation and cleans up after itself.
            if (displayLink_) {
                displayLink_->invalidate();
                displayLink_.reset();
            }
            drainQueues();
            video_.releaseFrameBudget();
            if (renderer_) renderer_->discardPendingSubmits();
            demux_.clearScrubHint();
            resetSubtitleSession();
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
